// What the page reads of the application's state (get_state) when it loads
// or comes back, through to what the lights and the outputs panel make of it.
const test = require('node:test');
const assert = require('node:assert');
const { read, outputSettings } = require('../../frontend/core_state.js');
const { presetToPage } = require('../../frontend/lights.js');
const { presetOutputs } = require('../../frontend/outputs.js');

const DEFAULT_PORT = 8199;

// The application's state after a few changes, as get_state gives it.
const STATE = {
  success: true,
  switcher_type: 'TriCaster',
  ip: ' 127.0.0.2 ',
  link: 'connected',
  flash_mode: true,
  tally_lights: [
    { ip: '127.0.0.11', input_num: '2', green_disable: true },
    { ip: '127.0.0.12', input_num: '3', green_disable: false },
  ],
  refresh_seconds: 30,
  lights_off_on_link_end: true,
  reconnect: true,
  outputs: {
    tsl: [{ host: '127.0.0.20', port: 8900, version: '5.0', transport: 'tcp', state: 'connected', error: '', last_sent: 5 }],
    vmix_tally_server: {
      enabled: true, listening: true, port: 8300, bind_address: '127.0.0.1', default_port: DEFAULT_PORT, error: '', clients: [],
    },
  },
  tally: '0120',
  input_names: ['Cam 1', 'Cam 2'],
  lights: { '127.0.0.11': { ok: true, state: 'green', at: 1 }, '127.0.0.12': 'not a record' },
};

test('the state read for the page: link, switcher, reconnect, light statuses, tally', () => {
  const { outputs, outputSettings: _, ...found } = read(STATE);
  assert.deepStrictEqual(found, {
    link: 'connected',
    switcher: { type: 'TriCaster', ip: '127.0.0.2' },
    reconnect: true,
    lights: [['127.0.0.11', { ok: true, state: 'green', at: 1 }]],
    tally: '0120',
    inputNames: ['Cam 1', 'Cam 2'],
  });
  assert.strictEqual(outputs, STATE.outputs);
});

test('odd or missing parts of the state read as nothing there', () => {
  const cases = [
    ['before any link', { success: true, switcher_type: 'vMix', ip: '', link: 'idle', tally: null },
      { link: 'idle', switcher: null, reconnect: false, lights: [], tally: null, inputNames: [], outputs: null }],
    ['an unknown link state', { success: true, ip: '10.0.0.1', link: 'lost', reconnect: 'yes', tally: 12, input_names: 'Cam' },
      { link: 'idle', switcher: { type: '', ip: '10.0.0.1' }, reconnect: false, lights: [], tally: null, inputNames: [], outputs: null }],
    ['statuses not a record', { success: true, link: 'ended', lights: [{ ok: true }], outputs: [] },
      { link: 'ended', switcher: null, reconnect: false, lights: [], tally: null, inputNames: [], outputs: null }],
  ];
  for (const [name, state, want] of cases) {
    const { outputSettings: _, ...found } = read(state);
    assert.deepStrictEqual(found, want, name);
  }
});

test('a refusal or an odd reply is an error, not a state', () => {
  const cases = [
    [{ success: false, error: 'Lost the connection to Vantrel' }, 'Lost the connection to Vantrel'],
    [{ success: false }, 'Unknown error'],
    [{ link: 'connected' }, 'Unknown error'],
    [null, 'Unexpected reply to get_state'],
    [['success'], 'Unexpected reply to get_state'],
  ];
  for (const [state, error] of cases) assert.deepStrictEqual(read(state), { error }, JSON.stringify(state));
});

test('the set-up in the state reads as a preset\u2019s does', () => {
  const page = presetToPage(STATE, ['vMix', 'ATEM', 'TriCaster']);
  assert.deepStrictEqual(page, {
    type: 'TriCaster', typeKnown: true, ip: '127.0.0.2', flashMode: true, refreshSeconds: 30, lightsOffOnLinkEnd: true,
    lights: [{ ip: '127.0.0.11', input: 2, greenDisable: true }, { ip: '127.0.0.12', input: 3, greenDisable: false }],
    skipped: [],
  });
});

// Through outputs.js as a preset's outputs go, with the default port learnt from the report.
test('the outputs panel\u2019s settings, from the application\u2019s report or its own copy', () => {
  const server = (fields) => ({ enabled: false, listening: false, port: 0, bind_address: '', default_port: DEFAULT_PORT, clients: [], ...fields });
  const cases = [
    ['the panel as the report shows it', STATE, {
      destinations: [{ host: '127.0.0.20', port: 8900, version: '5.0', transport: 'tcp' }],
      server: { enabled: true, port: 8300, address: '127.0.0.1' },
    }],
    ['at start: nothing sent, the server off on its default port',
      { outputs: { tsl: [], vmix_tally_server: server({}) } },
      { destinations: [], server: { enabled: false, port: DEFAULT_PORT, address: '0.0.0.0' } }],
    // A server that could not start names no port: the default stands in.
    ['a server wanted but not listening', { outputs: { tsl: [], vmix_tally_server: server({ enabled: true, error: 'in use' }) } },
      { destinations: [], server: { enabled: true, port: DEFAULT_PORT, address: '0.0.0.0' } }],
    ['no report at all', { outputs: null }, { destinations: [], server: { enabled: false, port: DEFAULT_PORT, address: '0.0.0.0' } }],
    ['odd entries in the report', { outputs: { tsl: [null, 'x', { host: '127.0.0.21', port: 9000, version: '3.1', transport: 'udp' }] } },
      { destinations: [{ host: '127.0.0.21', port: 9000, version: '3.1', transport: 'udp' }],
        server: { enabled: false, port: DEFAULT_PORT, address: '0.0.0.0' } }],
  ];
  for (const [name, state, want] of cases) {
    const settings = presetOutputs(outputSettings(state), DEFAULT_PORT);
    assert.deepStrictEqual(settings.tsl.destinations, want.destinations, name);
    assert.deepStrictEqual(settings.server, want.server, name);
    assert.deepStrictEqual(settings.skipped, [], name);
  }

  // The application's own copy of the settings keeps what its report cannot say.
  const own = {
    tsl: { destinations: [{ host: '127.0.0.20', port: 8900, version: '5.0', transport: 'tcp' }], address_offset: 4, labels: { 2: 'Cam 2' } },
    vmix_tally_server: { enabled: true, port: 8400, bind_address: '127.0.0.1' },
  };
  const settings = presetOutputs(outputSettings({ ...STATE, output_settings: own }), DEFAULT_PORT);
  assert.strictEqual(settings.tsl.offset, 4);
  assert.deepStrictEqual([...settings.tsl.labels], [[2, 'Cam 2']]);
  assert.deepStrictEqual(settings.server, { enabled: true, port: 8400, address: '127.0.0.1' });
});
