// What the application holds (get_state), read for the page, which shows it
// on load and whenever it has been away: a reloaded page must show the
// operator's set-up, not hand its own defaults over it. No DOM here, so it
// can be run under Node; the record is read as untrusted data.
(function (root) {
  'use strict';

  const LINK_STATES = ['idle', 'connecting', 'connected', 'ended'];

  const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // The outputs' settings in a preset's words ({tsl, vmix_tally_server}), so
  // the panel takes them as it takes a preset's. The application's own copy
  // of them (output_settings) when it gives one; else read off its report,
  // which names each destination, and the server's port and address only
  // while it listens (0 and '' otherwise, which the panel reads as its
  // defaults, as it does the offset and labels the report lacks).
  function outputSettings(state) {
    if (isRecord(state.output_settings)) return state.output_settings;
    const report = isRecord(state.outputs) ? state.outputs : {};
    const destinations = Array.isArray(report.tsl)
      ? report.tsl.filter(isRecord).map((d) => ({ host: d.host, port: d.port, version: d.version, transport: d.transport }))
      : [];
    const server = isRecord(report.vmix_tally_server) ? report.vmix_tally_server : {};
    return {
      tsl: { destinations },
      vmix_tally_server: { enabled: server.enabled === true, port: server.port, bind_address: server.bind_address },
    };
  }

  // The get_state record as {link, switcher, reconnect, lights, tally,
  // inputNames, outputs, outputSettings}, or {error}. `inputNames` is the
  // switcher's names of its inputs (OBS's), as untrusted as the rest. `switcher` is the last link's
  // {type, ip}, null before any; `lights` the last status of each light as
  // [ip, record] pairs; `outputs` the outputs' report (onOutputStatus's
  // record), null when none. The set-up itself (lights, flash mode, light
  // settings) is read as a preset's is, from the same record.
  function read(state) {
    if (!isRecord(state)) return { error: 'Unexpected reply to get_state' };
    if (state.success !== true) {
      return { error: typeof state.error === 'string' && state.error ? state.error : 'Unknown error' };
    }
    const type = typeof state.switcher_type === 'string' ? state.switcher_type : '';
    const ip = typeof state.ip === 'string' ? state.ip.trim() : '';
    const lights = isRecord(state.lights)
      ? Object.entries(state.lights).filter(([, record]) => isRecord(record))
      : [];
    return {
      link: LINK_STATES.includes(state.link) ? state.link : 'idle',
      switcher: ip === '' ? null : { type, ip },
      reconnect: state.reconnect === true,
      lights,
      tally: typeof state.tally === 'string' ? state.tally : null,
      inputNames: Array.isArray(state.input_names) ? state.input_names : [],
      outputs: isRecord(state.outputs) ? state.outputs : null,
      outputSettings: outputSettings(state),
    };
  }

  const api = Object.freeze({ LINK_STATES, read, outputSettings });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelCoreState = api;
})(typeof window !== 'undefined' ? window : globalThis);
