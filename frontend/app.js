// The operator's page: its wiring and rendering, the switcher link (as
// link.js decides it) and the tally lights. The tally strip
// (tally_strip.js), what the lights table shares with the scan's list
// (light_lists.js), finding lights (scan.js), renaming them (rename.js),
// presets (presets.js) and the Outputs panel (outputs_panel.js) are made
// below from what this file shares. Text from outside (tally strings, error
// messages, light addresses and names, preset files, output reports) only
// ever reaches the page through textContent, value or attributes.
(function () {
  'use strict';

  const SWITCHER_TYPES = ['vMix', 'ATEM', 'TriCaster'];
  const L = window.VantrelLights;
  const H = window.VantrelHealth;
  const Link = window.VantrelLink;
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
    lightsOff: $('lights-off-on-link-end'),
    flashMode: $('flash-mode'),
    lightForm: $('light-form'),
    newIp: $('new-light-ip'),
    newInput: $('new-light-input'),
    newGreenDisable: $('new-light-green-disable'),
    lightFormError: $('light-form-error'),
    lightsBody: $('lights-body'),
    lightsEmpty: $('lights-empty'),
    sendAgain: $('send-again'),
    sendAgainStatus: $('send-again-status'),
    lightRefresh: $('light-refresh'),
    savePreset: $('save-preset'),
    loadPreset: $('load-preset'),
    presetStatus: $('preset-status'),
    presetNote: $('preset-note'),
    scan: $('scan'),
    scanProgress: $('scan-progress'),
    scanBar: $('scan-bar'),
    scanCountdown: $('scan-countdown'),
    scanStatus: $('scan-status'),
    scanResults: $('scan-results'),
  };

  // ---- State ---------------------------------------------------------------

  const state = {
    // The link, as link.js moves it: idle | connecting | connected |
    // disconnected | retrying, and whether the operator holds it.
    phase: 'idle',
    holding: false,
    // What Connect was pressed for; retries go to the same place.
    target: null,
    lights: [],          // {ip, input: number, greenDisable: bool}
    editing: -1,         // index of the light row being edited
    found: [],           // lights from the last scan (see VantrelLights.normaliseFound)
    scanning: false,
    // The one open rename form: {scope: 'table'|'found', index, ip, value,
    // busy, message, kind, token}.
    rename: null,
    presetBusy: false,
    // Switcher type and address from a preset loaded while linked; they go
    // into the (then locked) fields once the link ends.
    pendingLink: null,
    refreshSeconds: 0,   // the refresh interval the page shows and has asked for
  };
  const health = H.createBook();

  const reconnector = window.VantrelReconnect.createReconnector({
    onTick: () => renderLink(),
    onRetry: () => linkEvent('retry-due'),
  });

  // ---- The page's other files ----------------------------------------------
  // Each takes what it shares with this one; they are made before any of
  // them runs, so they may call each other.

  const outputs = window.VantrelOutputsPanel.create({ request, errorText, showError, button });
  const strip = window.VantrelTallyStrip.create({ shownByState });
  const lists = window.VantrelLightLists.create({ request, errorText, button });
  const renamer = window.VantrelRename.create({
    state, el, request, errorText, button, keepFocus: lists.keepFocus, setNote: lists.setNote,
    announce: lists.announce, renderLights, renderScanResults: () => finder.renderResults(),
  });
  const finder = window.VantrelScan.create({
    state, el, request, errorText, button, lists, setFormMessage, renderLights, sendLights,
    renameForm: renamer.form,
  });
  const presets = window.VantrelPresets.create({
    state, el, request, call, failed, errorText, showError, isLinked, setFormMessage,
    keepFocus: lists.keepFocus, renderLights, sendLights, switcherTypes: SWITCHER_TYPES,
    lightSettings: { read: readLightSettings, apply: applyLightSettings },
    outputSettings: outputs,
  });

  // ---- Bridge calls --------------------------------------------------------

  // Runs a bridge operation and always returns a record; a missing bridge,
  // a throw or an odd reply become {success: false, error, local: true}.
  async function request(op, ...args) {
    const api = window.vantrel;
    if (!api || typeof api[op] !== 'function') {
      return { success: false, local: true, error: 'Not linked to the Vantrel application yet, so "' + op + '" could not run.' };
    }
    try {
      const result = await api[op](...args);
      if (!result || typeof result !== 'object') return { success: false, local: true, error: 'Unexpected reply to ' + op };
      return result;
    } catch (e) {
      return { success: false, local: true, error: op + ' failed: ' + (e && e.message ? e.message : String(e)) };
    }
  }

  // Like request, but shows the local failures in the error box and returns
  // null for them.
  async function call(op, ...args) {
    const result = await request(op, ...args);
    if (result.local) {
      showError(result.error);
      return null;
    }
    return result;
  }

  function failed(result) {
    return result && result.success === false;
  }

  function errorText(result) {
    return typeof result.error === 'string' && result.error ? result.error : 'Unknown error';
  }

  // ---- Writing to the page -------------------------------------------------

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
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
  // link.js decides what an event does to the link; this carries it out.

  function isLinked(phase = state.phase) {
    return Link.isLinked(phase);
  }

  function setPhase(phase) {
    state.phase = phase;
    if (!isLinked() && state.pendingLink) presets.applyPendingLink();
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
    setText(el.status, statusText());
    el.status.dataset.state = phase;
    el.statusDot.dataset.state = phase;
    document.body.dataset.link = phase;

    const linked = isLinked(phase);
    el.type.disabled = linked;
    el.ip.disabled = linked;
    el.connect.disabled = phase === 'connected' || phase === 'connecting';
    el.disconnect.disabled = !linked;

    if (state.target && linked) {
      const verb = phase === 'connected' ? 'Linked to ' : 'Trying ';
      setText(el.linkTarget, verb + state.target.type + ' at ' + state.target.ip);
    } else {
      setText(el.linkTarget, '');
    }
    const stale = phase !== 'connected' && strip.seen();
    strip.showStale(stale);
    el.lightsBody.classList.toggle('stale', stale);
  }

  // The switcher fields as typed; the address is trimmed in its field too.
  function readTarget() {
    const type = el.type.value;
    const ip = el.ip.value.trim();
    el.ip.value = ip;
    return { type, ip };
  }

  function linkEvent(type, details) {
    const event = { type, auto: el.autoReconnect.checked, target: Boolean(state.target), ...details };
    const before = state.phase;
    const next = Link.transition({ phase: state.phase, holding: state.holding }, event);
    state.holding = next.holding;
    if (next.retry !== null) reconnector[next.retry]();
    for (const action of next.actions) {
      if (action === 'clear-error') clearError();
      else if (action === 'show-error') showError(event.message);
      else if (action === 'new-target') state.target = readTarget();
      else if (action === 'default-target') {
        if (!state.target) state.target = { type: el.type.value, ip: el.ip.value.trim() };
        if (state.target.ip === '') state.target = null;
      } else if (action === 'render') setPhase(next.phase);
      else if (action === 'connect') startLink(before);
      else if (action === 'disconnect') endLink();
    }
  }

  async function startLink(before) {
    const target = state.target;
    const result = await call('connect', target.type, target.ip);
    if (result === null) {
      linkEvent('connect-call-failed', { before });
      return;
    }
    if (!failed(result)) return;  // the outcome arrives as onConnected / onError
    const message = errorText(result);
    if (message === 'Already connected') {
      await syncStatus();
      linkEvent('already-connected-checked');
      return;
    }
    linkEvent('connect-refused', { before, message });
  }

  async function endLink() {
    const result = await call('disconnect');
    linkEvent('disconnect-replied', failed(result) ? { failed: true, message: errorText(result) } : {});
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
    linkEvent(status.connected === true ? 'status-connected' : 'status-not-connected');
  }

  // ---- Parts the page's files share ----------------------------------------

  // A box holding every word it may show, each marked with the state it
  // stands for; the style shows the one its row or cell is in. A cut then
  // changes only what is painted, never what is laid out.
  function shownByState(className, words) {
    const box = document.createElement('span');
    box.className = className;
    for (const [state, text] of Object.entries(words)) {
      if (text === '') continue;
      const word = document.createElement('span');
      word.className = 'state-word';
      word.dataset.for = state;
      word.textContent = text;
      box.append(word);
    }
    return box;
  }

  function button(text, className, label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'button small ' + className;
    b.textContent = text;
    if (label) b.setAttribute('aria-label', label);
    return b;
  }

  // ---- Lights --------------------------------------------------------------

  function setFormMessage(text, isNote) {
    el.lightFormError.textContent = text;
    el.lightFormError.classList.toggle('note', Boolean(isNote) && text !== '');
  }

  async function sendLights() {
    const result = await call('set_tally_lights', L.lightsForBridge(state.lights));
    if (failed(result)) showError(errorText(result));
  }

  function onAddLight() {
    const parsed = L.readLight(el.newIp.value, el.newInput.value, state.lights, -1);
    if (parsed.error) {
      setFormMessage(parsed.error);
      (parsed.field === 'input' ? el.newInput : el.newIp).focus();
      return;
    }
    setFormMessage('');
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
    const r = state.rename;
    if (r && r.scope === 'table') {
      if (r.index === index) state.rename = null;
      else if (r.index > index) r.index -= 1;
    }
    renderLights();
    sendLights();
    const rows = el.lightsBody.rows;
    const next = rows[Math.min(index, rows.length - 1)];
    const target = next && (next.querySelector('.remove-light') || next.querySelector('input, button'));
    if (target) target.focus();
    else el.newIp.focus();
  }

  function startEdit(index) {
    if (state.rename && state.rename.scope === 'table') state.rename = null;
    state.editing = index;
    setFormMessage('');
    renderLights();
    const row = el.lightsBody.rows[index];
    if (row) row.querySelector('.edit-ip').focus();
  }

  function finishEdit(index, save) {
    const row = el.lightsBody.rows[index];
    if (save && row) {
      const parsed = L.readLight(row.querySelector('.edit-ip').value, row.querySelector('.edit-input').value, state.lights, index);
      if (parsed.error) {
        setFormMessage(parsed.error);
        row.querySelector(parsed.field === 'input' ? '.edit-input' : '.edit-ip').focus();
        return;
      }
      state.lights[index].ip = parsed.ip;
      state.lights[index].input = parsed.input;
    }
    setFormMessage('');
    state.editing = -1;
    renderLights();
    if (save) sendLights();
    const again = el.lightsBody.rows[index];
    const target = again && again.querySelector('.edit-light');
    if (target) target.focus();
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

  function renderLights() {
    health.keep(state.lights);
    const body = el.lightsBody;
    body.replaceChildren();
    const r = state.rename;
    state.lights.forEach((light, index) => {
      const tr = document.createElement('tr');
      tr.dataset.index = String(index);
      tr.dataset.ip = light.ip;
      tr.dataset.input = String(light.input);
      const editing = state.editing === index;
      const renaming = !editing && r !== null && r.scope === 'table' && r.index === index;
      tr.classList.toggle('editing', editing);
      tr.classList.toggle('renaming', renaming);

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
        ipCell.append(ip, healthLine(), lists.noteSlot());
        inputCell.append(input);
      }

      if (renaming) {
        const formCell = document.createElement('td');
        formCell.className = 'col-rename';
        formCell.colSpan = 2;
        formCell.append(renamer.form(r));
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
      if (editing) {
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
    el.lightsEmpty.hidden = state.lights.length > 0;
    renderLightColours();
    renderHealth(null);
    lists.refresh();
  }

  // The health of the rows for address key `key` (null: every row). A
  // status arrives after every command, several lights per cut, so only
  // what differs is written. The tooltip, whose time changes with every
  // command, is written when the pointer comes to it (showHealthTitle):
  // written at every status, it cost several milliseconds of each cut.
  function renderHealth(key) {
    const rows = el.lightsBody.rows;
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

  const COLOUR_WORD = { red: 'Red', green: 'Green', off: 'Off' };

  function renderLightColours() {
    const rows = el.lightsBody.rows;
    for (let i = 0; i < rows.length; i += 1) {
      const light = state.lights[i];
      if (!light) continue;
      const colour = L.lightColour(strip.codeOf(light.input), light.greenDisable);
      const row = rows[i];
      if (row.dataset.colour === colour) continue;
      row.dataset.colour = colour;
    }
  }

  function rowIndex(target) {
    const row = target.closest('tr[data-index]');
    return row ? Number(row.dataset.index) : -1;
  }

  // ---- Sending the lights again, and the light settings ----------------------

  function setSendStatus(text, kind) {
    el.sendAgainStatus.textContent = text;
    el.sendAgainStatus.dataset.kind = kind;
  }

  // The application answers once every light has been sent its state, which
  // a light that does not answer holds up for its time-out.
  async function sendAgain() {
    el.sendAgain.disabled = true;
    setSendStatus('Sending\u2026', 'busy');
    const result = await request('resend_tally_lights');
    el.sendAgain.disabled = false;
    if (document.activeElement === document.body || document.activeElement === null) el.sendAgain.focus();
    const outcome = H.sentText(result);
    setSendStatus(outcome.text, outcome.kind);
  }

  // Shows a refresh interval; one the list does not offer (from a preset)
  // gets an option of its own while it is chosen.
  function showRefresh(seconds) {
    const select = el.lightRefresh;
    for (const option of select.querySelectorAll('option.extra-refresh')) {
      if (Number(option.value) !== seconds) option.remove();
    }
    const options = [...select.options];
    if (!options.some((o) => Number(o.value) === seconds)) {
      const option = document.createElement('option');
      option.className = 'extra-refresh';
      option.value = String(seconds);
      option.textContent = 'Every ' + seconds + ' s';
      select.insertBefore(option, options.find((o) => Number(o.value) > seconds) || null);
    }
    select.value = String(seconds);
    state.refreshSeconds = seconds;
  }

  // Asks the application for a refresh interval; a refusal puts the control
  // back to `previous`. Returns whether the application took it.
  async function setRefresh(seconds, previous) {
    const result = await call('set_light_refresh', seconds);
    if (result === null || failed(result)) {
      if (result) showError(errorText(result));
      showRefresh(previous);
      return false;
    }
    return true;
  }

  async function setLightsOff(enabled) {
    const result = await call('set_lights_off_on_link_end', enabled);
    if (result === null || failed(result)) {
      if (result) showError(errorText(result));
      el.lightsOff.checked = !enabled;
      return false;
    }
    return true;
  }

  // An operator who wants a lost link back wants a vanished switcher noticed
  // too: the application then has the link's system check that it is there.
  async function setLinkKeepalive(enabled) {
    const result = await call('set_link_keepalive', enabled);
    if (failed(result)) showError(errorText(result));
  }

  // What a preset keeps of the light settings, in the application's words.
  function readLightSettings() {
    return { refresh_seconds: state.refreshSeconds, lights_off_on_link_end: el.lightsOff.checked };
  }

  // A preset's light settings: shown, then handed to the application.
  async function applyLightSettings(settings) {
    const previousRefresh = state.refreshSeconds;
    const previousOff = el.lightsOff.checked;
    showRefresh(settings.refreshSeconds);
    el.lightsOff.checked = settings.lightsOffOnLinkEnd;
    await setRefresh(settings.refreshSeconds, previousRefresh);
    if (!(await setLightsOff(settings.lightsOffOnLinkEnd))) el.lightsOff.checked = previousOff;
  }

  // ---- Notifications from the application -----------------------------------

  window.onStatusUpdate = function (status) {
    linkEvent('status-text', { text: String(status) });
  };

  window.onConnected = function () {
    linkEvent('connected');
  };

  window.onDisconnected = function () {
    linkEvent('disconnected');
  };

  window.onError = function (message) {
    linkEvent('error', { message });
  };

  // After every command to a light; several may come in one run.
  window.onLightStatus = function (ip, record) {
    const key = health.record(ip, record);
    if (key !== null) renderHealth(key);
  };

  // When a TSL destination or a tally client changes; may come often.
  window.onOutputStatus = function (record) {
    outputs.take(record);
  };

  window.onTallyUpdate = function (tallyStr) {
    const first = !strip.seen();
    strip.take(typeof tallyStr === 'string' ? tallyStr : String(tallyStr));
    renderLightColours();
    outputs.showInputs(strip.inputs());
    if (first) renderLink();
  };

  // ---- Wiring --------------------------------------------------------------

  el.linkForm.addEventListener('submit', (event) => {
    event.preventDefault();
    linkEvent('connect-clicked');
  });
  el.disconnect.addEventListener('click', () => linkEvent('disconnect-clicked'));
  el.dismissError.addEventListener('click', () => {
    clearError();
    el.ip.focus();
  });
  el.autoReconnect.addEventListener('change', () => {
    linkEvent('auto-reconnect-changed');
    setLinkKeepalive(el.autoReconnect.checked);
  });

  el.flashMode.addEventListener('change', async () => {
    const enabled = el.flashMode.checked;
    const result = await call('set_flash_mode', enabled);
    if (result === null || failed(result)) {
      if (result) showError(errorText(result));
      el.flashMode.checked = !enabled;
    }
  });

  el.lightsOff.addEventListener('change', () => setLightsOff(el.lightsOff.checked));
  el.lightRefresh.addEventListener('change', () => {
    const previous = state.refreshSeconds;
    const seconds = Number(el.lightRefresh.value);
    showRefresh(seconds);
    setRefresh(seconds, previous);
  });
  el.sendAgain.addEventListener('click', sendAgain);

  el.lightForm.addEventListener('submit', (event) => {
    event.preventDefault();
    onAddLight();
  });

  el.lightsBody.addEventListener('mouseover', showHealthTitle);

  el.lightsBody.addEventListener('click', (event) => {
    const b = event.target.closest('button');
    if (!b) return;
    const index = rowIndex(b);
    if (index < 0) return;
    if (b.classList.contains('remove-light')) removeLight(index);
    else if (b.classList.contains('edit-light')) startEdit(index);
    else if (b.classList.contains('save-light')) finishEdit(index, true);
    else if (b.classList.contains('cancel-light')) finishEdit(index, false);
    else if (b.classList.contains('identify-light')) lists.identify(state.lights[index].ip);
    else if (b.classList.contains('rename-light')) renamer.open('table', index);
    else if (b.classList.contains('rename-cancel')) renamer.close();
  });
  renamer.wire(el.lightsBody);
  lists.register(el.lightsBody);

  el.scanResults.addEventListener('click', (event) => {
    const b = event.target.closest('button');
    const host = b && b.closest('li[data-index]');
    if (!host) return;
    const index = Number(host.dataset.index);
    const found = state.found[index];
    if (!found) return;
    if (b.classList.contains('add-found')) finder.add(index);
    else if (b.classList.contains('identify-light')) lists.identify(found.ip);
    else if (b.classList.contains('rename-light')) renamer.open('found', index);
    else if (b.classList.contains('rename-cancel')) renamer.close();
  });
  renamer.wire(el.scanResults);

  el.scan.addEventListener('click', finder.scan);
  el.savePreset.addEventListener('click', presets.save);
  el.loadPreset.addEventListener('click', presets.load);
  // An unknown type from a preset stays in the list only while chosen.
  el.type.addEventListener('change', () => {
    for (const option of el.type.querySelectorAll('option.extra-type')) {
      if (option.value !== el.type.value) option.remove();
    }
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

  // On a fresh page the application may still hold a link, lights and
  // settings from before; the page shows the link it finds and hands over
  // its own lights and settings so both sides agree.
  let started = false;
  function onReady() {
    if (started || !window.vantrel) return;
    started = true;
    syncStatus();
    sendLights();
    const settings = [
      ['set_flash_mode', el.flashMode.checked],
      ['set_light_refresh', state.refreshSeconds],
      ['set_lights_off_on_link_end', el.lightsOff.checked],
      ['set_link_keepalive', el.autoReconnect.checked],
    ];
    for (const [op, value] of settings) {
      call(op, value).then((result) => {
        if (failed(result)) showError(errorText(result));
      });
    }
    outputs.start();
  }

  renderLink();
  renderLights();
  finder.renderResults();
  finder.setStatus('', '');
  window.addEventListener('vantrel-ready', onReady);
  if (window.vantrel) onReady();
})();
