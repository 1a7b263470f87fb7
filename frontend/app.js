// The operator's page: its wiring, the switcher link (as link.js decides
// it), the error box and the light settings. The tally strip
// (tally_strip.js), the lights table (lights_table.js) and what it shares
// with the scan's list (light_lists.js), finding lights (scan.js), renaming
// them (rename.js), presets (presets.js) and the Outputs panel
// (outputs_panel.js) are made below, each from what this file and those
// made before it share. On load, and whenever the bridge has been away,
// the page shows what the application holds (core_state.js) through the
// same paths a preset and the notifications take. Text from outside (tally
// strings, error messages, light addresses and names, preset files, output
// reports) only ever reaches the page through textContent, value or
// attributes.
(function () {
  'use strict';

  const SWITCHER_TYPES = ['vMix', 'ATEM', 'TriCaster', 'OBS'];
  // The switchers whose link may ask for a password.
  const WITH_PASSWORD = ['OBS'];
  const H = window.VantrelHealth;
  const Link = window.VantrelLink;
  const CoreState = window.VantrelCoreState;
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
    passwordField: $('switcher-password-field'),
    password: $('switcher-password'),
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
    sendAgain: $('send-again'),
    sendAgainStatus: $('send-again-status'),
    lightRefresh: $('light-refresh'),
    quit: $('quit'),
  };

  // ---- State ---------------------------------------------------------------

  const state = {
    // The link, as link.js moves it: idle | connecting | connected |
    // disconnected | retrying, and whether the operator holds it.
    phase: 'idle',
    holding: false,
    // What Connect was pressed for; retries go to the same place.
    target: null,
    refreshSeconds: 0,   // the refresh interval the page shows and has asked for
  };

  const reconnector = window.VantrelReconnect.createReconnector({
    onTick: () => renderLink(),
    onRetry: () => linkEvent('retry-due'),
  });

  // ---- The page's other files ----------------------------------------------
  // Each is made from what it uses of this one and of those made before it.
  // The lists of lights register with light_lists.js and rename.js, which
  // know them only as that.

  const outputs = window.VantrelOutputsPanel.create({ request, errorText, showError, button });
  const strip = window.VantrelTallyStrip.create({ shownByState });
  const lists = window.VantrelLightLists.create({ request, errorText, button });
  const renamer = window.VantrelRename.create({
    request, errorText, button, keepFocus: lists.keepFocus, setNote: lists.setNote, announce: lists.announce,
  });
  const table = window.VantrelLightsTable.create({
    tell, button, shownByState, tallyOf: strip.codeOf, lists, renamer,
  });
  window.VantrelScan.create({ request, errorText, button, lists, renamer, table });
  const presets = window.VantrelPresets.create({
    request, call, failed, errorText, showError, isLinked, switcherTypes: SWITCHER_TYPES,
    fields: { type: el.type, ip: el.ip, flashMode: el.flashMode },
    table, lightSettings: { read: readLightSettings, show: showLightSettings, apply: applyLightSettings },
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

  // Like call, and shows a refusal in the error box too.
  async function tell(op, ...args) {
    const result = await call(op, ...args);
    if (failed(result)) showError(errorText(result));
    return result;
  }

  function failed(result) {
    return result && result.success === false;
  }

  function errorText(result) {
    return typeof result.error === 'string' && result.error ? result.error : 'Unknown error';
  }

  // ---- Writing to the page -------------------------------------------------

  // Text written, even the same again, is laid out anew.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // The small buttons of every list and panel on the page.
  function button(text, className, label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'button small ' + className;
    b.textContent = text;
    if (label) b.setAttribute('aria-label', label);
    return b;
  }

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
    if (!isLinked()) presets.linkEnded();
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
    el.password.disabled = linked;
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
    table.showStale(stale);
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
      } else if (action === 'state-target') {
        state.target = event.switcher ? { ...event.switcher } : null;
      } else if (action === 'render') setPhase(next.phase);
      else if (action === 'connect') startLink(before);
      else if (action === 'disconnect') endLink();
    }
  }

  // The password goes with each connect and nowhere else: no preset, no
  // state the application hands back.
  function showPasswordField() {
    el.passwordField.hidden = !WITH_PASSWORD.includes(el.type.value);
  }

  async function startLink(before) {
    const target = state.target;
    const options = WITH_PASSWORD.includes(target.type) ? { password: el.password.value } : {};
    const result = await call('connect', target.type, target.ip, options);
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

  // Brings the page's link in line with the application's when the two
  // disagree ("Already connected").
  async function syncStatus() {
    const status = await call('get_status');
    if (!status || failed(status)) {
      if (status) showError(errorText(status));
      return;
    }
    if (SWITCHER_TYPES.includes(status.switcher_type)) {
      el.type.value = status.switcher_type;
      showPasswordField();
    }
    linkEvent(status.connected === true ? 'status-connected' : 'status-not-connected');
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
  function setLinkKeepalive(enabled) {
    tell('set_link_keepalive', enabled);
  }

  // What a preset keeps of the light settings, in the application's words.
  function readLightSettings() {
    return { refresh_seconds: state.refreshSeconds, lights_off_on_link_end: el.lightsOff.checked };
  }

  function showLightSettings(settings) {
    showRefresh(settings.refreshSeconds);
    el.lightsOff.checked = settings.lightsOffOnLinkEnd;
  }

  // A preset's light settings: shown, then handed to the application.
  async function applyLightSettings(settings) {
    const previousRefresh = state.refreshSeconds;
    const previousOff = el.lightsOff.checked;
    showLightSettings(settings);
    await setRefresh(settings.refreshSeconds, previousRefresh);
    if (!(await setLightsOff(settings.lightsOffOnLinkEnd))) el.lightsOff.checked = previousOff;
  }

  // ---- Notifications from the application -----------------------------------

  // The page catching up with the application (showCoreState) takes the
  // same paths.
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
    table.lightStatus(ip, record);
  };

  // When a TSL destination or a tally client changes; may come often.
  window.onOutputStatus = function (record) {
    outputs.take(record);
  };

  // The switcher's names of its inputs (OBS's sources), when they change.
  window.onInputNames = function (names) {
    strip.showNames(names);
    table.showNames(strip.names());
    outputs.showNames(strip.names());
  };

  // Lights that followed their sources' names to new numbers: the list as
  // the application now holds it, and each move.
  window.onTallyLights = function (list, moves) {
    const page = window.VantrelLights.presetToPage({ tally_lights: list }, SWITCHER_TYPES);
    if (page.error) return;
    const isMove = (m) => m && typeof m === 'object' && Number.isInteger(m.from) && Number.isInteger(m.to);
    table.followed(page.lights, Array.isArray(moves) ? moves.filter(isMove) : []);
  };

  window.onTallyUpdate = function (tallyStr) {
    const first = !strip.seen();
    strip.take(typeof tallyStr === 'string' ? tallyStr : String(tallyStr));
    table.showColours();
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

  // An unknown type from a preset stays in the list only while chosen.
  el.type.addEventListener('change', () => {
    for (const option of el.type.querySelectorAll('option.extra-type')) {
      if (option.value !== el.type.value) option.remove();
    }
    showPasswordField();
  });

  // Ends the program: the Qt window closes with it, and a browser's page is
  // told it has ended.
  el.quit.addEventListener('click', async () => {
    el.quit.disabled = true;
    const result = await request('quit');
    if (result.success !== true) {
      el.quit.disabled = false;
      showError(errorText(result));
    }
  });

  // ---- Catching up with the application -------------------------------------

  // The application outlives the page (a browser tab is reloaded, or its
  // link to the application comes back), so the page shows what the
  // application holds rather than handing over its own set-up: the switcher,
  // the link, the lights and their health, the light settings, the outputs
  // and the last tally. At the window's start that is the defaults.
  // `first`: the page has just loaded, and its outputs panel starts.
  async function showCoreState(first) {
    const record = await call('get_state');
    if (record === null) return;
    const found = CoreState.read(record);
    if (found.error) {
      showError(found.error);
      return;
    }
    // Which Vantrel serves the page, for the operator's fault reports.
    $('about-version').textContent = typeof record.version === 'string' ? `Vantrel ${record.version}` : '';
    el.autoReconnect.checked = found.reconnect;
    // An idle application's last link does not replace an address the
    // operator has typed since.
    presets.showState(record, { keepTypedLink: found.link === 'idle' });
    linkEvent('state-found', { link: found.link, switcher: found.switcher, target: found.switcher !== null });
    for (const [ip, status] of found.lights) window.onLightStatus(ip, status);
    window.onInputNames(found.inputNames);
    if (found.tally !== null) window.onTallyUpdate(found.tally);
    if (found.outputs !== null) outputs.take(found.outputs);
    await outputs.apply(outputs.fromPreset(found.outputSettings).settings);
    if (first) await outputs.start();
  }

  let started = false;
  function onReady() {
    if (started || !window.vantrel) return;
    started = true;
    showCoreState(true);
  }

  renderLink();
  showPasswordField();
  window.addEventListener('vantrel-ready', onReady);
  window.addEventListener('vantrel-reconnected', () => {
    if (started) showCoreState(false);
  });
  if (window.vantrel) onReady();
})();
