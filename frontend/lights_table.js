// The tally lights table: the lights the operator has set up and the form
// that adds one; each row's lamp, the colour the tally asks of the light,
// and its health, what its last command came to; editing and removing a
// light. Made by app.js, which hands it what the page shares (see create).
(function (root) {
  'use strict';

  const COLOUR_WORD = { red: 'Red', green: 'Green', off: 'Off' };

  // page: {tell, button, shownByState, tallyOf, lists, renamer}, shared with
  // the page: tallyOf(n) is the tally character of input n.
  function create(page) {
    const L = root.VantrelLights;
    const H = root.VantrelHealth;
    const { tell, button, shownByState, tallyOf, lists, renamer } = page;
    const $ = (id) => document.getElementById(id);
    const el = {
      form: $('light-form'),
      ip: $('new-light-ip'),
      input: $('new-light-input'),
      sourceField: $('new-light-source-field'),
      source: $('new-light-source'),
      greenDisable: $('new-light-green-disable'),
      formError: $('light-form-error'),
      body: $('lights-body'),
      empty: $('lights-empty'),
    };

    let lights = [];             // {ip, input: number, greenDisable: bool, inputName?: text}
    let inputNames = [];         // the switcher's names of its inputs, where it gives them
    let editing = -1;            // index of the row being edited
    const health = H.createBook();

    // The line under the add form: an error, or a note when `isNote`.
    function say(text, isNote) {
      el.formError.textContent = text;
      el.formError.classList.toggle('note', Boolean(isNote) && text !== '');
    }

    // Hands the application the table's lights.
    function send() {
      return tell('set_tally_lights', L.lightsForBridge(lights));
    }

    // A light from the form or the scan's list, already read.
    function add(light) {
      lights.push(light);
      render();
      send();
    }

    function onAddLight() {
      const parsed = L.readLight(el.ip.value, el.input.value, lights, -1);
      if (parsed.error) {
        say(parsed.error);
        (parsed.field === 'input' ? el.input : el.ip).focus();
        return;
      }
      say('');
      const greenDisable = el.greenDisable.checked;
      el.ip.value = '';
      el.input.value = '';
      el.source.value = '';
      el.greenDisable.checked = false;
      add({ ip: parsed.ip, input: parsed.input, greenDisable });
      el.ip.focus();
    }

    // The form filled in for a light at `ip` whose input the operator is
    // asked for.
    function askInput(ip) {
      el.ip.value = ip;
      el.input.value = '';
      say('Enter the input for ' + ip + ' (the light reports none), then Add light.', true);
      el.input.focus();
    }

    function removeLight(index) {
      lights.splice(index, 1);
      if (editing === index) editing = -1;
      else if (editing > index) editing -= 1;
      renamer.removed('table', index);
      render();
      send();
      const rows = el.body.rows;
      const next = rows[Math.min(index, rows.length - 1)];
      const target = next && (next.querySelector('.remove-light') || next.querySelector('input, button'));
      if (target) target.focus();
      else el.ip.focus();
    }

    function startEdit(index) {
      renamer.drop('table');
      editing = index;
      say('');
      render();
      const row = el.body.rows[index];
      if (row) row.querySelector('.edit-ip').focus();
    }

    function finishEdit(index, save) {
      const row = el.body.rows[index];
      if (save && row) {
        const parsed = L.readLight(row.querySelector('.edit-ip').value, row.querySelector('.edit-input').value, lights, index);
        if (parsed.error) {
          say(parsed.error);
          row.querySelector(parsed.field === 'input' ? '.edit-input' : '.edit-ip').focus();
          return;
        }
        // A new input drops the old one's name; the application names it
        // afresh where the switcher names its inputs.
        if (parsed.input !== lights[index].input) delete lights[index].inputName;
        lights[index].ip = parsed.ip;
        lights[index].input = parsed.input;
      }
      say('');
      editing = -1;
      render();
      if (save) send();
      const again = el.body.rows[index];
      const target = again && again.querySelector('.edit-light');
      if (target) target.focus();
    }

    // A rename form takes the place of an edit.
    function openRename(index) {
      editing = -1;
      renamer.open('table', index, lights[index].ip);
    }

    // A preset's lights, in place of the table's.
    function replace(list) {
      editing = -1;
      renamer.drop('table');
      lights = list;
      say('');
      lists.keepFocus(render);
    }

    function lampCell() {
      const td = document.createElement('td');
      td.className = 'col-lamp';
      const lamp = document.createElement('span');
      lamp.className = 'lamp';
      td.append(lamp, shownByState('lamp-word', COLOUR_WORD));
      return td;
    }

    // The line under a light's address that says whether it took its last command.
    function healthLine() {
      const box = document.createElement('span');
      box.className = 'health';
      const word = document.createElement('span');
      word.className = 'health-word';
      const reason = document.createElement('span');
      reason.className = 'health-reason';
      box.append(word, reason);
      return box;
    }

    function render() {
      health.keep(lights);
      const body = el.body;
      body.replaceChildren();
      lights.forEach((light, index) => {
        const tr = document.createElement('tr');
        tr.dataset.index = String(index);
        tr.dataset.ip = light.ip;
        tr.dataset.input = String(light.input);
        const isEditing = editing === index;
        const form = isEditing ? null : renamer.formAt('table', index);
        tr.classList.toggle('editing', isEditing);
        tr.classList.toggle('renaming', form !== null);

        const ipCell = document.createElement('td');
        ipCell.className = 'col-ip';
        const inputCell = document.createElement('td');
        inputCell.className = 'col-input';
        if (isEditing) {
          const ip = document.createElement('input');
          ip.type = 'text';
          ip.className = 'edit-ip';
          ip.spellcheck = false;
          ip.value = light.ip;
          ip.setAttribute('aria-label', 'Light address');
          const input = document.createElement('input');
          input.type = 'number';
          input.min = '1';
          input.step = '1';
          input.className = 'edit-input';
          input.value = String(light.input);
          input.setAttribute('aria-label', 'Input');
          ipCell.append(ip);
          inputCell.append(input);
          if (inputNames.length > 0) {
            const source = sourceSelect('edit-source', 'Source for ' + light.ip);
            source.value = sourceValue(light.input);
            inputCell.append(source);
          }
        } else {
          const ip = document.createElement('span');
          ip.className = 'light-ip';
          ip.textContent = light.ip;
          const input = document.createElement('span');
          input.className = 'light-input';
          input.textContent = String(light.input);
          ipCell.append(ip, healthLine(), lists.noteSlot());
          inputCell.append(input);
          const name = L.inputName(inputNames, light.input);
          if (name !== '') {
            const source = document.createElement('span');
            source.className = 'light-input-name';
            source.textContent = name;
            inputCell.append(source);
          }
          // The source the light follows is not among the switcher's now:
          // it stays on its number until the source is back.
          if (inputNames.length > 0 && light.inputName && light.inputName !== name) {
            const missing = document.createElement('span');
            missing.className = 'light-input-missing';
            missing.textContent = '\u201c' + light.inputName + '\u201d not found';
            inputCell.append(missing);
          }
        }

        if (form !== null) {
          const formCell = document.createElement('td');
          formCell.className = 'col-rename';
          formCell.colSpan = 2;
          formCell.append(form);
          tr.append(lampCell(), ipCell, inputCell, formCell);
          body.append(tr);
          return;
        }

        const greenCell = document.createElement('td');
        greenCell.className = 'col-green';
        const green = document.createElement('input');
        green.type = 'checkbox';
        green.className = 'light-green-disable';
        green.checked = light.greenDisable;
        green.setAttribute('aria-label', 'Green disabled for ' + light.ip);
        greenCell.append(green);

        const actions = document.createElement('td');
        actions.className = 'col-actions';
        const group = document.createElement('div');
        group.className = 'row-actions';
        if (isEditing) {
          group.append(button('Save', 'primary save-light'), button('Cancel', 'ghost cancel-light'));
        } else {
          group.append(
            ...lists.buttons(light.ip),
            button('Edit', 'ghost edit-light', 'Edit light ' + light.ip),
            button('Remove', 'danger remove-light', 'Remove light ' + light.ip),
          );
        }
        actions.append(group);

        tr.append(lampCell(), ipCell, inputCell, greenCell, actions);
        body.append(tr);
      });
      el.empty.hidden = lights.length > 0;
      showColours();
      renderHealth(null);
      lists.refresh();
    }

    // Picking a light's input by the switcher's name of it: a select whose
    // values are the input numbers, beside the number field it fills in.
    function sourceSelect(className, label) {
      const select = document.createElement('select');
      select.className = className;
      select.setAttribute('aria-label', label);
      fillSources(select);
      return select;
    }

    function fillSources(select) {
      const options = [new Option('\u2014', '')];
      inputNames.forEach((name, i) => {
        if (name !== '') options.push(new Option((i + 1) + ' \u00b7 ' + name, String(i + 1)));
      });
      select.replaceChildren(...options);
    }

    // The select's value for a typed input: '' when that input has no name.
    function sourceValue(input) {
      const n = L.parseInput(String(input));
      return n !== null && L.inputName(inputNames, n) !== '' ? String(n) : '';
    }

    function showAddSources() {
      el.sourceField.hidden = inputNames.length === 0;
      fillSources(el.source);
      el.source.value = sourceValue(el.input.value);
    }

    // Each lamp as the tally now asks; a cut writes only the rows it changes.
    function showColours() {
      const rows = el.body.rows;
      for (let i = 0; i < rows.length; i += 1) {
        const light = lights[i];
        if (!light) continue;
        const colour = L.lightColour(tallyOf(light.input), light.greenDisable);
        const row = rows[i];
        if (row.dataset.colour === colour) continue;
        row.dataset.colour = colour;
      }
    }

    // The health of the rows for address key `key` (null: every row). A
    // status arrives after every command, several lights per cut, so only
    // what differs is written. The tooltip, whose time changes with every
    // command, is written when the pointer comes to it (showHealthTitle):
    // written at every status, it cost several milliseconds of each cut.
    function renderHealth(key) {
      const rows = el.body.rows;
      for (let i = 0; i < rows.length; i += 1) {
        const row = rows[i];
        if (key !== null && health.keyOf(row.dataset.ip) !== key) continue;
        const box = row.querySelector('.health');
        if (!box) continue;
        const view = H.healthView(health.get(row.dataset.ip));
        if (box.dataset.kind !== view.kind) box.dataset.kind = view.kind;
        const [word, reason] = box.children;
        if (word.textContent !== view.word) word.textContent = view.word;
        if (reason.textContent !== view.reason) reason.textContent = view.reason;
      }
    }

    function showHealthTitle(event) {
      const box = event.target instanceof Element ? event.target.closest('.health') : null;
      const row = box && box.closest('tr');
      if (!row) return;
      const title = H.healthView(health.get(row.dataset.ip)).title;
      if (box.title !== title) box.title = title;
    }

    // What a light's last command came to (onLightStatus).
    function lightStatus(ip, record) {
      const key = health.record(ip, record);
      if (key !== null) renderHealth(key);
    }

    // Greyed while the tally the lamps show is not the switcher's now.
    function showStale(stale) {
      el.body.classList.toggle('stale', stale);
    }

    function rowIndex(target) {
      const row = target.closest('tr[data-index]');
      return row ? Number(row.dataset.index) : -1;
    }

    el.form.addEventListener('submit', (event) => {
      event.preventDefault();
      onAddLight();
    });

    el.body.addEventListener('mouseover', showHealthTitle);

    el.body.addEventListener('click', (event) => {
      const b = event.target.closest('button');
      if (!b) return;
      const index = rowIndex(b);
      if (index < 0) return;
      if (b.classList.contains('remove-light')) removeLight(index);
      else if (b.classList.contains('edit-light')) startEdit(index);
      else if (b.classList.contains('save-light')) finishEdit(index, true);
      else if (b.classList.contains('cancel-light')) finishEdit(index, false);
      else if (b.classList.contains('identify-light')) lists.identify(lights[index].ip);
      else if (b.classList.contains('rename-light')) openRename(index);
      else if (b.classList.contains('rename-cancel')) renamer.close();
    });

    el.source.addEventListener('change', () => {
      if (el.source.value !== '') el.input.value = el.source.value;
    });
    el.input.addEventListener('input', () => {
      el.source.value = sourceValue(el.input.value);
    });
    el.body.addEventListener('input', (event) => {
      if (!event.target.classList.contains('edit-input')) return;
      const source = event.target.closest('tr').querySelector('.edit-source');
      if (source) source.value = sourceValue(event.target.value);
    });

    el.body.addEventListener('change', (event) => {
      const box = event.target;
      if (box.classList.contains('edit-source')) {
        if (box.value !== '') box.closest('tr').querySelector('.edit-input').value = box.value;
        return;
      }
      if (!box.classList.contains('light-green-disable')) return;
      const index = rowIndex(box);
      if (index < 0 || !lights[index]) return;
      lights[index].greenDisable = box.checked;
      showColours();
      send();
    });

    el.body.addEventListener('keydown', (event) => {
      if (!event.target.matches('.edit-ip, .edit-input')) return;
      const index = rowIndex(event.target);
      if (event.key === 'Enter') {
        event.preventDefault();
        finishEdit(index, true);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        finishEdit(index, false);
      }
    });

    lists.register(el.body);
    renamer.host('table', { list: el.body, render });
    render();

    // The switcher's names of its inputs, shown under each light's input.
    function showNames(names) {
      if (names.length === inputNames.length && names.every((n, i) => n === inputNames[i])) return;
      inputNames = names;
      showAddSources();
      if (editing === -1) render();
    }

    // The lights as the application now holds them, after some followed
    // their sources to new numbers (onTallyLights): `list` in the shape
    // presets hold, `moves` [{ip, from, to, name}].
    function followed(list, moves) {
      replace(list);
      const lines = moves.map((m) => 'The light at ' + m.ip + ' follows \u201c' + m.name + '\u201d from input '
        + m.from + ' to ' + m.to + '.');
      if (lines.length > 0) say(lines.join(' '), true);
    }

    return {
      send, add, askInput, say, replace, showColours, showStale, lightStatus, showNames, followed,
      // A copy: the table's lights change only through it.
      list: () => lights.slice(),
      has: (ip) => lights.some((l) => L.sameAddress(l.ip, ip)),
    };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelLightsTable = api;
})(typeof window !== 'undefined' ? window : globalThis);
