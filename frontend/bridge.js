// Joins the page to the application. Each bridge operation appears as
// window.vantrel.<operation>(...args) and returns a Promise of its result
// record; a 'vantrel-ready' event on window says the bridge can be used, and
// a 'vantrel-reconnected' event that it is back after it was away, when the
// page must ask again what the application holds.
//
// Inside the Qt window the bridge is Qt's web channel; served to a browser it
// is a WebSocket to the page's own host (socket_bridge.js). Only this file
// knows which: the rest of the page sees the same window.vantrel either way.
(function () {
  'use strict';
  const OPERATIONS = [
    'connect', 'disconnect', 'get_status', 'get_state', 'set_tally_lights', 'set_flash_mode',
    'discover_tally_lights', 'detect_tally_light', 'rename_tally_light',
    'save_preset', 'load_preset', 'export_preset', 'import_preset',
    'resend_tally_lights', 'set_light_refresh', 'set_lights_off_on_link_end',
    'set_link_keepalive',
    'set_tsl_output', 'set_vmix_tally_server', 'set_crew_pages', 'get_outputs', 'get_local_addresses',
    'quit',
  ];

  function ready(api) {
    Object.defineProperty(window, 'vantrel', { value: Object.freeze(api) });
    window.dispatchEvent(new Event('vantrel-ready'));
  }

  if (typeof QWebChannel !== 'undefined' && window.qt && window.qt.webChannelTransport) {
    new QWebChannel(window.qt.webChannelTransport, (channel) => {
      const native = channel.objects.bridge;
      const pending = new Map();
      let next = 1;
      native.finished.connect((id, text) => {
        const resolve = pending.get(id);
        if (!resolve) return;
        pending.delete(id);
        resolve(JSON.parse(text));
      });
      const api = {};
      for (const op of OPERATIONS) {
        api[op] = (...args) => new Promise((resolve) => {
          const id = next++;
          pending.set(id, resolve);
          native.call(id, op, JSON.stringify(args));
        });
      }
      ready(api);
    });
    return;
  }

  const S = window.VantrelSocketBridge;
  if (!S || typeof WebSocket === 'undefined') return;
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return;

  // A preset file bigger than this is no preset (the application takes 1 MiB)
  // and is refused before it is read: in base64 it would not fit one message
  // to the application (2 MiB), which is answered without its call's number,
  // so the call would never end.
  const MOST_PRESET_BYTES = 1.25 * 1024 * 1024;

  const notice = {
    box: document.getElementById('bridge-notice'),
    text: document.getElementById('bridge-notice-text'),
    useHere: document.getElementById('bridge-use-here'),
  };
  const main = document.querySelector('main');

  // What the operator is told while the socket is not up. The page stays
  // usable while it reconnects (its calls fail plainly meanwhile); once
  // another page has it, or the program has ended, it is only shown.
  const NOTICES = {
    reconnecting: { text: 'Reconnecting to Vantrel\u2026', kind: 'quiet', inert: false },
    connecting: { text: 'Reconnecting to Vantrel\u2026', kind: 'quiet', inert: false },
    elsewhere: { text: 'Vantrel is open in another tab or window.', kind: 'plain', inert: true, useHere: true },
    ended: { text: 'Vantrel has ended.', kind: 'plain', inert: true },
  };

  let everOpen = false;

  function showNotice(state) {
    const shown = everOpen || state !== 'connecting' ? NOTICES[state] : undefined;
    document.body.dataset.bridge = state;
    if (main) main.inert = Boolean(shown && shown.inert);
    if (!notice.box) return;
    notice.box.hidden = !shown;
    if (!shown) return;
    notice.text.textContent = shown.text;
    notice.box.dataset.kind = shown.kind;
    notice.useHere.hidden = !shown.useHere;
    if (shown.useHere) notice.useHere.focus();
  }

  const session = S.createSession({
    operations: OPERATIONS,
    open: () => new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/bridge'),
    notify: (name, args) => {
      const handler = window[name];
      if (typeof handler === 'function') handler(...args);
    },
    onState: showNotice,
    onOpen: (first) => {
      everOpen = true;
      showNotice('open');
      if (first) ready(api);
      else window.dispatchEvent(new Event('vantrel-reconnected'));
    },
  });

  // Presets: the browser's own download and file picker take the place of
  // the window's file dialogs; the application makes and reads the bytes.
  const api = { ...session.api };

  api.save_preset = async (...args) => {
    const result = await session.api.export_preset(...args);
    if (!result || result.success !== true) return result;
    const bytes = typeof result.content_base64 === 'string' ? S.fromBase64(result.content_base64) : null;
    if (bytes === null) return { success: false, error: 'The preset from Vantrel could not be read' };
    const name = typeof result.file_name === 'string' && result.file_name !== '' ? result.file_name : 'preset.txt';
    const url = URL.createObjectURL(new Blob([bytes], { type: 'text/plain' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // The download has its own hold on the bytes once it has started.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return { success: true };
  };

  // The file the operator picks, or null when the picker is closed without one.
  function pickFile() {
    return new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.accept = '.txt';
      input.hidden = true;
      const done = (file) => {
        input.remove();
        resolve(file);
      };
      input.addEventListener('change', () => done(input.files && input.files.length > 0 ? input.files[0] : null));
      input.addEventListener('cancel', () => done(null));
      document.body.append(input);
      input.click();
    });
  }

  api.load_preset = async () => {
    const file = await pickFile();
    if (file === null) return { success: false, error: 'Cancelled' };
    if (file.size > MOST_PRESET_BYTES) return { success: false, error: file.name + ': too large to be a preset' };
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (e) {
      return { success: false, error: file.name + ': ' + (e && e.message ? e.message : 'could not be read') };
    }
    return session.api.import_preset(file.name, S.toBase64(bytes));
  };

  if (notice.useHere) notice.useHere.addEventListener('click', () => session.useHere());
  // Once every script of the page has run: a socket opened sooner can be up
  // while the page's handlers are still loading, and its notifications lost.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => session.start());
  else session.start();
})();
