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

test('the bridge gets inputs as text and green_disable as a strict boolean', () => {
  assert.deepStrictEqual(
    L.lightsForBridge([{ ip: 'a', input: 7, greenDisable: true }, { ip: 'a', input: 12, greenDisable: 'yes' }]),
    [{ ip: 'a', input_num: '7', green_disable: true }, { ip: 'a', input_num: '12', green_disable: false }]);
  assert.deepStrictEqual(L.lightsForBridge([]), []);
});

test('a preset becomes page state; repeated addresses and their order are kept', () => {
  const page = L.presetToPage({
    switcher_type: 'ATEM', ip: ' 10.0.0.9 ', flash_mode: true,
    tally_lights: [
      { ip: '192.168.1.61', input_num: '1', green_disable: false },
      { ip: '192.168.1.62', input_num: '2', green_disable: true },
      { ip: '192.168.1.61', input_num: '4', green_disable: false },
      { ip: '192.168.1.63', input_num: '12', green_disable: false },
    ],
  }, TYPES);
  assert.deepStrictEqual(page, {
    type: 'ATEM', typeKnown: true, ip: '10.0.0.9', flashMode: true,
    lights: [
      { ip: '192.168.1.61', input: 1, greenDisable: false },
      { ip: '192.168.1.62', input: 2, greenDisable: true },
      { ip: '192.168.1.61', input: 4, greenDisable: false },
      { ip: '192.168.1.63', input: 12, greenDisable: false },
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
