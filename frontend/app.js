// The operator's page: the switcher link, the live tally strip and the
// tally lights. Text from outside (tally strings, error messages, light
// addresses) only ever reaches the page through textContent or value.
(function () {
  'use strict';

  const SWITCHER_TYPES = ['vMix', 'ATEM', 'TriCaster'];
  const STATUS_TEXT = {
    idle: 'Idle',
    connecting: 'Connecting...',
    connected: 'Connected',
    disconnected: 'Disconnected',
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    linkForm: $('link-form'),
    type: $('switcher-type'),
    ip: $('switcher-ip'),
    connect: $('connect'),
    disconnect: $('disconnect'),
    status: $('status'),
    statusDot: $('status-dot'),
    linkTarget: $('link-target'),
    errorBox: $('error-box'),
    error: $('error'),
    dismissError: $('dismiss-error'),
    autoReconnect: $('auto-reconnect'),
    strip: $('tally-strip'),
    tallyEmpty: $('tally-empty'),
    onAir: $('on-air'),
    onAirProgram: $('on-air-program'),
    onAirPreview: $('on-air-preview'),
    flashMode: $('flash-mode'),
    lightForm: $('light-form'),
    newIp: $('new-light-ip'),
    newInput: $('new-light-input'),
    newGreenDisable: $('new-light-green-disable'),
    lightFormError: $('light-form-error'),
    lightsBody: $('lights-body'),
    lightsEmpty: $('lights-empty'),
  };

  // ---- Tally ---------------------------------------------------------------

  // One switcher input's state from its character in the tally string.
  function inputState(ch) {
    if (ch === '1') return 'program';
    if (ch === '2') return 'preview';
    return 'off';
  }

  // The colour a light shows for 1-based input `inputNum`.
  function lightColour(tally, inputNum, greenDisable) {
    const state = inputNum >= 1 && inputNum <= tally.length ? inputState(tally[inputNum - 1]) : 'off';
    if (state === 'program') return 'red';
    if (state === 'preview' && !greenDisable) return 'green';
    return 'off';
  }

  // ---- State ---------------------------------------------------------------

  const state = {
    // idle | connecting | connected | disconnected | retrying
    phase: 'idle',
    // The operator asked for a link and has not clicked Disconnect since.
    holding: false,
    // What Connect was pressed for; retries go to the same place.
    target: null,
    tally: '',
    tallySeen: false,
    lights: [],          // {ip, input: number, greenDisable: bool}
    editing: -1,         // index of the light row being edited
  };

  const reconnector = window.VantrelReconnect.createReconnector({
    onTick: () => renderLink(),
    onRetry: () => retryNow(),
  });

  // ---- Bridge calls --------------------------------------------------------

  // Runs a bridge operation; returns its record, or null when the bridge is
  // missing or the call threw (the error is shown either way).
  async function call(op, ...args) {
    const api = window.vantrel;
    if (!api || typeof api[op] !== 'function') {
      showError('Not linked to the Vantrel application yet, so "' + op + '" could not run.');
      return null;
    }
    try {
      const result = await api[op](...args);
      if (!result || typeof result !== 'object') {
        showError('Unexpected reply to ' + op);
        return null;
      }
      return result;
    } catch (e) {
      showError(op + ' failed: ' + (e && e.message ? e.message : String(e)));
      return null;
    }
  }

  function failed(result) {
    return result && result.success === false;
  }

  function errorText(result) {
    return typeof result.error === 'string' && result.error ? result.error : 'Unknown error';
  }

  // ---- Errors --------------------------------------------------------------

  function showError(message) {
    el.error.textContent = String(message);
    el.errorBox.hidden = false;
  }

  function clearError() {
    el.error.textContent = '';
    el.errorBox.hidden = true;
  }

  // ---- The link ------------------------------------------------------------

  function setPhase(phase) {
    state.phase = phase;
    renderLink();
  }

  function statusText() {
    if (state.phase === 'retrying') {
      return 'Retrying in ' + Math.max(1, reconnector.secondsLeft()) + ' s...';
    }
    return STATUS_TEXT[state.phase];
  }

  function renderLink() {
    const phase = state.phase;
    el.status.textContent = statusText();
    el.status.dataset.state = phase;
    el.statusDot.dataset.state = phase;
    document.body.dataset.link = phase;

    const linked = phase === 'connected' || phase === 'connecting' || phase === 'retrying';
    el.type.disabled = linked;
    el.ip.disabled = linked;
    el.connect.disabled = phase === 'connected' || phase === 'connecting';
    el.disconnect.disabled = !linked;

    if (state.target && linked) {
      const verb = phase === 'connected' ? 'Linked to ' : 'Trying ';
      el.linkTarget.textContent = verb + state.target.type + ' at ' + state.target.ip;
    } else {
      el.linkTarget.textContent = '';
    }
    el.strip.classList.toggle('stale', phase !== 'connected' && state.tallySeen);
    el.lightsBody.classList.toggle('stale', phase !== 'connected' && state.tallySeen);
    el.onAir.classList.toggle('stale', phase !== 'connected' && state.tallySeen);
  }

  async function startLink(target) {
    const before = state.phase;
    setPhase('connecting');
    const result = await call('connect', target.type, target.ip);
    if (result === null) {
      state.holding = false;
      setPhase(before === 'retrying' ? 'disconnected' : before);
      return;
    }
    if (!failed(result)) return;  // the outcome arrives as onConnected / onError
    const message = errorText(result);
    if (message === 'Already connected') {
      await syncStatus();
      if (state.phase === 'connecting') linkLost();  // the link went down meanwhile
      return;
    }
    showError(message);
    state.holding = false;
    reconnector.cancel();
    setPhase(before === 'retrying' || before === 'connected' ? 'disconnected' : before);
  }

  function onConnectClicked() {
    if (state.phase === 'connected' || state.phase === 'connecting') return;
    const type = el.type.value;
    const ip = el.ip.value.trim();
    el.ip.value = ip;
    clearError();
    reconnector.reset();
    state.target = { type, ip };
    state.holding = true;
    startLink(state.target);
  }

  async function onDisconnectClicked() {
    state.holding = false;
    reconnector.reset();
    const result = await call('disconnect');
    if (failed(result)) showError(errorText(result));
    if (state.phase !== 'idle') setPhase('disconnected');
    else renderLink();
  }

  // The link ended or an attempt failed.
  function linkLost() {
    if (state.holding && state.target && el.autoReconnect.checked) {
      reconnector.schedule();
      setPhase('retrying');
      return;
    }
    state.holding = false;
    reconnector.cancel();
    setPhase('disconnected');
  }

  function retryNow() {
    if (!state.holding || !el.autoReconnect.checked || !state.target) {
      if (state.phase === 'retrying') setPhase('disconnected');
      return;
    }
    startLink(state.target);
  }

  function onAutoReconnectChanged() {
    if (el.autoReconnect.checked) return;
    reconnector.reset();
    if (state.phase === 'retrying') {
      state.holding = false;
      setPhase('disconnected');
    }
  }

  // Brings the page in line with the application (after a page load, or when
  // the page and the application disagree).
  async function syncStatus() {
    const status = await call('get_status');
    if (!status || failed(status)) {
      if (status) showError(errorText(status));
      return;
    }
    if (SWITCHER_TYPES.includes(status.switcher_type)) el.type.value = status.switcher_type;
    if (status.connected === true) {
      reconnector.reset();
      state.holding = true;
      if (!state.target) state.target = { type: el.type.value, ip: el.ip.value.trim() };
      if (state.target.ip === '') state.target = null;
      setPhase('connected');
    } else if (state.phase === 'connected') {
      linkLost();
    } else {
      renderLink();
    }
  }

  // ---- Tally strip ---------------------------------------------------------

  const STATE_LABEL = { program: 'PGM', preview: 'PVW', off: '' };
  const STATE_WORD = { program: 'program', preview: 'preview', off: 'off' };

  function makeCell(n) {
    const li = document.createElement('li');
    li.className = 'tally-cell';
    li.dataset.input = String(n);
    const num = document.createElement('span');
    num.className = 'tally-num';
    num.textContent = String(n);
    const tag = document.createElement('span');
    tag.className = 'tally-tag';
    li.append(num, tag);
    return li;
  }

  function renderTally() {
    const tally = state.tally;
    const strip = el.strip;
    // Cells are reused: tally updates come often and the count rarely changes.
    while (strip.children.length > tally.length) strip.lastElementChild.remove();
    const fragment = document.createDocumentFragment();
    for (let n = strip.children.length + 1; n <= tally.length; n += 1) fragment.append(makeCell(n));
    strip.append(fragment);

    const program = [];
    const preview = [];
    for (let i = 0; i < tally.length; i += 1) {
      const s = inputState(tally[i]);
      const cell = strip.children[i];
      if (cell.dataset.state !== s) {
        cell.dataset.state = s;
        cell.lastElementChild.textContent = STATE_LABEL[s];
        cell.setAttribute('aria-label', 'Input ' + (i + 1) + ': ' + STATE_WORD[s]);
      }
      if (s === 'program') program.push(i + 1);
      else if (s === 'preview') preview.push(i + 1);
    }

    el.tallyEmpty.hidden = tally.length > 0;
    el.tallyEmpty.textContent = state.tallySeen ? 'The switcher reports no inputs.' : 'No tally received yet.';
    el.onAirProgram.textContent = summarise(program);
    el.onAirPreview.textContent = summarise(preview);
    renderLightColours();
  }

  function summarise(inputs) {
    if (inputs.length === 0) return '–';
    const shown = inputs.slice(0, 4).join(', ');
    return inputs.length > 4 ? shown + ' +' + (inputs.length - 4) : shown;
  }

  // ---- Lights --------------------------------------------------------------

  // The address and input of a light as typed; returns {ip, input} or {error}.
  function readLight(ipText, inputText, index) {
    const ip = ipText.trim();
    if (ip === '') return { error: 'Enter the light\u2019s address.', field: 'ip' };
    if (/\s/.test(ip)) return { error: 'An address cannot contain spaces.', field: 'ip' };
    const inputTrim = String(inputText).trim();
    if (!/^[0-9]+$/.test(inputTrim) || Number(inputTrim) < 1 || Number(inputTrim) > 9999) {
      return { error: 'The input must be a whole number from 1 to 9999.', field: 'input' };
    }
    const clash = state.lights.findIndex((l, i) => i !== index && l.ip.toLowerCase() === ip.toLowerCase());
    if (clash !== -1) return { error: 'A light at ' + ip + ' is already in the list.', field: 'ip' };
    return { ip, input: Number(inputTrim) };
  }

  async function sendLights() {
    const list = state.lights.map((l) => ({
      ip: l.ip,
      input_num: String(l.input),
      green_disable: l.greenDisable,
    }));
    const result = await call('set_tally_lights', list);
    if (failed(result)) showError(errorText(result));
  }

  function onAddLight() {
    const parsed = readLight(el.newIp.value, el.newInput.value, -1);
    if (parsed.error) {
      el.lightFormError.textContent = parsed.error;
      (parsed.field === 'input' ? el.newInput : el.newIp).focus();
      return;
    }
    el.lightFormError.textContent = '';
    state.lights.push({ ip: parsed.ip, input: parsed.input, greenDisable: el.newGreenDisable.checked });
    el.newIp.value = '';
    el.newInput.value = '';
    el.newGreenDisable.checked = false;
    renderLights();
    sendLights();
    el.newIp.focus();
  }

  function removeLight(index) {
    state.lights.splice(index, 1);
    if (state.editing === index) state.editing = -1;
    else if (state.editing > index) state.editing -= 1;
    renderLights();
    sendLights();
    const rows = el.lightsBody.rows;
    const next = rows[Math.min(index, rows.length - 1)];
    if (next) next.querySelector('.remove-light').focus();
    else el.newIp.focus();
  }

  function startEdit(index) {
    state.editing = index;
    el.lightFormError.textContent = '';
    renderLights();
    const row = el.lightsBody.rows[index];
    if (row) row.querySelector('.edit-ip').focus();
  }

  function finishEdit(index, save) {
    const row = el.lightsBody.rows[index];
    if (save && row) {
      const parsed = readLight(row.querySelector('.edit-ip').value, row.querySelector('.edit-input').value, index);
      if (parsed.error) {
        el.lightFormError.textContent = parsed.error;
        row.querySelector(parsed.field === 'input' ? '.edit-input' : '.edit-ip').focus();
        return;
      }
      state.lights[index].ip = parsed.ip;
      state.lights[index].input = parsed.input;
    }
    el.lightFormError.textContent = '';
    state.editing = -1;
    renderLights();
    if (save) sendLights();
    const again = el.lightsBody.rows[index];
    if (again) again.querySelector('.edit-light').focus();
  }

  function button(text, className, label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'button small ' + className;
    b.textContent = text;
    if (label) b.setAttribute('aria-label', label);
    return b;
  }

  function lampCell() {
    const td = document.createElement('td');
    td.className = 'col-lamp';
    const lamp = document.createElement('span');
    lamp.className = 'lamp';
    const word = document.createElement('span');
    word.className = 'lamp-word';
    td.append(lamp, word);
    return td;
  }

  function renderLights() {
    const body = el.lightsBody;
    body.replaceChildren();
    state.lights.forEach((light, index) => {
      const tr = document.createElement('tr');
      tr.dataset.index = String(index);
      tr.dataset.ip = light.ip;
      tr.dataset.input = String(light.input);
      const editing = state.editing === index;
      tr.classList.toggle('editing', editing);

      const ipCell = document.createElement('td');
      ipCell.className = 'col-ip';
      const inputCell = document.createElement('td');
      inputCell.className = 'col-input';
      if (editing) {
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
      } else {
        const ip = document.createElement('span');
        ip.className = 'light-ip';
        ip.textContent = light.ip;
        const input = document.createElement('span');
        input.className = 'light-input';
        input.textContent = String(light.input);
        ipCell.append(ip);
        inputCell.append(input);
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
      if (editing) {
        actions.append(button('Save', 'primary save-light'), button('Cancel', 'ghost cancel-light'));
      } else {
        actions.append(
          button('Edit', 'ghost edit-light', 'Edit light ' + light.ip),
          button('Remove', 'danger remove-light', 'Remove light ' + light.ip),
        );
      }

      tr.append(lampCell(), ipCell, inputCell, greenCell, actions);
      body.append(tr);
    });
    el.lightsEmpty.hidden = state.lights.length > 0;
    renderLightColours();
  }

  const COLOUR_WORD = { red: 'Red', green: 'Green', off: 'Off' };

  function renderLightColours() {
    const rows = el.lightsBody.rows;
    for (let i = 0; i < rows.length; i += 1) {
      const light = state.lights[i];
      if (!light) continue;
      const colour = lightColour(state.tally, light.input, light.greenDisable);
      const row = rows[i];
      if (row.dataset.colour === colour) continue;
      row.dataset.colour = colour;
      row.querySelector('.lamp-word').textContent = COLOUR_WORD[colour];
    }
  }

  function rowIndex(target) {
    const row = target.closest('tr[data-index]');
    return row ? Number(row.dataset.index) : -1;
  }

  // ---- Notifications from the application -----------------------------------

  window.onStatusUpdate = function (status) {
    if (String(status) === 'Connecting...' && state.phase !== 'connected') setPhase('connecting');
  };

  window.onConnected = function () {
    reconnector.reset();
    state.holding = true;
    clearError();
    setPhase('connected');
  };

  window.onDisconnected = function () {
    // A second report of the same end finds a retry already pending or the
    // page already disconnected, and changes nothing.
    if (state.phase === 'retrying' || (state.phase === 'disconnected' && !state.holding)) return;
    if (state.phase === 'idle' && !state.holding) return;
    linkLost();
  };

  window.onError = function (message) {
    showError(message);
    if (state.phase === 'retrying') return;
    if (!state.holding && state.phase !== 'connected' && state.phase !== 'connecting') return;
    linkLost();
  };

  window.onTallyUpdate = function (tallyStr) {
    state.tally = typeof tallyStr === 'string' ? tallyStr : String(tallyStr);
    const first = !state.tallySeen;
    state.tallySeen = true;
    renderTally();
    if (first) renderLink();
  };

  // ---- Wiring --------------------------------------------------------------

  el.linkForm.addEventListener('submit', (event) => {
    event.preventDefault();
    onConnectClicked();
  });
  el.disconnect.addEventListener('click', onDisconnectClicked);
  el.dismissError.addEventListener('click', () => {
    clearError();
    el.ip.focus();
  });
  el.autoReconnect.addEventListener('change', onAutoReconnectChanged);

  el.flashMode.addEventListener('change', async () => {
    const enabled = el.flashMode.checked;
    const result = await call('set_flash_mode', enabled);
    if (result === null || failed(result)) {
      if (result) showError(errorText(result));
      el.flashMode.checked = !enabled;
    }
  });

  el.lightForm.addEventListener('submit', (event) => {
    event.preventDefault();
    onAddLight();
  });

  el.lightsBody.addEventListener('click', (event) => {
    const b = event.target.closest('button');
    if (!b) return;
    const index = rowIndex(b);
    if (index < 0) return;
    if (b.classList.contains('remove-light')) removeLight(index);
    else if (b.classList.contains('edit-light')) startEdit(index);
    else if (b.classList.contains('save-light')) finishEdit(index, true);
    else if (b.classList.contains('cancel-light')) finishEdit(index, false);
  });

  el.lightsBody.addEventListener('change', (event) => {
    const box = event.target;
    if (!box.classList.contains('light-green-disable')) return;
    const index = rowIndex(box);
    if (index < 0 || !state.lights[index]) return;
    state.lights[index].greenDisable = box.checked;
    renderLightColours();
    sendLights();
  });

  el.lightsBody.addEventListener('keydown', (event) => {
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

  // On a fresh page the application may still hold a link, lights and a
  // flash setting from before; the page shows the link it finds and hands
  // over its own lights and flash setting so both sides agree.
  let started = false;
  function onReady() {
    if (started || !window.vantrel) return;
    started = true;
    syncStatus();
    sendLights();
    call('set_flash_mode', el.flashMode.checked).then((result) => {
      if (failed(result)) showError(errorText(result));
    });
  }

  renderLink();
  renderTally();
  renderLights();
  window.addEventListener('vantrel-ready', onReady);
  if (window.vantrel) onReady();
})();
