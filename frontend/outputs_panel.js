// The Outputs panel: the TSL UMD output, the vMix tally server and the
// crew's tally pages as the operator sets them up, and what the application says they are doing. The
// rules are in outputs.js; this carries them out on the page. Made by
// app.js, which hands it what the page shares (see create).
(function (root) {
  'use strict';

  // How often the open panel asks for the outputs' state: a destination's
  // last sent time moves with every send, and no notification says so.
  const POLL_MS = 2000;

  // page: {request, errorText, showError, button}, shared with the page.
  function create(page) {
    const O = root.VantrelOutputs;
    const { request, errorText, showError, button } = page;
    const $ = (id) => document.getElementById(id);
    const el = {
      panel: $('outputs'),
      summary: $('outputs-state'),
      tslForm: $('tsl-form'),
      host: $('tsl-host'),
      port: $('tsl-port'),
      version: $('tsl-version'),
      transport: $('tsl-transport'),
      tslMessage: $('tsl-message'),
      tslBody: $('tsl-body'),
      tslEmpty: $('tsl-empty'),
      offset: $('tsl-offset'),
      labelsBody: $('tsl-labels-body'),
      labelsMore: $('tsl-labels-more'),
      serverEnabled: $('vmix-server-enabled'),
      serverPort: $('vmix-server-port'),
      serverAddress: $('vmix-server-address'),
      serverState: $('vmix-server-state'),
      serverMessage: $('vmix-server-message'),
      clientsBody: $('vmix-clients-body'),
      clientsEmpty: $('vmix-clients-empty'),
      crewEnabled: $('crew-enabled'),
      crewPort: $('crew-port'),
      crewAddress: $('crew-address'),
      crewCode: $('crew-code'),
      crewState: $('crew-state'),
      crewMessage: $('crew-message'),
      crewLinks: $('crew-links'),
    };

    let tsl = O.defaultTsl();          // what the panel shows and asks for
    let tslAccepted = O.defaultTsl();  // what the application last took
    let statuses = new Map();          // destination key -> its last status
    let stripInputs = 0;
    let inputNames = [];               // the switcher's names of its inputs: the labels' defaults
    const server = { enabled: false, port: null, address: O.ALL_ADDRESSES };  // the switch, port and address
    let localAddresses = [];           // the computer's own, as last listed
    let serverStatus = null;           // the server as last reported
    let defaultPort = null;
    // While the page's own server call is under way, reports leave the
    // switch alone: one written before the call could turn it back.
    let serverCalls = 0;
    // The crew pages: port null is the default.
    const crew = { enabled: false, port: null, address: O.ALL_ADDRESSES, code: '' };
    let crewStatus = null;
    let crewCalls = 0;
    let crewLinksShown = '';
    let started = false;               // the page has handed over its settings
    let poll = null;

    const setText = (node, value) => {
      if (node.textContent !== value) node.textContent = value;
    };

    // ---- TSL: sending ------------------------------------------------------

    let tslLast = Promise.resolve('');
    let tslNext = null;

    // Sends the settings the panel shows once any send under way has been
    // answered; those asked for meanwhile go as one. A refusal puts the
    // panel back to what the application last took. Resolves to the
    // refusal's text, or '' when taken.
    function sendTsl() {
      if (tslNext) return tslNext;
      const next = tslLast.then(async () => {
        tslNext = null;
        const wanted = O.copyTsl(tsl);
        const result = await request('set_tsl_output', O.tslForBridge(wanted));
        if (result.success === true) {
          tslAccepted = wanted;
          return '';
        }
        tsl = O.copyTsl(tslAccepted);
        renderTsl(true);
        return errorText(result);
      });
      tslNext = next;
      tslLast = next;
      return next;
    }

    function sendTslFromPanel() {
      sendTsl().then((error) => setText(el.tslMessage, error));
    }

    // ---- TSL: rendering ----------------------------------------------------

    function renderDestinations() {
      const rows = tsl.destinations.map((d, index) => {
        const tr = document.createElement('tr');
        tr.dataset.index = String(index);
        tr.dataset.key = O.destinationKey(d);
        const where = document.createElement('td');
        where.className = 'col-dest';
        const address = document.createElement('span');
        address.className = 'light-ip';
        address.textContent = d.host + ':' + d.port;
        where.append(address);
        const protocol = document.createElement('td');
        protocol.className = 'col-protocol';
        protocol.textContent = 'v' + d.version + ' ' + d.transport.toUpperCase();
        const stateCell = document.createElement('td');
        stateCell.className = 'col-output-state';
        const box = document.createElement('span');
        box.className = 'output-state';
        const word = document.createElement('span');
        word.className = 'output-word';
        const detail = document.createElement('span');
        detail.className = 'output-detail';
        box.append(word, detail);
        stateCell.append(box);
        const actions = document.createElement('td');
        actions.className = 'col-actions';
        actions.append(button('Remove', 'danger remove-destination', 'Remove TSL destination ' + d.host + ':' + d.port));
        tr.append(where, protocol, stateCell, actions);
        return tr;
      });
      el.tslBody.replaceChildren(...rows);
      el.tslEmpty.hidden = rows.length > 0;
      renderStatuses();
    }

    // Reports may come often: only what differs is written.
    function renderStatuses() {
      for (const row of el.tslBody.rows) {
        const view = O.destinationView(statuses.get(row.dataset.key));
        const box = row.querySelector('.output-state');
        if (box.dataset.kind !== view.kind) box.dataset.kind = view.kind;
        if (box.title !== view.title) box.title = view.title;
        setText(box.firstElementChild, view.word);
        setText(box.lastElementChild, view.detail);
      }
      renderSummary();
    }

    function labelRow(n) {
      const tr = document.createElement('tr');
      const head = document.createElement('th');
      head.scope = 'row';
      head.textContent = String(n);
      const cell = document.createElement('td');
      const input = document.createElement('input');
      input.type = 'text';
      input.className = 'tsl-label';
      input.dataset.input = String(n);
      input.spellcheck = false;
      input.placeholder = root.VantrelLights.inputName(inputNames, n) || 'Input ' + n;
      input.setAttribute('aria-label', 'Label for input ' + n);
      cell.append(input);
      tr.append(head, cell);
      return tr;
    }

    // `force`: put back even the field being typed in (after a refusal).
    function renderLabels(force) {
      const count = O.labelRows(stripInputs, tsl.labels);
      const body = el.labelsBody;
      while (body.rows.length > count) body.lastElementChild.remove();
      const fragment = document.createDocumentFragment();
      for (let n = body.rows.length + 1; n <= count; n += 1) fragment.append(labelRow(n));
      body.append(fragment);
      for (const input of body.querySelectorAll('input.tsl-label')) {
        const label = tsl.labels.get(Number(input.dataset.input)) || '';
        if (input.value !== label && (force || document.activeElement !== input)) input.value = label;
      }
      let hidden = 0;
      for (const n of tsl.labels.keys()) if (n > count) hidden += 1;
      el.labelsMore.textContent = hidden === 0 ? ''
        : hidden + (hidden === 1 ? ' label' : ' labels') + ' for inputs not listed here ' + (hidden === 1 ? 'is' : 'are') + ' kept.';
      el.labelsMore.hidden = hidden === 0;
    }

    function renderOffset(force) {
      const shown = O.readOffset(el.offset.value);
      if (shown !== tsl.offset && (force || document.activeElement !== el.offset)) el.offset.value = String(tsl.offset);
    }

    function renderTsl(force) {
      renderDestinations();
      renderOffset(force);
      renderLabels(force);
    }

    // ---- vMix tally server -------------------------------------------------

    function renderServerSettings() {
      el.serverEnabled.checked = server.enabled;
      const port = server.port === null ? '' : String(server.port);
      if (el.serverPort.value !== port && document.activeElement !== el.serverPort) el.serverPort.value = port;
      const choices = O.addressChoices(localAddresses, server.address);
      const shown = [...el.serverAddress.options].map((o) => o.value + '\n' + o.textContent).join('\n');
      if (shown !== choices.map((c) => c.value + '\n' + c.text).join('\n')) {
        el.serverAddress.replaceChildren(...choices.map((c) => new Option(c.text, c.value)));
      }
      el.serverAddress.value = server.address;
      const busy = serverCalls > 0 || !started;
      el.serverEnabled.disabled = busy;
      el.serverPort.disabled = busy;
      el.serverAddress.disabled = busy;
    }

    // The computer's addresses may change while Vantrel runs (a network
    // plugged in), so they are asked for whenever the panel opens.
    async function listAddresses() {
      const result = await request('get_local_addresses');
      if (result.success !== true || !Array.isArray(result.addresses)) return;
      localAddresses = result.addresses;
      renderServerSettings();
      renderCrewSettings();
    }

    function clientRow() {
      const tr = document.createElement('tr');
      for (const name of ['col-client', 'col-subscribed', 'col-since']) {
        const td = document.createElement('td');
        td.className = name;
        tr.append(td);
      }
      return tr;
    }

    function renderServerStatus() {
      const view = O.serverView(serverStatus);
      setText(el.serverState, view.text);
      if (el.serverState.dataset.kind !== view.kind) el.serverState.dataset.kind = view.kind;
      const clients = serverStatus ? serverStatus.clients : [];
      const body = el.clientsBody;
      while (body.rows.length > clients.length) body.lastElementChild.remove();
      while (body.rows.length < clients.length) body.append(clientRow());
      clients.forEach((client, i) => {
        const view = O.clientView(client);
        const [address, subscribed, since] = body.rows[i].cells;
        setText(address, view.address);
        setText(subscribed, view.subscribed);
        setText(since, view.since);
      });
      el.clientsEmpty.hidden = clients.length > 0;
      renderSummary();
    }

    // The switch and port as the application has them, after a report.
    function followServer(reported) {
      server.enabled = reported.enabled;
      if (reported.listening && reported.port !== null) server.port = reported.port;
      if (reported.listening && reported.address !== null) server.address = reported.address;
      renderServerSettings();
    }

    // Asks for the server as `wanted` ({enabled, port, address}). A refusal
    // puts the port and address back to those of `previous` and the switch
    // to what the application then says (a failed start leaves the server
    // off). Resolves to the refusal's text, or '' when taken.
    async function sendServer(wanted, previous) {
      serverCalls += 1;
      server.enabled = wanted.enabled;
      server.port = wanted.port;
      server.address = wanted.address;
      renderServerSettings();
      const result = await request('set_vmix_tally_server', O.serverForBridge(wanted));
      let error = '';
      if (result.success !== true) {
        error = errorText(result);
        server.port = previous.port;
        server.address = previous.address;
        const now = O.readOutputs(await request('get_outputs')).server;
        server.enabled = false;
        if (now) {
          serverStatus = now;
          renderServerStatus();
          server.enabled = now.enabled;
          if (now.listening && now.port !== null) server.port = now.port;
        }
      }
      serverCalls -= 1;
      renderServerSettings();
      return error;
    }

    function sendServerFromPanel(wanted) {
      setText(el.serverMessage, '');
      sendServer(wanted, { ...server }).then((error) => setText(el.serverMessage, error));
    }

    // ---- Crew tally pages ----------------------------------------------------

    function renderCrewSettings() {
      el.crewEnabled.checked = crew.enabled;
      const port = crew.port === null ? '' : String(crew.port);
      if (el.crewPort.value !== port && document.activeElement !== el.crewPort) el.crewPort.value = port;
      if (el.crewCode.value !== crew.code && document.activeElement !== el.crewCode) el.crewCode.value = crew.code;
      const choices = O.addressChoices(localAddresses, crew.address);
      const shown = [...el.crewAddress.options].map((o) => o.value + '\n' + o.textContent).join('\n');
      if (shown !== choices.map((c) => c.value + '\n' + c.text).join('\n')) {
        el.crewAddress.replaceChildren(...choices.map((c) => new Option(c.text, c.value)));
      }
      el.crewAddress.value = crew.address;
      const busy = crewCalls > 0 || !started;
      for (const field of [el.crewEnabled, el.crewPort, el.crewAddress, el.crewCode]) field.disabled = busy;
    }

    // Each address a phone can open, with its QR code, redrawn only when
    // they change: the record comes with every page that connects.
    function renderCrewLinks() {
      const addresses = crewStatus && crewStatus.listening ? crewStatus.addresses : [];
      const key = addresses.map((a) => a.url + (a.qr === null ? '' : '+')).join('\n');
      if (key === crewLinksShown) return;
      crewLinksShown = key;
      el.crewLinks.replaceChildren(...addresses.map((a) => {
        const li = document.createElement('li');
        const url = document.createElement('code');
        url.className = 'crew-url';
        url.textContent = a.url;
        li.append(url);
        if (a.qr !== null) {
          const img = document.createElement('img');
          img.className = 'crew-qr';
          img.alt = 'QR code of ' + a.url;
          img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(a.qr);
          li.append(img);
        }
        return li;
      }));
    }

    function renderCrewStatus() {
      const view = O.crewView(crewStatus);
      setText(el.crewState, view.text);
      if (el.crewState.dataset.kind !== view.kind) el.crewState.dataset.kind = view.kind;
      renderCrewLinks();
      renderSummary();
    }

    // Asks for the crew pages as `wanted`; a refusal puts the fields back
    // to `previous` and the switch to what the application then says.
    // Resolves to the refusal's text, or '' when taken.
    async function sendCrew(wanted, previous) {
      crewCalls += 1;
      Object.assign(crew, wanted);
      renderCrewSettings();
      const result = await request('set_crew_pages', O.crewForBridge(wanted));
      let error = '';
      if (result.success !== true) {
        error = errorText(result);
        Object.assign(crew, previous);
        crew.enabled = false;
      }
      const now = O.readOutputs(await request('get_outputs')).crew;
      if (now) {
        crewStatus = now;
        crew.enabled = now.enabled;
        renderCrewStatus();
      }
      crewCalls -= 1;
      renderCrewSettings();
      return error;
    }

    function sendCrewFromPanel(wanted) {
      setText(el.crewMessage, '');
      sendCrew(wanted, { ...crew }).then((error) => setText(el.crewMessage, error));
    }

    // ---- Reports from the application --------------------------------------

    // An output record (onOutputStatus, get_outputs).
    function take(record) {
      const read = O.readOutputs(record);
      if (read.tsl) {
        statuses = read.tsl;
        renderStatuses();
      }
      if (read.server) {
        serverStatus = read.server;
        if (read.server.defaultPort !== null) defaultPort = read.server.defaultPort;
        if (started && serverCalls === 0) followServer(read.server);
        renderServerStatus();
      }
      if (read.crew) {
        crewStatus = read.crew;
        if (started && crewCalls === 0) {
          crew.enabled = read.crew.enabled;
          renderCrewSettings();
        }
        renderCrewStatus();
      }
    }

    function renderSummary() {
      setText(el.summary, O.summaryText(tsl.destinations, statuses, serverStatus, crewStatus));
    }

    async function refresh() {
      const record = await request('get_outputs');
      if (record.success !== false) take(record);
    }

    // ---- Wiring ------------------------------------------------------------

    function syncTransport() {
      const v31 = el.version.value === '3.1';
      if (v31) el.transport.value = 'udp';
      el.transport.disabled = v31;
    }

    el.version.addEventListener('change', syncTransport);

    el.tslForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const read = O.readDestination({
        host: el.host.value, port: el.port.value, version: el.version.value, transport: el.transport.value,
      }, tsl.destinations);
      if (read.error) {
        setText(el.tslMessage, read.error);
        ({ host: el.host, port: el.port, version: el.version, transport: el.transport })[read.field].focus();
        return;
      }
      setText(el.tslMessage, '');
      tsl = O.copyTsl(tsl);
      tsl.destinations.push(read.destination);
      el.host.value = '';
      el.port.value = '';
      renderDestinations();
      sendTslFromPanel();
      el.host.focus();
    });

    el.tslBody.addEventListener('click', (event) => {
      const b = event.target.closest('button.remove-destination');
      const row = b && b.closest('tr[data-index]');
      if (!row) return;
      const index = Number(row.dataset.index);
      tsl = O.copyTsl(tsl);
      tsl.destinations.splice(index, 1);
      setText(el.tslMessage, '');
      renderDestinations();
      sendTslFromPanel();
      const rows = el.tslBody.rows;
      const next = rows[Math.min(index, rows.length - 1)];
      (next ? next.querySelector('button') : el.host).focus();
    });

    el.offset.addEventListener('change', () => {
      const offset = O.readOffset(el.offset.value);
      if (offset === null) {
        setText(el.tslMessage, 'The address offset must be a whole number from ' + -O.MAX_OFFSET + ' to ' + O.MAX_OFFSET + '.');
        renderOffset(true);
        return;
      }
      setText(el.tslMessage, '');
      el.offset.value = String(offset);
      if (offset === tsl.offset) return;
      tsl = O.copyTsl(tsl);
      tsl.offset = offset;
      sendTslFromPanel();
    });

    el.labelsBody.addEventListener('change', (event) => {
      const input = event.target;
      if (!input.classList.contains('tsl-label')) return;
      const n = Number(input.dataset.input);
      const next = O.withLabel(tsl, n, input.value);
      input.value = next.labels.get(n) || '';
      if (next.labels.get(n) === tsl.labels.get(n)) return;
      tsl = next;
      setText(el.tslMessage, '');
      renderLabels(false);
      sendTslFromPanel();
    });

    el.serverEnabled.addEventListener('change', () => {
      const enabled = el.serverEnabled.checked;
      const port = O.readPort(el.serverPort.value);
      if (enabled && port === null) {
        el.serverEnabled.checked = false;
        setText(el.serverMessage, 'The port must be a whole number from 1 to 65535.');
        el.serverPort.focus();
        return;
      }
      sendServerFromPanel({ ...server, enabled, port: port ?? server.port });
    });

    el.serverPort.addEventListener('change', () => {
      const port = O.readPort(el.serverPort.value);
      if (port === null) {
        setText(el.serverMessage, 'The port must be a whole number from 1 to 65535.');
        el.serverPort.value = server.port === null ? '' : String(server.port);
        return;
      }
      setText(el.serverMessage, '');
      el.serverPort.value = String(port);
      if (port === server.port) return;
      if (server.enabled) sendServerFromPanel({ ...server, port });
      else server.port = port;
    });

    el.serverAddress.addEventListener('change', () => {
      const address = el.serverAddress.value;
      if (address === server.address) return;
      if (server.enabled) sendServerFromPanel({ ...server, address });
      else server.address = address;
    });

    el.crewEnabled.addEventListener('change', () => {
      const enabled = el.crewEnabled.checked;
      const port = O.readCrewPort(el.crewPort.value);
      const code = O.readCrewCode(el.crewCode.value);
      if (enabled && (port.error || code === null)) {
        el.crewEnabled.checked = false;
        setText(el.crewMessage, port.error || 'The access code takes letters and digits only.');
        (port.error ? el.crewPort : el.crewCode).focus();
        return;
      }
      sendCrewFromPanel({ ...crew, enabled, port: port.error ? crew.port : port.port, code: code ?? crew.code });
    });

    el.crewPort.addEventListener('change', () => {
      const port = O.readCrewPort(el.crewPort.value);
      if (port.error) {
        setText(el.crewMessage, port.error);
        el.crewPort.value = crew.port === null ? '' : String(crew.port);
        return;
      }
      setText(el.crewMessage, '');
      if (port.port === crew.port) return;
      if (crew.enabled) sendCrewFromPanel({ ...crew, port: port.port });
      else crew.port = port.port;
    });

    el.crewAddress.addEventListener('change', () => {
      const address = el.crewAddress.value;
      if (address === crew.address) return;
      if (crew.enabled) sendCrewFromPanel({ ...crew, address });
      else crew.address = address;
    });

    el.crewCode.addEventListener('change', () => {
      const code = O.readCrewCode(el.crewCode.value);
      if (code === null) {
        setText(el.crewMessage, 'The access code takes letters and digits only, at most ' + O.MAX_CODE + '.');
        el.crewCode.value = crew.code;
        return;
      }
      setText(el.crewMessage, '');
      el.crewCode.value = code;
      if (code === crew.code) return;
      if (crew.enabled) sendCrewFromPanel({ ...crew, code });
      else crew.code = code;
    });

    el.panel.addEventListener('toggle', () => {
      clearInterval(poll);
      poll = null;
      if (!el.panel.open) return;
      listAddresses();
      if (started) refresh();
      poll = setInterval(() => {
        if (started) refresh();
      }, POLL_MS);
    });

    // ---- What app.js and presets.js call -----------------------------------

    // The switcher's names of its inputs: what a display shows where no
    // label is typed, so the label fields offer them.
    function showNames(names) {
      inputNames = names;
      for (const input of el.labelsBody.querySelectorAll('input.tsl-label')) {
        const n = Number(input.dataset.input);
        const placeholder = root.VantrelLights.inputName(inputNames, n) || 'Input ' + n;
        if (input.placeholder !== placeholder) input.placeholder = placeholder;
      }
    }

    // The number of inputs the tally strip shows.
    function showInputs(count) {
      if (count === stripInputs) return;
      stripInputs = count;
      renderLabels(false);
    }

    // On page start: learns the default port, then hands the page's
    // settings over, as the page does for its others.
    async function start() {
      const record = await request('get_outputs');
      if (record.success === false) showError(errorText(record));
      else take(record);
      if (server.port === null) server.port = defaultPort;
      listAddresses();
      started = true;
      renderServerSettings();
      renderCrewSettings();
      const errors = await Promise.all([sendTsl(), sendServer({ ...server }, { ...server })]);
      for (const error of errors) if (error) showError(error);
    }

    // What a preset keeps of the outputs, in the application's words.
    function read() {
      return { tsl: O.tslForBridge(tsl), vmix_tally_server: O.serverForBridge(server), crew_pages: O.crewForBridge(crew) };
    }

    // A preset's outputs as settings, with the lines its note adds.
    function fromPreset(raw) {
      const settings = O.presetOutputs(raw, defaultPort);
      const lines = [];
      const n = settings.skipped.length;
      if (n > 0) {
        lines.push('Left out ' + n + (n === 1 ? ' TSL destination' : ' TSL destinations')
          + ' that cannot be sent to: ' + settings.skipped.join(', ') + '.');
      }
      return { settings, lines };
    }

    // A preset's outputs: shown, then handed to the application.
    async function apply(settings) {
      tsl = O.copyTsl(settings.tsl);
      setText(el.tslMessage, '');
      setText(el.serverMessage, '');
      setText(el.crewMessage, '');
      renderTsl(true);
      const sends = [sendTsl(), sendServer({ ...settings.server }, { ...server })];
      // A preset without crew pages leaves them as they are, and one with
      // them keeps the page's code, which no preset holds.
      if (settings.crew) sends.push(sendCrew({ ...settings.crew, code: settings.crew.code ?? crew.code }, { ...crew }));
      const errors = await Promise.all(sends);
      for (const error of errors) if (error) showError(error);
    }

    syncTransport();
    renderTsl(true);
    renderServerSettings();
    renderServerStatus();
    renderCrewSettings();
    renderCrewStatus();

    return { start, take, showInputs, showNames, read, fromPreset, apply };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelOutputsPanel = api;
})(typeof window !== 'undefined' ? window : globalThis);
