// The Outputs panel's rules: the TSL and tally server settings as typed and
// as presets hold them, and the application's output reports as shown.
const test = require('node:test');
const assert = require('node:assert');
const O = require('../../frontend/outputs.js');

const { inZone } = require('./time_zone.js');

const AT = Date.UTC(2026, 11, 17, 8, 33, 7, 999);  // 14:03:07 in Kolkata

const dest = (host, port, version = '5.0', transport = 'udp') => ({ host, port, version, transport });

test('a destination as typed: checked, trimmed, 3.1 always over UDP, no second one for the same receiver', () => {
  const list = [dest('Multiviewer.local', 8900), dest('10.0.0.9', 9000, '5.0', 'tcp')];
  const cases = [
    [{ host: ' 10.0.0.5 ', port: ' 8900 ', version: '5.0', transport: 'tcp' }, { destination: dest('10.0.0.5', 8900, '5.0', 'tcp') }],
    [{ host: '10.0.0.5', port: 8900, version: '3.1', transport: 'tcp' }, { destination: dest('10.0.0.5', 8900, '3.1', 'udp') }],
    [{ host: '10.0.0.5', port: '1', version: '5.0', transport: 'udp' }, { destination: dest('10.0.0.5', 1) }],
    [{ host: '10.0.0.5', port: '65535', version: '5.0', transport: 'udp' }, { destination: dest('10.0.0.5', 65535) }],
    // The same receiver over the other transport is another socket.
    [{ host: '10.0.0.9', port: '9000', version: '5.0', transport: 'udp' }, { destination: dest('10.0.0.9', 9000) }],
    [{ host: 'multiviewer.LOCAL', port: '8900', version: '3.1', transport: 'udp' },
      { error: 'multiviewer.LOCAL:8900 over UDP is already in the list.', field: 'host' }],
    [{ host: '', port: '8900', version: '5.0', transport: 'udp' }, { error: 'Enter the receiver\u2019s address.', field: 'host' }],
    [{ host: '   ', port: '8900', version: '5.0', transport: 'udp' }, { error: 'Enter the receiver\u2019s address.', field: 'host' }],
    [{ host: undefined, port: '8900', version: '5.0', transport: 'udp' }, { error: 'Enter the receiver\u2019s address.', field: 'host' }],
    [{ host: '10.0.0 .5', port: '8900', version: '5.0', transport: 'udp' }, { error: 'An address cannot contain spaces.', field: 'host' }],
    [{ host: '10.0.0.5:8900', port: '', version: '5.0', transport: 'udp' }, { error: 'Enter the port in its own field.', field: 'host' }],
    // A comma would split the destination's line in a preset.
    [{ host: '10.0.0.5,9', port: '8900', version: '5.0', transport: 'udp' }, { error: 'An address cannot contain a comma.', field: 'host' }],
  ];
  const badPort = { error: 'The port must be a whole number from 1 to 65535.', field: 'port' };
  for (const port of ['', '0', '65536', '80.5', '1e3', '-1', '0x50', '99999999999', 80.5, null]) {
    cases.push([{ host: '10.0.0.5', port, version: '5.0', transport: 'udp' }, badPort]);
  }
  cases.push(
    [{ host: '10.0.0.5', port: '8900', version: '5', transport: 'udp' }, { error: 'Choose version 5.0 or 3.1.', field: 'version' }],
    [{ host: '10.0.0.5', port: '8900', version: '5.0', transport: 'UDP' }, { error: 'Choose UDP or TCP.', field: 'transport' }],
  );
  for (const [fields, want] of cases) assert.deepStrictEqual(O.readDestination(fields, list), want, JSON.stringify(fields));
});

test('the address offset is a whole number the application takes', () => {
  const cases = [['0', 0], ['-3', -3], [' 12 ', 12], [String(O.MAX_OFFSET), O.MAX_OFFSET], [String(-O.MAX_OFFSET), -O.MAX_OFFSET],
    [String(O.MAX_OFFSET + 1), null], ['', null], ['1.5', null], ['--1', null], [7, 7], [7.5, null], [undefined, null]];
  for (const [value, want] of cases) assert.strictEqual(O.readOffset(value), want, JSON.stringify(value));
});

test('labels: blank means none, text is kept trimmed, the settings before stay as they were', () => {
  const before = O.defaultTsl();
  before.labels.set(2, 'Wide');
  const named = O.withLabel(before, 10, '  Cam 10 ');
  const cleared = O.withLabel(named, 2, '   ');
  assert.deepStrictEqual([...before.labels], [[2, 'Wide']]);
  assert.deepStrictEqual([...named.labels], [[2, 'Wide'], [10, 'Cam 10']]);
  assert.deepStrictEqual([...cleared.labels], [[10, 'Cam 10']]);
  assert.deepStrictEqual(O.tslForBridge(cleared).labels, { 10: 'Cam 10' });
});

test('the label table lists the strip\u2019s inputs, a few before any, and every labelled input it can', () => {
  const labels = (...inputs) => new Map(inputs.map((n) => [n, 'x']));
  const cases = [
    [0, labels(), O.FIRST_LABEL_ROWS],
    [3, labels(), 3],
    [3, labels(2), 3],
    [3, labels(12), 12],
    [0, labels(20), 20],
    [5000, labels(), O.MAX_LABEL_ROWS],
    [4, labels(O.MAX_LABEL_ROWS + 1), 4],
  ];
  for (const [strip, given, want] of cases) assert.strictEqual(O.labelRows(strip, given), want, `${strip} ${[...given.keys()]}`);
});

test('the settings in the application\u2019s words are a copy, and read back from a preset the same', () => {
  const tsl = O.defaultTsl();
  tsl.destinations.push(dest('10.0.0.5', 8900), dest('mv.local', 9000, '3.1', 'udp'));
  tsl.offset = -4;
  tsl.labels.set(3, 'Wide, left');
  const config = O.tslForBridge(tsl);
  assert.deepStrictEqual(config, {
    destinations: [dest('10.0.0.5', 8900), dest('mv.local', 9000, '3.1', 'udp')], address_offset: -4, labels: { 3: 'Wide, left' },
  });
  config.destinations[0].port = 1;
  assert.strictEqual(tsl.destinations[0].port, 8900);
  const copy = O.copyTsl(tsl);
  copy.destinations[0].host = 'other';
  copy.labels.set(1, 'x');
  assert.strictEqual(tsl.destinations[0].host, '10.0.0.5');
  assert.strictEqual(tsl.labels.has(1), false);

  const server = { enabled: true, port: 8299, address: '192.168.1.20' };
  const read = O.presetOutputs({ tsl: O.tslForBridge(tsl), vmix_tally_server: O.serverForBridge(server) }, 8199);
  assert.deepStrictEqual(read, { tsl, server, crew: null, skipped: [] });
});

test('a preset\u2019s outputs: what the application cannot take is left out, what is absent is the default', () => {
  const defaults = {
    tsl: O.defaultTsl(), server: { enabled: false, port: 8199, address: '0.0.0.0' }, crew: null, skipped: [],
  };
  for (const raw of [undefined, null, 'x', [], {}, { tsl: null, vmix_tally_server: [] }]) {
    assert.deepStrictEqual(O.presetOutputs(raw, 8199), defaults, JSON.stringify(raw));
  }
  const read = O.presetOutputs({
    tsl: {
      destinations: [
        dest('10.0.0.5', 8900),
        dest('10.0.0.6', 8900, '3.1', 'tcp'),  // never valid: not moved to UDP
        dest('10.0.0.5', 8900, '3.1', 'udp'),  // the same receiver again
        dest('', 8900), dest('10.0.0.7', 0), dest('10.0.0.8', 8900, '4.0'), 'x', null,
        dest('<b>x</b>', 1, '5.0', 'tcp'),
      ],
      address_offset: 70000,
      labels: { 1: ' Cam 1 ', '01': 'padded', 0: 'zero', '-1': 'minus', x: 'text', 4: '  ', 5: 5, 1000000000: 'too long a number', 6: 'ok' },
    },
    vmix_tally_server: { enabled: 'true', port: 70000, bind_address: '192.168.1.256' },
  }, 8199);
  assert.deepStrictEqual(read.tsl.destinations, [dest('10.0.0.5', 8900), dest('<b>x</b>', 1, '5.0', 'tcp')]);
  assert.deepStrictEqual(read.skipped, ['10.0.0.6:8900', '10.0.0.5:8900', ':8900', '10.0.0.7:0', '10.0.0.8:8900', '?', '?']);
  assert.strictEqual(read.tsl.offset, 0);
  assert.deepStrictEqual([...read.tsl.labels].sort(), [[1, 'Cam 1'], [6, 'ok']]);
  assert.deepStrictEqual(read.server, { enabled: false, port: 8199, address: '0.0.0.0' });
});

test('the server\u2019s settings for the application leave out a port not known yet', () => {
  assert.deepStrictEqual(O.serverForBridge({ enabled: true, port: 8199, address: '10.1.2.3' }),
    { enabled: true, port: 8199, bind_address: '10.1.2.3' });
  assert.deepStrictEqual(O.serverForBridge({ enabled: 'yes', port: null, address: 'x' }),
    { enabled: false, bind_address: '0.0.0.0' });
});

test('where the server may listen: every address, the computer\u2019s own, and one a preset names', () => {
  const values = (choices) => choices.map((c) => c.value + ' ' + c.text);
  assert.deepStrictEqual(values(O.addressChoices(['192.168.1.20', '10.0.0.2', '127.0.0.1', '10.0.0.2', 'x', '1.2.3.999', 5], '0.0.0.0')), [
    '0.0.0.0 All addresses', '192.168.1.20 192.168.1.20', '10.0.0.2 10.0.0.2', '127.0.0.1 127.0.0.1 (this computer only)',
  ]);
  assert.deepStrictEqual(values(O.addressChoices(['10.0.0.2'], '10.9.9.9')), [
    '0.0.0.0 All addresses', '10.0.0.2 10.0.0.2', '10.9.9.9 10.9.9.9 (not on this computer)',
  ]);
  assert.deepStrictEqual(values(O.addressChoices(null, '<b>')), ['0.0.0.0 All addresses']);
});

const SERVER = {
  enabled: true, listening: true, port: 8199, bind_address: '0.0.0.0', default_port: 8199, error: '', clients: [],
};

test('an output report: statuses by destination, the server only when it says something', () => {
  const read = O.readOutputs({
    tsl: [
      { ...dest('10.0.0.5', 8900), state: 'sending', error: '', last_sent: AT },
      { ...dest('10.0.0.6', 9000, '5.0', 'tcp'), state: 'exploded', error: 7, last_sent: 'soon' },
      { host: 5, port: 8900 }, 'x', null,
    ],
    vmix_tally_server: { ...SERVER, clients: [{ address: '127.0.0.1:5000', subscribed: true, since: AT }, 'x', { subscribed: 1 }] },
  });
  assert.deepStrictEqual([...read.tsl.keys()], [O.destinationKey(dest('10.0.0.5', 8900)), O.destinationKey(dest('10.0.0.6', 9000, '5.0', 'tcp'))]);
  assert.deepStrictEqual(read.tsl.get(O.destinationKey(dest('10.0.0.5', 8900))),
    { key: O.destinationKey(dest('10.0.0.5', 8900)), state: 'sending', error: '', lastSent: AT });
  assert.deepStrictEqual(read.tsl.get(O.destinationKey(dest('10.0.0.6', 9000, '5.0', 'tcp'))),
    { key: O.destinationKey(dest('10.0.0.6', 9000, '5.0', 'tcp')), state: null, error: '', lastSent: null });
  // The key is the destination as given: another version or transport is another destination.
  assert.notStrictEqual(O.destinationKey(dest('10.0.0.5', 8900)), O.destinationKey(dest('10.0.0.5', 8900, '3.1')));
  assert.deepStrictEqual(read.server, {
    enabled: true, listening: true, port: 8199, address: '0.0.0.0', defaultPort: 8199, error: '', moreClients: 0,
    clients: [{ address: '127.0.0.1:5000', subscribed: true, since: AT }, { address: '', subscribed: false, since: null }],
  });

  // The application's record before its server has said anything holds an
  // empty server record: no news, not "off".
  for (const server of [{}, undefined, null, [], { enabled: 'true' }]) {
    assert.strictEqual(O.readOutputs({ tsl: [], vmix_tally_server: server }).server, null, JSON.stringify(server));
  }
  for (const record of [null, 'x', [], 5]) assert.deepStrictEqual(O.readOutputs(record), { tsl: null, server: null });
  assert.strictEqual(O.readOutputs({ tsl: 'x' }).tsl, null);
});

test('a report\u2019s lists and texts are bounded, and texts made printable', () => {
  const clients = Array.from({ length: 5000 }, (_, i) => ({ address: '127.0.0.1:' + i, subscribed: true, since: AT }));
  const server = O.readOutputs({ vmix_tally_server: { ...SERVER, error: 'x'.repeat(1e6) + '\u202E', clients } }).server;
  assert.strictEqual(server.clients.length, O.MAX_CLIENTS);
  assert.strictEqual(server.moreClients, 5000 - O.MAX_CLIENTS);
  assert.ok(server.error.length <= 400, `error of ${server.error.length} characters`);
  const status = O.readOutputs({ tsl: [{ ...dest('a', 1), state: 'error', error: 'refused\r\nX-Forged: 1\u2066' }] }).tsl.values().next().value;
  assert.strictEqual(status.error, 'refused  X-Forged: 1');
});

test('a destination\u2019s state line', () => {
  const status = (state, error, lastSent) => ({ key: 'k', state, error, lastSent });
  const long = 'y'.repeat(100);
  const cases = [
    [undefined, { kind: 'none', word: '\u2014', detail: '', title: 'No report from this destination yet' }],
    [status(null, '', AT), { kind: 'none', word: '\u2014', detail: '', title: 'No report from this destination yet' }],
    [status('sending', '', AT), { kind: 'ok', word: 'Sending', detail: ', last sent 14:03:07', title: 'Sending, last sent 14:03:07' }],
    [status('sending', '', null), { kind: 'ok', word: 'Sending', detail: ', nothing sent yet', title: 'Sending, nothing sent yet' }],
    [status('connected', '', AT), { kind: 'ok', word: 'Connected', detail: ', last sent 14:03:07', title: 'Connected, last sent 14:03:07' }],
    [status('connecting', '', null),
      { kind: 'busy', word: 'Connecting\u2026', detail: ', nothing sent yet', title: 'Connecting\u2026, nothing sent yet' }],
    [status('error', 'Connection refused', AT),
      { kind: 'failing', word: 'Error: ', detail: 'Connection refused', title: 'Connection refused\nlast sent 14:03:07' }],
    [status('error', '', null), { kind: 'failing', word: 'Error: ', detail: 'no reason given', title: 'no reason given\nnothing sent yet' }],
    [status('error', long, null), { kind: 'failing', word: 'Error: ', detail: 'y'.repeat(39) + '\u2026', title: long + '\nnothing sent yet' }],
  ];
  inZone('Asia/Kolkata', () => {
    for (const [s, want] of cases) assert.deepStrictEqual(O.destinationView(s), want, JSON.stringify(s));
  });
});

test('the server\u2019s state line, its clients, and the closed panel\u2019s summary', () => {
  const server = (changes) => O.readOutputs({ vmix_tally_server: { ...SERVER, ...changes } }).server;
  const cases = [
    [null, { kind: 'none', text: '\u2014' }],
    [server({ enabled: false, listening: false, port: 0 }), { kind: 'none', text: 'Off' }],
    [server({}), { kind: 'ok', text: 'Listening on port 8199' }],
    [server({ bind_address: '192.168.1.20' }), { kind: 'ok', text: 'Listening on port 8199 of 192.168.1.20' }],
    [server({ listening: false, port: 0 }), { kind: 'busy', text: 'Starting\u2026' }],
    // A failed start leaves the server off, with the reason.
    [server({ enabled: false, listening: false, port: 0, error: 'Port 8199 is in use: Address already in use' }),
      { kind: 'failing', text: 'Not listening: Port 8199 is in use: Address already in use' }],
  ];
  for (const [s, want] of cases) assert.deepStrictEqual(O.serverView(s), want, JSON.stringify(s));

  inZone('Asia/Kolkata', () => {
    assert.deepStrictEqual(O.clientView({ address: '127.0.0.1:5000', subscribed: true, since: AT }),
      { address: '127.0.0.1:5000', subscribed: 'Subscribed', since: '14:03:07' });
    assert.deepStrictEqual(O.clientView({ address: '', subscribed: false, since: null }),
      { address: '\u2014', subscribed: 'Not subscribed', since: '\u2014' });
  });

  const two = [dest('10.0.0.5', 8900), dest('10.0.0.6', 8900)];
  const failing = new Map([[O.destinationKey(two[1]), { state: 'error' }], [O.destinationKey(two[0]), { state: 'sending' }]]);
  const client = { address: 'a', subscribed: true, since: AT };
  const summaries = [
    [[], new Map(), null, 'Off'],
    [[], new Map(), server({ enabled: false, listening: false }), 'Off'],
    [two.slice(0, 1), new Map(), null, 'TSL to 1 destination'],
    // A status left over from a destination no longer listed does not count.
    [two.slice(0, 1), failing, null, 'TSL to 1 destination'],
    [two, failing, server({ clients: [client] }), 'TSL to 2 destinations, 1 failing \u00b7 vMix tally server on port 8199, 1 client'],
    [[], new Map(), server({ clients: Array(70).fill(client) }), 'vMix tally server on port 8199, 70 clients'],
    [[], new Map(), server({ enabled: false, listening: false, error: 'in use' }), 'vMix tally server not listening'],
  ];
  for (const [destinations, statuses, s, want] of summaries) {
    assert.strictEqual(O.summaryText(destinations, statuses, s), want, want);
  }
});

test('the crew pages\u2019 code and port as typed', () => {
  const codes = [['', ''], [' Crew42 ', 'Crew42'], ['a'.repeat(64), 'a'.repeat(64)],
    ['a'.repeat(65), null], ['crew 42', null], ['caf\u00e9', null], ['a&b=c', null], [42, null]];
  for (const [typed, code] of codes) assert.strictEqual(O.readCrewCode(typed), code, JSON.stringify(typed));
  assert.deepStrictEqual(O.readCrewPort(' '), { port: null }, 'blank is the default');
  assert.deepStrictEqual(O.readCrewPort('8101'), { port: 8101 });
  assert.ok(O.readCrewPort('0').error);
});

test('a preset\u2019s crew pages keep the page\u2019s code; no crew line leaves them alone', () => {
  const withCrew = O.presetOutputs({ crew_pages: { enabled: true, port: 0, bind_address: '10.0.0.4' } }, 8199);
  assert.deepStrictEqual(withCrew.crew, { enabled: true, port: null, address: '10.0.0.4', code: undefined });
  assert.strictEqual(O.presetOutputs({}, 8199).crew, null);
  // The application's own copy (get_state) carries the code it runs with.
  assert.strictEqual(O.presetOutputs({ crew_pages: { enabled: true, access_code: 'X1' } }, 8199).crew.code, 'X1');
  assert.deepStrictEqual(O.crewForBridge({ enabled: true, port: null, address: 'nonsense', code: 'X1' }),
    { enabled: true, port: 0, bind_address: '0.0.0.0', access_code: 'X1' });
});

test('a crew report: addresses bounded, only http addresses, only an SVG as the QR code', () => {
  const address = (i, qr = '<svg/>') => ({ address: '10.0.0.' + i, url: 'http://10.0.0.' + i + ':8100/', qr_svg: qr });
  const read = O.readOutputs({
    crew_pages: {
      enabled: true, listening: true, port: 8100, bind_address: '0.0.0.0', pages: 3, error: '',
      addresses: [address(1), address(2, '<script>'), { url: 'javascript:alert(1)' }, ...Array.from({ length: 40 }, (_, i) => address(i + 3))],
    },
  }).crew;
  assert.strictEqual(read.addresses.length, 15, 'the first 16 entries, less the one that is no address');
  assert.strictEqual(read.addresses[0].qr, '<svg/>');
  assert.strictEqual(read.addresses[1].qr, null);
  assert.ok(read.addresses.every((a) => a.url.startsWith('http://')));
  assert.deepStrictEqual(O.crewView(read), { kind: 'ok', text: 'Listening on port 8100, 3 pages open' });
  assert.strictEqual(O.summaryText([], new Map(), null, read), 'crew pages on port 8100, 3 pages open');
  assert.deepStrictEqual(O.crewView({ ...read, listening: false, error: 'Address in use' }),
    { kind: 'failing', text: 'Not listening: Address in use' });
  assert.strictEqual(O.readOutputs({ crew_pages: {} }).crew, null, 'an empty record is no news');
});
