// The crew's phone pages without a DOM: the live record read as untrusted
// data, what an input shows, the links that carry the access code, and the
// socket kept up on a fake clock.
const test = require('node:test');
const assert = require('node:assert');
const {
  MAX_LABEL_CHARS, WORDS, readState, shows, lostWords, labelFor, retryDelay, codeFrom, programOnlyFrom,
  inputFromPath, pickerUrl, tallyUrl, fileUrl, liveUrl, wakeMode, createLive, SILENCE_LIMIT_MS,
} = require('../../frontend/crew/crew_state.js');
const { fakeTimers } = require('./fake_timers.js');

const LIVE = { linked: true, tally: '0120', inputs: [{ number: 1, label: 'Cam 1' }, { number: 2, label: 'Cam 2' }] };

test('a live record is read as it is sent', () => {
  assert.deepStrictEqual(readState(JSON.stringify(LIVE)), LIVE);
  assert.deepStrictEqual(readState(LIVE), LIVE);
});

test('a malformed record never throws and never shows a tally it cannot vouch for', () => {
  const UNKNOWN = { linked: false, tally: '', inputs: [] };
  const cases = [
    ['not JSON', '{"linked": true, "tally": "1"', UNKNOWN],
    ['JSON but not a record', '[1, 2]', UNKNOWN],
    ['null', 'null', UNKNOWN],
    ['a binary frame', new ArrayBuffer(4), UNKNOWN],
    ['undefined', undefined, UNKNOWN],
    ['linked only when exactly true', { linked: 'true', tally: '1' }, { linked: false, tally: '1', inputs: [] }],
    ['a tally that is not text', { linked: true, tally: [1, 2] }, UNKNOWN],
    ['a missing tally', { linked: true, inputs: [] }, UNKNOWN],
    ['an empty tally is all off, not unknown', { linked: true, tally: '' }, { linked: true, tally: '', inputs: [] }],
    ['a link with no tally yet', { linked: true, tally: null, inputs: [{ number: 1, label: 'Cam 1' }] },
      { linked: true, tally: null, inputs: [{ number: 1, label: 'Cam 1' }] }],
    ['no link and no tally', { linked: false, tally: null }, UNKNOWN],
    ['inputs that are not a list', { linked: true, tally: '1', inputs: { number: 1 } },
      { linked: true, tally: '1', inputs: [] }],
  ];
  for (const [name, frame, want] of cases) assert.deepStrictEqual(readState(frame), want, name);
  assert.strictEqual(readState({ linked: true, tally: '1'.repeat(50000) }).tally.length, 1000, 'a tally is bounded');
});

test('the picker\u2019s inputs: only whole numbers 1..1000, once each, in order, always with a label', () => {
  const long = '\u{1F3A5}'.repeat(MAX_LABEL_CHARS + 5);  // a character outside the BMP: two UTF-16 units each
  const { inputs } = readState({
    linked: true,
    tally: '',
    inputs: [
      { number: 3, label: 'Jib' },
      { number: 1, label: '  ' },
      { number: 2 },
      { number: 3, label: 'Jib again' },
      { number: 0, label: 'zero' },
      { number: 1001, label: 'too high' },
      { number: 2.5, label: 'half' },
      { number: '4', label: 'a number as text' },
      null,
      'Cam 9',
      { number: 5, label: 'Line\none\u0007\u2028two' },
      { number: 6, label: 42 },
      { number: 7, label: long },
      { number: 8, label: '\u0627\u0644\u0643\u0627\u0645\u064a\u0631\u0627 \u0661' },
    ],
  });
  assert.deepStrictEqual(inputs, [
    { number: 1, label: 'Input 1' },
    { number: 2, label: 'Input 2' },
    { number: 3, label: 'Jib' },
    { number: 5, label: 'Line one two' },
    { number: 6, label: 'Input 6' },
    { number: 7, label: '\u{1F3A5}'.repeat(MAX_LABEL_CHARS) },
    { number: 8, label: '\u0627\u0644\u0643\u0627\u0645\u064a\u0631\u0627 \u0661' },
  ]);
  const many = Array.from({ length: 3000 }, (_, i) => ({ number: (i % 1200) + 1, label: `C${i}` }));
  assert.strictEqual(readState({ linked: true, tally: '', inputs: many }).inputs.length, 1000, 'the list is bounded');
});

test('what an input shows, with and without program only', () => {
  const state = (tally, linked = true) => ({ linked, tally, inputs: [] });
  // [case, state, input, shows, shows with program only]
  const cases = [
    ['program', state('0120'), 2, 'program', 'program'],
    ['preview', state('0120'), 3, 'preview', 'off'],
    ['off', state('0120'), 1, 'off', 'off'],
    ['beyond the tally string', state('0120'), 5, 'off', 'off'],
    ['empty tally', state(''), 1, 'off', 'off'],
    ['any other mark is off', state('3x 9'), 1, 'off', 'off'],
    ['no switcher, whatever the tally says', state('111', false), 1, 'no-switcher', 'no-switcher'],
    ['linked, its first tally still to come', state(null), 1, 'waiting', 'waiting'],
    ['no state to trust', null, 1, 'lost', 'lost'],
    ['input 1000', state(`${'0'.repeat(999)}1`), 1000, 'program', 'program'],
    ['not an input', state('1111'), 0, 'off', 'off'],
  ];
  for (const [name, s, input, want, wantProgramOnly] of cases) {
    assert.strictEqual(shows(s, input, false), want, name);
    assert.strictEqual(shows(s, input, true), wantProgramOnly, `${name}, program only`);
  }
  assert.deepStrictEqual(['program', 'preview', 'off'].map((s) => WORDS[s]), ['ON AIR', 'PREVIEW', 'off']);
});

test('the label of an input: from the list, else "Input N"', () => {
  const state = readState({ linked: true, tally: '', inputs: [{ number: 4, label: 'Stage left' }] });
  assert.strictEqual(labelFor(state, 4), 'Stage left');
  assert.strictEqual(labelFor(state, 9), 'Input 9');
  assert.strictEqual(labelFor(null, 9), 'Input 9');
});

test('retryDelay: 0.5 s, 1 s, 2 s, then every 3 s; a bad attempt counts as the first', () => {
  const cases = [[0, 500], [1, 1000], [2, 2000], [3, 3000], [40, 3000], [-1, 500], [1.5, 500], [undefined, 500]];
  for (const [attempt, want] of cases) assert.strictEqual(retryDelay(attempt), want, `attempt ${attempt}`);
});

test('the input a page is for, from its path', () => {
  const cases = [
    ['/tally/1', 1], ['/tally/1000', 1000], ['/tally/07', 7],
    ['/tally/0', null], ['/tally/1001', null], ['/tally/', null], ['/tally/-3', null], ['/tally/2.5', null],
    ['/tally/3/', null], ['/tally/3x', null], ['/tally/99999', null], ['/tally', null], ['/', null], [undefined, null],
  ];
  for (const [path, want] of cases) assert.strictEqual(inputFromPath(path), want, String(path));
});

test('every link carries the access code; program only stays in the tally page\u2019s address', () => {
  const cases = [
    ['picker, no code', pickerUrl(''), '/'],
    ['picker', pickerUrl('abc123'), '/?code=abc123'],
    ['tally, no code', tallyUrl(3, '', false), '/tally/3'],
    ['tally', tallyUrl(3, 'abc123', false), '/tally/3?code=abc123'],
    ['tally, program only', tallyUrl(3, 'abc123', true), '/tally/3?code=abc123&view=program'],
    ['tally, program only, no code', tallyUrl(12, '', true), '/tally/12?view=program'],
    ['a file', fileUrl('awake.webm', 'abc123'), '/awake.webm?code=abc123'],
    ['an odd code is escaped, not passed raw', tallyUrl(1, 'a&view=x#', false), '/tally/1?code=a%26view%3Dx%23'],
    ['the socket', liveUrl({ protocol: 'http:', host: '127.0.0.1:8100' }, 'abc123'), 'ws://127.0.0.1:8100/live?code=abc123'],
    ['the socket, no code', liveUrl({ protocol: 'http:', host: '127.0.0.1:8100' }, ''), 'ws://127.0.0.1:8100/live'],
    ['the socket of a secure page', liveUrl({ protocol: 'https:', host: '[::1]:8100' }, 'x'), 'wss://[::1]:8100/live?code=x'],
  ];
  for (const [name, got, want] of cases) assert.strictEqual(got, want, name);

  const search = [
    ['?code=abc123&view=program', 'abc123', true],
    ['?view=program&code=abc123', 'abc123', true],
    ['?view=PROGRAM', '', false],
    ['?code=', '', false],
    ['', '', false],
    [undefined, '', false],
  ];
  for (const [query, code, programOnly] of search) {
    assert.strictEqual(codeFrom(query), code, String(query));
    assert.strictEqual(programOnlyFrom(query), programOnly, String(query));
  }
  // What a page reads back from its own address is what it was given.
  const address = new URL(tallyUrl(5, 'Zz9', true), 'http://127.0.0.1:8100');
  assert.deepStrictEqual([inputFromPath(address.pathname), codeFrom(address.search), programOnlyFrom(address.search)],
    [5, 'Zz9', true]);
});

test('how the screen is kept awake', () => {
  const cases = [
    [{ secure: true, wakeLock: true, video: true }, 'wake-lock'],
    [{ secure: false, wakeLock: true, video: true }, 'tap'],   // plain HTTP on the LAN
    [{ secure: true, wakeLock: false, video: true }, 'tap'],
    [{ secure: false, wakeLock: false, video: false }, 'none'],
    [{ secure: true, wakeLock: true, video: false }, 'wake-lock'],
  ];
  for (const [options, want] of cases) assert.strictEqual(wakeMode(options), want, JSON.stringify(options));
});

// --- The socket ----------------------------------------------------------------

class FakeSocket {
  constructor(log) {
    this.log = log;
    this.closed = false;
  }
  send(text) { this.log.sent.push(text); }
  close() { this.closed = true; }
  frame(data) { this.onmessage({ data: typeof data === 'string' ? data : JSON.stringify(data) }); }
  end(code) { this.onclose({ code }); }
}

function liveFixture(openFails = () => false) {
  const timers = fakeTimers();
  const f = { timers, sockets: [], changes: [], sent: [] };
  f.live = createLive({
    open: () => {
      if (openFails()) throw new Error('refused');
      const s = new FakeSocket(f);
      f.sockets.push({ socket: s, at: timers.now() });
      return s;
    },
    onChange: (change) => f.changes.push(change),
    timers,
  });
  f.socket = () => f.sockets[f.sockets.length - 1].socket;
  f.last = () => f.changes[f.changes.length - 1];
  f.live.start();
  return f;
}

test('lost Vantrel: no state shown at once, then tries after 0.5, 1, 2, 3, 3 s; back, it shows the state sent', () => {
  const f = liveFixture();
  f.socket().frame(LIVE);
  assert.deepStrictEqual(f.last(), { status: 'live', state: LIVE });

  f.socket().end(1006);
  assert.deepStrictEqual(f.last(), { status: 'lost', state: null }, 'the last colour must not stay');
  assert.strictEqual(shows(f.last().state, 2, false), 'lost');
  assert.strictEqual(lostWords(f.last().status), 'Lost Vantrel \u2013 trying again\u2026');

  const waits = [];
  for (let i = 0; i < 5; i += 1) {
    const endedAt = f.timers.now();
    const count = f.sockets.length;
    f.timers.advance(10000);
    assert.strictEqual(f.sockets.length, count + 1, 'one try per wait');
    waits.push(f.sockets[count].at - endedAt);
    if (i < 4) f.socket().end(1006);
  }
  assert.deepStrictEqual(waits, [500, 1000, 2000, 3000, 3000]);
  assert.strictEqual(f.live.status(), 'lost', 'still lost until a state comes');

  const back = { linked: true, tally: '2', inputs: [] };
  f.socket().frame(back);
  assert.deepStrictEqual(f.last(), { status: 'live', state: back });

  // Once a state has come, the back-off starts over.
  const count = f.sockets.length;
  f.socket().end(1001);
  f.timers.advance(499);
  assert.strictEqual(f.sockets.length, count);
  f.timers.advance(1);
  assert.strictEqual(f.sockets.length, count + 1);
  assert.deepStrictEqual(f.sent, [], 'the page never speaks on the socket');
});

test('a socket silent past the server\u2019s repeats is dropped and shown lost, not its last colour', () => {
  const f = liveFixture();
  const first = f.socket();
  first.frame(LIVE);
  f.timers.advance(SILENCE_LIMIT_MS - 1);
  first.frame(LIVE);  // a repeat: still live
  f.timers.advance(SILENCE_LIMIT_MS - 1);
  assert.deepStrictEqual(f.last(), { status: 'live', state: LIVE });
  f.timers.advance(1);
  assert.deepStrictEqual(f.last(), { status: 'lost', state: null });
  assert.ok(first.closed, 'the silent socket is closed');
  f.timers.advance(500);
  assert.notStrictEqual(f.socket(), first, 'and a new one tried');
});

test('a socket that cannot even be made is tried again like a lost one', () => {
  let refusals = 2;
  const f = liveFixture(() => refusals-- > 0);
  assert.strictEqual(f.live.status(), 'lost');
  f.timers.advance(500 + 1000);
  assert.strictEqual(f.sockets.length, 1);
  f.socket().frame(LIVE);
  assert.strictEqual(f.live.status(), 'live');
});

test('online or in view again while lost: tries at once, and the back-off timer is not left behind', () => {
  const f = liveFixture();
  f.socket().end(1006);
  f.timers.advance(500);
  f.socket().end(1006);          // now waiting 1 s
  const count = f.sockets.length;
  f.live.refresh();
  assert.strictEqual(f.sockets.length, count + 1, 'at once');
  assert.strictEqual(f.timers.pending(), 1, 'the new socket\u2019s silence watch alone: no second try queued');
  f.socket().frame(LIVE);
  f.timers.advance(SILENCE_LIMIT_MS - 1);
  assert.strictEqual(f.sockets.length, count + 1);
});

test('in view again while live: a fresh socket, nothing shown until it sends, the old one silenced', () => {
  const f = liveFixture();
  const old = f.socket();
  f.socket().frame(LIVE);
  // Kept, as a browser may still deliver events it had queued for the old socket.
  const { onmessage: oldMessage, onclose: oldClose } = old;
  f.live.refresh();
  assert.strictEqual(old.closed, true);
  assert.strictEqual(f.sockets.length, 2);
  assert.deepStrictEqual(f.last(), { status: 'connecting', state: null });
  assert.strictEqual(lostWords('connecting'), 'Connecting to Vantrel\u2026');

  // The old socket's last words and its close change nothing.
  const seen = f.changes.length;
  oldMessage({ data: JSON.stringify({ linked: true, tally: '1', inputs: [] }) });
  oldClose({ code: 1006 });
  assert.strictEqual(f.changes.length, seen);
  f.timers.advance(SILENCE_LIMIT_MS - 1);
  assert.strictEqual(f.sockets.length, 2, 'no retry for a socket given up');

  const now = { linked: true, tally: '02', inputs: [] };
  f.socket().frame(now);
  assert.deepStrictEqual(f.last(), { status: 'live', state: now });
});

test('a garbage frame on a live socket shows grey, not the colour before it', () => {
  const f = liveFixture();
  f.socket().frame({ linked: true, tally: '1', inputs: [] });
  assert.strictEqual(shows(f.last().state, 1, false), 'program');
  f.socket().frame('{oops');
  assert.strictEqual(shows(f.last().state, 1, false), 'no-switcher');
});
