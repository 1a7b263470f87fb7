// Found lights and preset files turned into the page's light entries.
const test = require('node:test');
const assert = require('node:assert');
const L = require('../../frontend/lights.js');

const TYPES = ['vMix', 'ATEM', 'TriCaster'];

test('parseInput takes whole numbers 1..9999 only', () => {
  const cases = [
    ['1', 1], ['9999', 9999], ['10000', null], ['0', null], ['00', null], ['07', 7], [' 3 ', 3], ['3\n', 3],
    ['3.0', null], ['1e1', null], ['+3', null], ['-1', null], ['0x10', null], ['1 2', null], ['', null],
    ['\u0663', null], ['\uFF13', null], ['99999999999999999999', null],
    [3, 3], [3.5, null], [0, null], [NaN, null], [Infinity, null], [null, null], [undefined, null], [true, null], [['3'], null],
  ];
  for (const [value, want] of cases) assert.strictEqual(L.parseInput(value), want, JSON.stringify(value));
});

test('normaliseFound keeps outside text as it is and drops entries without an address', () => {
  const hostile = '"><script>alert(1)</script>\uFFFD\u202E';
  assert.deepStrictEqual(
    L.normaliseFound({ name: hostile, ip: ' 192.168.1.5 ', port: 80, input_num: '2', device_id: hostile, firmware: '1.0' }),
    { name: hostile, ip: '192.168.1.5', port: 80, input: '2', id: hostile, firmware: '1.0' });
  assert.deepStrictEqual(
    L.normaliseFound({ name: null, ip: 'lamp.local', port: '80', input_num: null, device_id: null, firmware: null }),
    { name: null, ip: 'lamp.local', port: null, input: null, id: null, firmware: null });
  assert.deepStrictEqual(
    L.normaliseFound({ name: { x: 1 }, ip: '10.0.0.1', port: 8080.5, input_num: 4, device_id: ['a'], firmware: 2 }),
    { name: null, ip: '10.0.0.1', port: null, input: '4', id: null, firmware: '2' });
  for (const bad of [null, undefined, 'x', 5, {}, { ip: '' }, { ip: '   ' }, { ip: '10.0.0.1 x' }, { ip: 42 }]) {
    assert.strictEqual(L.normaliseFound(bad), null, JSON.stringify(bad));
  }
});

test('a found light is added with its input, or the operator is asked for one', () => {
  const table = [{ ip: 'Lamp.Local', input: 1, greenDisable: true }];
  const cases = [
    [{ ip: '10.0.0.2', input: '3' }, { kind: 'add', light: { ip: '10.0.0.2', input: 3, greenDisable: false } }],
    [{ ip: '10.0.0.2', input: ' 03 ' }, { kind: 'add', light: { ip: '10.0.0.2', input: 3, greenDisable: false } }],
    [{ ip: '10.0.0.2', input: null }, { kind: 'ask-input', ip: '10.0.0.2' }],
    [{ ip: '10.0.0.2', input: '0' }, { kind: 'ask-input', ip: '10.0.0.2' }],
    [{ ip: '10.0.0.2', input: 'cam' }, { kind: 'ask-input', ip: '10.0.0.2' }],
    [{ ip: '10.0.0.2', input: '2.5' }, { kind: 'ask-input', ip: '10.0.0.2' }],
    [{ ip: 'lamp.LOCAL', input: '3' }, { kind: 'duplicate', ip: 'lamp.LOCAL' }],
    [{ ip: 'lamp.local', input: null }, { kind: 'duplicate', ip: 'lamp.local' }],
  ];
  for (const [found, want] of cases) assert.deepStrictEqual(L.foundToEntry(found, table), want, JSON.stringify(found));
});

test('a light typed in: address and input read, a taken address refused unless the row already had it', () => {
  // Rows 1 and 2 share an address, as a preset may have them.
  const table = [
    { ip: 'Lamp.Local', input: 1, greenDisable: false },
    { ip: '10.0.0.5', input: 2, greenDisable: false },
    { ip: '10.0.0.5', input: 3, greenDisable: true },
  ];
  const noAddress = { error: 'Enter the light\u2019s address.', field: 'ip' };
  const spaced = { error: 'An address cannot contain spaces.', field: 'ip' };
  const badInput = { error: 'The input must be a whole number from 1 to 9999.', field: 'input' };
  const taken = (ip) => ({ error: 'A light at ' + ip + ' is already in the list.', field: 'ip' });
  const cases = [
    // [address typed, input typed, row edited (-1: a new light), outcome]
    [' 10.0.0.9 ', ' 04 ', -1, { ip: '10.0.0.9', input: 4 }],
    ['', '1', -1, noAddress],
    ['  ', '1', -1, noAddress],
    ['', 'x', -1, noAddress],
    ['10.0.0 .9', '1', -1, spaced],
    ['10.0.0.9\t', '1', -1, { ip: '10.0.0.9', input: 1 }],
    ['10.0.0.9', '', -1, badInput],
    ['10.0.0.9', '0', -1, badInput],
    ['10.0.0.9', '10000', -1, badInput],
    ['10.0.0.9', '2.5', -1, badInput],
    ['lamp.LOCAL', '2', -1, taken('lamp.LOCAL')],
    ['10.0.0.5', '2', -1, taken('10.0.0.5')],
    ['lamp.local', '5', 0, { ip: 'lamp.local', input: 5 }],
    ['10.0.0.5', '7', 1, { ip: '10.0.0.5', input: 7 }],
    ['10.0.0.5', '7', 0, taken('10.0.0.5')],
    ['LAMP.local', '2', 2, taken('LAMP.local')],
    ['10.0.0.9', '2', 2, { ip: '10.0.0.9', input: 2 }],
  ];
  for (const [ip, input, index, want] of cases) {
    assert.deepStrictEqual(L.readLight(ip, input, table, index), want, JSON.stringify([ip, input, index]));
  }
});

test('the bridge gets inputs as text and green_disable as a strict boolean', () => {
  assert.deepStrictEqual(
    L.lightsForBridge([{ ip: 'a', input: 7, greenDisable: true }, { ip: 'a', input: 12, greenDisable: 'yes' }]),
    [{ ip: 'a', input_num: '7', green_disable: true }, { ip: 'a', input_num: '12', green_disable: false }]);
  assert.deepStrictEqual(L.lightsForBridge([]), []);
  assert.deepStrictEqual(
    L.lightsForBridge([{ ip: 'a', input: 2, greenDisable: false, inputName: 'Cam 2' }, { ip: 'b', input: 3, inputName: '' }]),
    [{ ip: 'a', input_num: '2', green_disable: false, input_name: 'Cam 2' }, { ip: 'b', input_num: '3', green_disable: false }]);
});

test('a preset becomes page state; repeated addresses and their order are kept', () => {
  const page = L.presetToPage({
    switcher_type: 'ATEM', ip: ' 10.0.0.9 ', flash_mode: true,
    tally_lights: [
      { ip: '192.168.1.61', input_num: '1', green_disable: false },
      { ip: '192.168.1.62', input_num: '2', green_disable: true },
      { ip: '192.168.1.61', input_num: '4', green_disable: false },
      { ip: '192.168.1.63', input_num: '12', green_disable: false, input_name: 'Cam, 12' },
      { ip: '192.168.1.64', input_num: '13', input_name: 13 },
    ],
  }, TYPES);
  assert.deepStrictEqual(page, {
    type: 'ATEM', typeKnown: true, ip: '10.0.0.9', flashMode: true, refreshSeconds: 0, lightsOffOnLinkEnd: false,
    lights: [
      { ip: '192.168.1.61', input: 1, greenDisable: false },
      { ip: '192.168.1.62', input: 2, greenDisable: true },
      { ip: '192.168.1.61', input: 4, greenDisable: false },
      { ip: '192.168.1.63', input: 12, greenDisable: false, inputName: 'Cam, 12' },
      { ip: '192.168.1.64', input: 13, greenDisable: false },
    ],
    skipped: [],
  });
});

test('preset switcher types: known ones in any case, unknown ones kept, missing ones null', () => {
  const cases = [
    ['vMix', 'vMix', true], ['atem', 'ATEM', true], [' TRICASTER ', 'TriCaster', true],
    ['Carbonite', 'Carbonite', false], ['<b>x</b>', '<b>x</b>', false],
    ['', null, false], ['   ', null, false], [null, null, false], [undefined, null, false], [3, null, false],
  ];
  for (const [given, type, typeKnown] of cases) {
    const page = L.presetToPage({ switcher_type: given, tally_lights: [] }, TYPES);
    assert.deepStrictEqual([page.type, page.typeKnown], [type, typeKnown], JSON.stringify(given));
  }
});

test('preset values of the wrong kind fall back without guessing', () => {
  const page = L.presetToPage({
    switcher_type: 'vMix', ip: 17, flash_mode: 'true',
    tally_lights: [
      { ip: '10.0.0.1', input_num: '1', green_disable: 'true' },
      { ip: '10.0.0.2', input_num: 'abc' },
      { ip: '', input_num: '3' },
      { ip: 'a b', input_num: '3' },
      { input_num: '3' },
      null,
      { ip: '10.0.0.3', input_num: '0' },
      { ip: '10.0.0.4', input_num: 5 },
    ],
  }, TYPES);
  assert.strictEqual(page.ip, null);
  assert.strictEqual(page.flashMode, false);
  assert.deepStrictEqual(page.lights, [
    { ip: '10.0.0.1', input: 1, greenDisable: false },
    { ip: '10.0.0.4', input: 5, greenDisable: false },
  ]);
  assert.deepStrictEqual(page.skipped, [
    { ip: '10.0.0.2', input: 'abc' }, { ip: '', input: '3' }, { ip: 'a b', input: '3' },
    { ip: null, input: '3' }, { ip: null, input: null }, { ip: '10.0.0.3', input: '0' },
  ]);
});

test('a preset that is not a settings record, or whose lights are not a list, is refused', () => {
  for (const data of [null, undefined, 'x', 3, [], [{ ip: 'a' }]]) {
    assert.ok(L.presetToPage(data, TYPES).error, JSON.stringify(data));
  }
  for (const lights of ['x', { ip: 'a' }, 3]) {
    assert.ok(L.presetToPage({ switcher_type: 'vMix', tally_lights: lights }, TYPES).error, JSON.stringify(lights));
  }
  const none = L.presetToPage({ switcher_type: 'vMix', ip: '1.2.3.4', flash_mode: false }, TYPES);
  assert.deepStrictEqual([none.lights, none.skipped, none.error], [[], [], undefined]);
});

test('a preset\'s light settings: whole seconds 0..3600 and a strict boolean, else the defaults', () => {
  const refresh = [
    [10, 10], [0, 0], [5, 5], [3600, 3600], [15, 15], [3601, 0], [-5, 0], [7.5, 0], [NaN, 0], [Infinity, 0],
    ['10', 0], [null, 0], [undefined, 0], [true, 0], [[10], 0],
  ];
  for (const [given, want] of refresh) {
    const page = L.presetToPage({ switcher_type: 'vMix', refresh_seconds: given }, TYPES);
    assert.strictEqual(page.refreshSeconds, want, `refresh_seconds ${String(given)}`);
  }
  const off = [[true, true], [false, false], ['true', false], [1, false], [null, false], [undefined, false]];
  for (const [given, want] of off) {
    const page = L.presetToPage({ switcher_type: 'vMix', lights_off_on_link_end: given }, TYPES);
    assert.strictEqual(page.lightsOffOnLinkEnd, want, `lights_off_on_link_end ${String(given)}`);
  }
});

test('saving what was loaded gives the same lights back', () => {
  const lights = [
    { ip: '192.168.1.61', input_num: '1', green_disable: false },
    { ip: '192.168.1.61', input_num: '9999', green_disable: true },
  ];
  const page = L.presetToPage({ switcher_type: 'vMix', ip: 'x', flash_mode: false, tally_lights: lights }, TYPES);
  assert.deepStrictEqual(L.lightsForBridge(page.lights), lights);
});

test('shown puts a dash for missing values and leaves the rest as text', () => {
  const cases = [[null, '\u2014'], [undefined, '\u2014'], ['', '\u2014'], ['0', '0'], [' ', ' '], ['<i>', '<i>']];
  for (const [value, want] of cases) assert.strictEqual(L.shown(value), want, JSON.stringify(value));
});

// ---- Tally strings: one character (code point) per input ---------------------

const EMOJI = '\u{1F3A5}';       // one input, two UTF-16 units
const HIGH = '\uD83C';           // lone surrogates: one input each, read as off
const LOW = '\uDFA5';

test('tallyCharAt counts inputs by code point, whatever the UTF-16 length', () => {
  const cases = [
    ['012', 1, '0'], ['012', 3, '2'], ['012', 4, ''], ['', 1, ''],
    ['012', 0, ''], ['012', -1, ''], ['012', 1.5, ''], ['012', NaN, ''], ['012', '1', ''],
    [EMOJI + '12', 1, EMOJI], [EMOJI + '12', 2, '1'], [EMOJI + '12', 3, '2'], [EMOJI + '12', 4, ''],
    [EMOJI + EMOJI + '2', 3, '2'],
    [HIGH + '1', 1, HIGH], [HIGH + '1', 2, '1'],
    [LOW + '2', 1, LOW], [LOW + '2', 2, '2'],
    // A low surrogate before a high one is not a pair.
    [LOW + HIGH + '1', 2, HIGH], [LOW + HIGH + '1', 3, '1'],
    // Two highs then a low: the first is alone, the second pairs.
    [HIGH + HIGH + LOW + '1', 1, HIGH], [HIGH + HIGH + LOW + '1', 2, HIGH + LOW], [HIGH + HIGH + LOW + '1', 3, '1'],
    ['12' + HIGH, 3, HIGH], ['12' + HIGH, 4, ''],
  ];
  for (const [tally, n, want] of cases) assert.strictEqual(L.tallyCharAt(tally, n), want, JSON.stringify([tally, n]));
});

test('tallyHead gives the first k characters, fewer when the string is shorter', () => {
  const cases = [
    ['', 5, []], ['012', 0, []], ['012', 2, ['0', '1']], ['012', 3, ['0', '1', '2']], ['012', 9, ['0', '1', '2']],
    [EMOJI + '1' + EMOJI + '2', 3, [EMOJI, '1', EMOJI]],
    [HIGH + LOW + LOW + HIGH, 9, [HIGH + LOW, LOW, HIGH]],
    ['1' + HIGH, Infinity, ['1', HIGH]],
  ];
  for (const [tally, k, want] of cases) assert.deepStrictEqual(L.tallyHead(tally, k), want, JSON.stringify([tally, k]));
});

test('tallySummary counts inputs and finds program and preview by code point', () => {
  const cases = [
    ['', { count: 0, program: [], programTotal: 0, preview: [], previewTotal: 0 }],
    ['0', { count: 1, program: [], programTotal: 0, preview: [], previewTotal: 0 }],
    ['012', { count: 3, program: [2], programTotal: 1, preview: [3], previewTotal: 1 }],
    [EMOJI + '21', { count: 3, program: [3], programTotal: 1, preview: [2], previewTotal: 1 }],
    [HIGH + '1' + LOW + '2', { count: 4, program: [2], programTotal: 1, preview: [4], previewTotal: 1 }],
    [LOW + HIGH + '1', { count: 3, program: [3], programTotal: 1, preview: [], previewTotal: 0 }],
    // Only the first `keep` are listed; the rest are counted.
    ['1111202', { count: 7, program: [1, 2], programTotal: 4, preview: [5, 7], previewTotal: 2 }],
    ['x3 \u0661\uFF11', { count: 5, program: [], programTotal: 0, preview: [], previewTotal: 0 }],
  ];
  for (const [tally, want] of cases) assert.deepStrictEqual(L.tallySummary(tally, 2), want, JSON.stringify(tally));
});

test('the header lists the first inputs on program or preview and counts the rest', () => {
  const cases = [
    ['', '\u2013'], ['0000', '\u2013'], ['1', '1'], ['0101', '2, 4'], ['1111', '1, 2, 3, 4'],
    ['111111', '1, 2, 3, 4 +2'], [EMOJI + '1', '2'],
  ];
  for (const [tally, want] of cases) {
    const summary = L.tallySummary(tally, 4);
    assert.strictEqual(L.onAirText(summary.program, summary.programTotal), want, JSON.stringify(tally));
  }
});

test('a light is red on program, green on preview unless green is disabled, else off', () => {
  const cases = [
    ['1', false, 'red'], ['1', true, 'red'], ['2', false, 'green'], ['2', true, 'off'],
    ['0', false, 'off'], ['', false, 'off'], ['3', false, 'off'], [EMOJI, false, 'off'], [HIGH, false, 'off'],
    ['\uFF11', false, 'off'],
  ];
  for (const [ch, greenDisable, want] of cases) {
    assert.strictEqual(L.lightColour(ch, greenDisable), want, JSON.stringify([ch, greenDisable]));
  }
});

test('a character outside the BMP shifts no later input', () => {
  const tally = '0' + EMOJI + '21' + HIGH + '0' + '1';
  const states = L.tallyHead(tally, Infinity).map(L.tallyState);
  assert.deepStrictEqual(states, ['off', 'off', 'preview', 'program', 'off', 'off', 'program']);
  const colours = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => L.lightColour(L.tallyCharAt(tally, n), false));
  assert.deepStrictEqual(colours, ['off', 'off', 'green', 'red', 'off', 'off', 'red', 'off']);
});

test('the strip stops at SHOWN_INPUTS, counted in code points', () => {
  const n = L.SHOWN_INPUTS;
  const cases = [
    // [tally, inputs in it]
    ['', 0],
    ['0'.repeat(n - 1), n - 1],
    ['0'.repeat(n), n],
    ['0'.repeat(n + 1), n + 1],
    // n inputs in n + 1 UTF-16 units: nothing is left out.
    ['0'.repeat(n - 1) + EMOJI, n],
    // n + 1 inputs, the last a lone surrogate.
    ['0'.repeat(n) + HIGH, n + 1],
    [EMOJI.repeat(n + 1), n + 1],
  ];
  for (const [tally, count] of cases) {
    const label = tally.length + ' units';
    const head = L.tallyHead(tally, n);
    assert.strictEqual(head.length, Math.min(count, n), label);
    assert.strictEqual(L.tallySummary(tally, 4).count, count, label);
    assert.strictEqual(L.moreInputsText(count, head.length) === '', count <= n, label);
  }
});

test('the line under a cut-off strip says how many inputs it leaves out', () => {
  const cases = [
    [0, 0, ''], [5, 5, ''], [1000, 1000, ''],
    [1001, 1000, '\u2026 and 1 more input (not shown)'],
    [1002, 1000, '\u2026 and 2 more inputs (not shown)'],
    [5321, 1000, '\u2026 and 4,321 more inputs (not shown)'],
    [1001000, 1000, '\u2026 and 1,000,000 more inputs (not shown)'],
  ];
  for (const [count, shown, want] of cases) assert.strictEqual(L.moreInputsText(count, shown), want, `${count}/${shown}`);
});

test('inputs past the strip are read from the whole string', () => {
  // About 1 MiB of UTF-16, with pairs before the inputs a light follows.
  const tally = '0'.repeat(1000) + EMOJI.repeat(500) + '21' + '0'.repeat(520000) + HIGH + '1';
  assert.deepStrictEqual(L.tallyHead(tally, L.SHOWN_INPUTS), Array(1000).fill('0'));
  const cases = [[1000, 'off'], [1001, 'off'], [1501, 'green'], [1502, 'red'], [1503, 'off'], [9999, 'off']];
  for (const [input, want] of cases) assert.strictEqual(L.lightColour(L.tallyCharAt(tally, input), false), want, String(input));
  const summary = L.tallySummary(tally, 4);
  assert.deepStrictEqual(summary, { count: 521504, program: [1502, 521504], programTotal: 2, preview: [1501], previewTotal: 1 });
  assert.strictEqual(L.tallyCharAt(tally, 521503), HIGH);
  assert.strictEqual(L.moreInputsText(summary.count, L.SHOWN_INPUTS), '\u2026 and 520,504 more inputs (not shown)');
});

test('the switcher\u2019s input names are read as untrusted data', () => {
  assert.deepStrictEqual(L.readInputNames(['Cam 1', 5, null, 'x'.repeat(200)]), ['Cam 1', '', '', 'x'.repeat(L.MAX_NAME)]);
  assert.deepStrictEqual(L.readInputNames('Cam 1'), []);
  assert.strictEqual(L.readInputNames(new Array(20000).fill('a')).length, L.MAX_INPUT);
  const names = ['Cam 1', 'Cam 2'];
  assert.deepStrictEqual([0, 1, 2, 3, 1.5].map((n) => L.inputName(names, n)), ['', 'Cam 1', 'Cam 2', '', '']);
});
