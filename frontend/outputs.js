// The Outputs panel's rules: the TSL UMD destinations, address offset and
// labels as the operator types them and as presets hold them, the vMix
// tally server's switch, port and address, the crew pages' (with their
// access code), and what the application's output records
// (onOutputStatus, get_outputs) come to on the panel. No DOM here, so the
// rules can be run under Node; records and preset files are untrusted data.
(function (root) {
  'use strict';

  const H = typeof module === 'object' && module.exports ? require('./health.js') : root.VantrelHealth;

  const VERSIONS = ['5.0', '3.1'];
  const TRANSPORTS = ['udp', 'tcp'];
  // Beyond these offsets no input of a switcher reaches a display; the
  // application refuses them.
  const MAX_OFFSET = 65534;
  // Labels are typed for the inputs the tally strip shows; before the
  // switcher has reported any, for the first few, so they can be set up
  // ahead of the show.
  const FIRST_LABEL_ROWS = 8;
  const MAX_LABEL_ROWS = 1000;  // the strip's own limit
  const MAX_LABELS = 1000;      // the most the application takes
  // The most clients a record's list is read for; the server takes 32.
  const MAX_CLIENTS = 64;
  const MAX_TEXT = 400;

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
  const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // A whole number from low to high, typed (surrounding blanks allowed) or
  // given as a number; anything else is null.
  function wholeNumber(value, low, high) {
    let n;
    if (typeof value === 'number') {
      n = value;
    } else if (typeof value === 'string' && /^\s*-?[0-9]{1,9}\s*$/.test(value)) {
      n = Number(value);
    } else {
      return null;
    }
    return Number.isInteger(n) && n >= low && n <= high ? n : null;
  }

  const readPort = (value) => wholeNumber(value, 1, 65535);

  // The tally server listens on every address of the computer, or on one.
  const ALL_ADDRESSES = '0.0.0.0';
  // A numeric IPv4 address as the application takes it, or null.
  function readAddress(value) {
    if (typeof value !== 'string' || !/^\d{1,3}(\.\d{1,3}){3}$/.test(value)) return null;
    return value.split('.').every((part) => Number(part) <= 255) ? value : null;
  }

  // The choices of where the server listens: every address, then each of
  // `local` (the computer's own, as the application lists them), and
  // `chosen` when it is none of them (a preset from another computer).
  function addressChoices(local, chosen) {
    const choices = [{ value: ALL_ADDRESSES, text: 'All addresses' }];
    for (const a of Array.isArray(local) ? local : []) {
      const address = readAddress(a);
      if (address === null || choices.some((c) => c.value === address)) continue;
      choices.push({ value: address, text: address.startsWith('127.') ? address + ' (this computer only)' : address });
    }
    if (readAddress(chosen) !== null && !choices.some((c) => c.value === chosen)) {
      choices.push({ value: chosen, text: chosen + ' (not on this computer)' });
    }
    return choices;
  }
  const readOffset = (value) => wholeNumber(value, -MAX_OFFSET, MAX_OFFSET);

  // The crew pages' access code: letters and digits, so it stands in an
  // address as it is; '' for none. Blanks around it are dropped; anything
  // else is null.
  const MAX_CODE = 64;
  function readCrewCode(value) {
    if (typeof value !== 'string') return null;
    const code = value.trim();
    return code.length <= MAX_CODE && /^[A-Za-z0-9]*$/.test(code) ? code : null;
  }
  // A port typed for the crew pages; blank is the default (null).
  function readCrewPort(value) {
    if (value === null || value === undefined || (typeof value === 'string' && value.trim() === '')) return { port: null };
    const port = readPort(value);
    return port === null ? { error: 'The port must be a whole number from 1 to 65535, or blank for the default.' } : { port };
  }

  const transportName = (transport) => (transport === 'tcp' ? 'TCP' : 'UDP');

  // Two destinations that would send to the same receiver's socket.
  function sameReceiver(a, b) {
    return a.host.toLowerCase() === b.host.toLowerCase() && a.port === b.port && a.transport === b.transport;
  }

  // A destination as the form gives it ({host, port, version, transport},
  // port as typed), checked against those in `list`. Returns {destination}
  // or {error, field}. Version 3.1 goes over UDP whatever the form says.
  function readDestination(fields, list) {
    const host = typeof fields.host === 'string' ? fields.host.trim() : '';
    if (host === '') return { error: 'Enter the receiver\u2019s address.', field: 'host' };
    if (/\s/.test(host)) return { error: 'An address cannot contain spaces.', field: 'host' };
    if (host.includes(':')) return { error: 'Enter the port in its own field.', field: 'host' };
    if (host.includes(',')) return { error: 'An address cannot contain a comma.', field: 'host' };
    const port = readPort(fields.port);
    if (port === null) return { error: 'The port must be a whole number from 1 to 65535.', field: 'port' };
    if (!VERSIONS.includes(fields.version)) return { error: 'Choose version 5.0 or 3.1.', field: 'version' };
    const transport = fields.version === '3.1' ? 'udp' : fields.transport;
    if (!TRANSPORTS.includes(transport)) return { error: 'Choose UDP or TCP.', field: 'transport' };
    const destination = { host, port, version: fields.version, transport };
    if (list.some((d) => sameReceiver(d, destination))) {
      return { error: host + ':' + port + ' over ' + transportName(transport) + ' is already in the list.', field: 'host' };
    }
    return { destination };
  }

  // The TSL settings as the page keeps them: {destinations, offset, labels}
  // with labels a Map of input number to text.
  function defaultTsl() {
    return { destinations: [], offset: 0, labels: new Map() };
  }

  function copyTsl(tsl) {
    return { destinations: tsl.destinations.map((d) => ({ ...d })), offset: tsl.offset, labels: new Map(tsl.labels) };
  }

  // The TSL settings in the application's words (set_tsl_output and presets).
  function tslForBridge(tsl) {
    const labels = {};
    for (const [n, label] of tsl.labels) labels[String(n)] = label;
    return {
      destinations: tsl.destinations.map((d) => ({ host: d.host, port: d.port, version: d.version, transport: d.transport })),
      address_offset: tsl.offset,
      labels,
    };
  }

  // A label as typed: blank means none, and the display shows "Input N".
  const readLabel = (text) => (typeof text === 'string' ? text.trim() : '');

  // The settings with input n labelled `text` (none when blank).
  function withLabel(tsl, n, text) {
    const next = copyTsl(tsl);
    const label = readLabel(text);
    if (label === '') next.labels.delete(n);
    else next.labels.set(n, label);
    return next;
  }

  // How many inputs the label table offers: those the strip shows (the
  // first few before any), and always every labelled input it can show.
  function labelRows(stripInputs, labels) {
    let rows = stripInputs > 0 ? stripInputs : FIRST_LABEL_ROWS;
    for (const n of labels.keys()) if (n <= MAX_LABEL_ROWS && n > rows) rows = n;
    return Math.min(rows, MAX_LABEL_ROWS);
  }

  // A preset's outputs (load_preset's data.outputs) as page settings. What
  // the application could not take is left out and named in `skipped`;
  // absent parts are the defaults: no destinations, offset 0, no labels,
  // the server off on `defaultPort`.
  function presetOutputs(raw, defaultPort) {
    const tsl = defaultTsl();
    const skipped = [];
    const data = isRecord(raw) ? raw : {};
    const rawTsl = isRecord(data.tsl) ? data.tsl : {};
    if (Array.isArray(rawTsl.destinations)) {
      for (const entry of rawTsl.destinations) {
        const d = isRecord(entry) ? entry : {};
        const fields = { host: d.host, port: d.port, version: d.version, transport: d.transport };
        const read = readDestination(fields, tsl.destinations);
        // A 3.1 destination over TCP is no destination, not one to move to UDP.
        if (read.error || (d.version === '3.1' && d.transport !== 'udp')) {
          skipped.push(typeof d.host === 'string' ? H.cut(d.host, 60) + ':' + String(d.port) : '?');
        } else {
          tsl.destinations.push(read.destination);
        }
      }
    }
    tsl.offset = readOffset(rawTsl.address_offset) ?? 0;
    if (isRecord(rawTsl.labels)) {
      for (const [key, value] of Object.entries(rawTsl.labels)) {
        if (tsl.labels.size >= MAX_LABELS) break;
        const n = /^[1-9][0-9]{0,8}$/.test(key) ? Number(key) : null;
        const label = readLabel(value);
        if (n !== null && label !== '') tsl.labels.set(n, label);
      }
    }
    const rawServer = isRecord(data.vmix_tally_server) ? data.vmix_tally_server : {};
    const server = {
      enabled: rawServer.enabled === true,
      port: readPort(rawServer.port) ?? defaultPort,
      address: readAddress(rawServer.bind_address) ?? ALL_ADDRESSES,
    };
    // A preset names the crew pages only when they were on, and never
    // their code: the code the page has stays (code undefined).
    let crew = null;
    if (isRecord(data.crew_pages)) {
      const raw = data.crew_pages;
      crew = {
        enabled: raw.enabled === true,
        port: readPort(raw.port),
        address: readAddress(raw.bind_address) ?? ALL_ADDRESSES,
        code: readCrewCode(raw.access_code) ?? undefined,
      };
    }
    return { tsl, server, crew, skipped };
  }

  // The crew pages' settings in the application's words.
  function crewForBridge(crew) {
    return {
      enabled: crew.enabled === true,
      port: crew.port ?? 0,
      bind_address: readAddress(crew.address) ?? ALL_ADDRESSES,
      access_code: readCrewCode(crew.code) ?? '',
    };
  }

  // The vMix tally server's settings in the application's words.
  function serverForBridge(server) {
    const config = { enabled: server.enabled === true };
    if (server.port !== null) config.port = server.port;
    config.bind_address = readAddress(server.address) ?? ALL_ADDRESSES;
    return config;
  }

  // ---- Records from the application --------------------------------------

  const text = (value) => (typeof value === 'string' ? H.cut(value, MAX_TEXT) : '');
  const time = (value) => (typeof value === 'number' && H.clockTime(value) !== '' ? value : null);

  // Which page destination a status is about: the application echoes the
  // destination as it was given.
  const destinationKey = (d) => JSON.stringify([d.host, d.port, d.version, d.transport]);

  function readDestinationStatus(entry) {
    if (!isRecord(entry) || typeof entry.host !== 'string' || readPort(entry.port) === null) return null;
    return {
      key: destinationKey(entry),
      state: ['sending', 'connecting', 'connected', 'error'].includes(entry.state) ? entry.state : null,
      error: text(entry.error),
      lastSent: time(entry.last_sent),
    };
  }

  function readServer(raw) {
    // Before the server has said anything the application may send an
    // empty record: that is no news.
    if (!isRecord(raw) || typeof raw.enabled !== 'boolean') return null;
    const list = Array.isArray(raw.clients) ? raw.clients : [];
    const clients = [];
    for (const c of list.slice(0, MAX_CLIENTS)) {
      if (!isRecord(c)) continue;
      clients.push({ address: text(c.address), subscribed: c.subscribed === true, since: time(c.since) });
    }
    return {
      enabled: raw.enabled,
      listening: raw.listening === true,
      port: readPort(raw.port),
      address: readAddress(raw.bind_address),
      defaultPort: readPort(raw.default_port),
      error: text(raw.error),
      clients,
      moreClients: Math.max(0, list.length - MAX_CLIENTS),
    };
  }

  // The most addresses a record's list is read for, and the largest QR
  // image taken: a computer has a few, and a QR code of an address is a few
  // kilobytes.
  const MAX_CREW_ADDRESSES = 16;
  const MAX_QR_BYTES = 100000;

  function readCrew(raw) {
    if (!isRecord(raw) || typeof raw.enabled !== 'boolean') return null;
    const addresses = [];
    for (const a of (Array.isArray(raw.addresses) ? raw.addresses : []).slice(0, MAX_CREW_ADDRESSES)) {
      if (!isRecord(a) || typeof a.url !== 'string' || !/^http:\/\/[^\s]+$/.test(a.url)) continue;
      const qr = typeof a.qr_svg === 'string' && a.qr_svg.startsWith('<svg') && a.qr_svg.length <= MAX_QR_BYTES
        ? a.qr_svg : null;
      addresses.push({ address: text(a.address), url: text(a.url), qr });
    }
    return {
      enabled: raw.enabled,
      listening: raw.listening === true,
      port: readPort(raw.port),
      address: readAddress(raw.bind_address),
      code: readCrewCode(raw.access_code) ?? '',
      defaultPort: readPort(raw.default_port),
      error: text(raw.error),
      pages: wholeNumber(raw.pages, 0, 1e9) ?? 0,
      addresses,
    };
  }

  // An output record (onOutputStatus, get_outputs) as {tsl, server}: tsl a
  // Map of destination key to status, or null; server null when the record
  // says nothing usable about it.
  function readOutputs(record) {
    if (!isRecord(record)) return { tsl: null, server: null };
    let tsl = null;
    if (Array.isArray(record.tsl)) {
      tsl = new Map();
      for (const entry of record.tsl.slice(0, MAX_LABELS)) {
        const status = readDestinationStatus(entry);
        if (status) tsl.set(status.key, status);
      }
    }
    return { tsl, server: readServer(record.vmix_tally_server), crew: readCrew(record.crew_pages) };
  }

  const STATE_WORD = { sending: 'Sending', connecting: 'Connecting\u2026', connected: 'Connected', error: 'Error: ' };

  // What a destination's row shows: `word` and `detail` on its state line,
  // `title` as tooltip. kind: none | ok | busy | failing.
  function destinationView(status) {
    if (!status || status.state === null) {
      return { kind: 'none', word: H.NONE, detail: '', title: 'No report from this destination yet' };
    }
    const at = H.clockTime(status.lastSent);
    const sent = at ? 'last sent ' + at : 'nothing sent yet';
    if (status.state === 'error') {
      const reason = status.error === '' ? 'no reason given' : status.error;
      const short = H.cut(reason, H.MAX_REASON);
      return { kind: 'failing', word: STATE_WORD.error, detail: short, title: reason + '\n' + sent };
    }
    const kind = status.state === 'connecting' ? 'busy' : 'ok';
    return { kind, word: STATE_WORD[status.state], detail: ', ' + sent, title: STATE_WORD[status.state] + ', ' + sent };
  }

  // The server's state line. kind: none | ok | busy | failing.
  function serverView(server) {
    if (!server) return { kind: 'none', text: H.NONE };
    if (server.error !== '') return { kind: 'failing', text: 'Not listening: ' + server.error };
    if (server.listening) {
      const where = server.address === null || server.address === ALL_ADDRESSES ? '' : ' of ' + server.address;
      return { kind: 'ok', text: 'Listening on port ' + (server.port === null ? '?' : server.port) + where };
    }
    if (server.enabled) return { kind: 'busy', text: 'Starting\u2026' };
    return { kind: 'none', text: 'Off' };
  }

  // The crew pages' state line. kind: none | ok | busy | failing.
  function crewView(crew) {
    if (!crew) return { kind: 'none', text: H.NONE };
    if (crew.error !== '') return { kind: 'failing', text: 'Not listening: ' + crew.error };
    if (crew.listening) {
      const where = crew.address === null || crew.address === ALL_ADDRESSES ? '' : ' of ' + crew.address;
      return {
        kind: 'ok',
        text: 'Listening on port ' + (crew.port === null ? '?' : crew.port) + where + ', '
          + plural(crew.pages, 'page', 'pages') + ' open',
      };
    }
    if (crew.enabled) return { kind: 'busy', text: 'Starting\u2026' };
    return { kind: 'none', text: 'Off' };
  }

  function clientView(client) {
    const at = H.clockTime(client.since);
    return {
      address: client.address === '' ? H.NONE : client.address,
      subscribed: client.subscribed ? 'Subscribed' : 'Not subscribed',
      since: at === '' ? H.NONE : at,
    };
  }

  // One line for the closed panel: what the outputs are doing.
  function summaryText(destinations, statuses, server, crew) {
    const parts = [];
    if (destinations.length > 0) {
      const failing = destinations.filter((d) => statuses.get(destinationKey(d))?.state === 'error').length;
      parts.push('TSL to ' + plural(destinations.length, 'destination', 'destinations')
        + (failing > 0 ? ', ' + failing + ' failing' : ''));
    }
    if (server && server.error !== '') {
      parts.push('vMix tally server not listening');
    } else if (server && server.listening) {
      parts.push('vMix tally server on port ' + server.port + ', '
        + plural(server.clients.length + server.moreClients, 'client', 'clients'));
    }
    if (crew && crew.error !== '') {
      parts.push('crew pages not listening');
    } else if (crew && crew.listening) {
      parts.push('crew pages on port ' + crew.port + ', ' + plural(crew.pages, 'page', 'pages') + ' open');
    }
    return parts.length === 0 ? 'Off' : parts.join(' \u00b7 ');
  }

  const api = Object.freeze({
    VERSIONS, TRANSPORTS, MAX_OFFSET, FIRST_LABEL_ROWS, MAX_LABEL_ROWS, MAX_CLIENTS, ALL_ADDRESSES,
    readPort, readAddress, addressChoices, readOffset, readDestination, defaultTsl, copyTsl, tslForBridge, readLabel, withLabel, labelRows,
    presetOutputs, serverForBridge, destinationKey, readOutputs, destinationView, serverView, clientView, summaryText,
    MAX_CODE, readCrewCode, readCrewPort, crewForBridge, crewView,
  });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelOutputs = api;
})(typeof window !== 'undefined' ? window : globalThis);
