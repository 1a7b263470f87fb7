// Joins the page to the application. Each bridge operation appears as
// window.vantrel.<operation>(...args) and returns a Promise of its result
// record; a 'vantrel-ready' event on window says the bridge can be used.
(function () {
  'use strict';
  const OPERATIONS = [
    'connect', 'disconnect', 'get_status', 'set_tally_lights', 'set_flash_mode',
    'discover_tally_lights', 'detect_tally_light', 'rename_tally_light',
    'save_preset', 'load_preset', 'resend_tally_lights', 'set_light_refresh', 'set_lights_off_on_link_end',
    'set_link_keepalive',
    'set_tsl_output', 'set_vmix_tally_server', 'get_outputs', 'get_local_addresses',
  ];
  if (typeof QWebChannel === 'undefined' || !window.qt || !window.qt.webChannelTransport) return;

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
    Object.defineProperty(window, 'vantrel', { value: Object.freeze(api) });
    window.dispatchEvent(new Event('vantrel-ready'));
  });
})();
