// The page's bridge over a WebSocket, with a fake socket on a fake clock.
const test = require('node:test');
const assert = require('node:assert');
const {
  ENDED, TAKEN_OVER, LOST, retryDelay, toBase64, fromBase64, runNotifications, createSession,
} = require('../../frontend/socket_bridge.js');

const LOST_RECORD = { success: false, error: LOST };

const { fakeTimers } = require('./fake_timers.js');

class FakeSocket {
  constructor() { this.sent = []; }
  send(text) { this.sent.push(JSON.parse(text)); }
  open() { this.onopen(); }
  frame(message) { this.onmessage({ data: typeof message === 'string' ? message : JSON.stringify(message) }); }
  close(code) { this.onclose({ code }); }
}

// A session whose sockets, notifications and states are kept for the checks.
function fixture() {
  const timers = fakeTimers();
  const f = { timers, sockets: [], opens: [], states: [], seen: [], thrown: [], handlers: {} };
  f.session = createSession({
    operations: ['get_state', 'connect', 'quit'],
    open: () => {
      const s = new FakeSocket();
      f.sockets.push({ socket: s, at: timers.now() });
      return s;
    },
    notify: (name, args) => f.handlers[name](...args),
    onOpen: (first) => f.opens.push(first),
    onState: (state) => f.states.push(state),
    timers,
    rethrow: (e) => f.thrown.push(e.message),
  });
  f.socket = () => f.sockets[f.sockets.length - 1].socket;
  f.session.start();
  f.socket().open();
  return f;
}

test('retryDelay: 0.5 s, 1 s, 2 s, then every 3 s; a bad attempt counts as the first', () => {
  const cases = [[0, 500], [1, 1000], [2, 2000], [3, 3000], [40, 3000], [-1, 500], [1.5, 500], [undefined, 500]];
  for (const [attempt, want] of cases) assert.strictEqual(retryDelay(attempt), want, `attempt ${attempt}`);
});

test('each answer resolves its own call, whatever order the answers come in', async () => {
  const f = fixture();
  const a = f.session.api.get_state();
  const b = f.session.api.connect('vMix', '127.0.0.2');
  assert.deepStrictEqual(f.socket().sent, [
    { call: 1, op: 'get_state', args: [] },
    { call: 2, op: 'connect', args: ['vMix', '127.0.0.2'] },
  ]);
  f.socket().frame({ answer: 2, result: { success: true } });
  f.socket().frame({ answer: 99, result: { success: true, stray: true } });
  f.socket().frame({ answer: null, result: { success: false, error: 'Malformed' } });
  f.socket().frame('{not json');
  f.socket().frame({ answer: 1, result: { success: true, link: 'idle' } });
  assert.deepStrictEqual(await b, { success: true });
  assert.deepStrictEqual(await a, { success: true, link: 'idle' });
});

test('a notify frame runs its handlers in order, each guarded, then says done once', async () => {
  const f = fixture();
  const order = [];
  f.handlers = {
    onTallyUpdate: (t) => order.push(['tally', t]),
    onError: () => { throw new Error('handler broke'); },
    onLightStatus: (ip, record) => order.push(['light', ip, record.ok]),
  };
  const call = f.session.api.get_state().then((r) => order.push(['answer', r.success]));
  f.socket().frame({ notify: [
    { name: 'onTallyUpdate', args: ['0120'] },
    { name: 'onError', args: ['x'] },
    { name: 'onLightStatus', args: ['10.0.0.5', { ok: true }] },
  ] });
  // The answer to a call comes after the notifications raised before it returned.
  f.socket().frame({ answer: 1, result: { success: true } });
  await call;
  assert.deepStrictEqual(order, [['tally', '0120'], ['light', '10.0.0.5', true], ['answer', true]]);
  assert.deepStrictEqual(f.thrown, ['handler broke']);
  assert.deepStrictEqual(f.socket().sent.filter((m) => m.done), [{ done: true }]);
});

test('a notify frame reaches only the page\u2019s on... handlers, and is answered done whatever it holds', () => {
  const cases = [
    ['not a list', { notify: 'onTallyUpdate' }, []],
    ['names that are no handler', { notify: [{ name: 'alert', args: [] }, { name: 'on', args: [] },
      { name: 'onX.y', args: [] }, { name: 7 }, null, { name: 'onConnected' }] }, [['onConnected', []]]],
    ['arguments not a list', { notify: [{ name: 'onTallyUpdate', args: '0120' }] }, [['onTallyUpdate', []]]],
    ['empty', { notify: [] }, []],
  ];
  for (const [name, frame, want] of cases) {
    const f = fixture();
    const ran = [];
    f.handlers = new Proxy({}, { get: (_, handler) => (...args) => ran.push([handler, args]) });
    f.socket().frame(frame);
    assert.deepStrictEqual(ran, want, name);
    assert.deepStrictEqual(f.socket().sent, [{ done: true }], name);
  }
});

test('runNotifications rethrows every throw and still runs the rest', () => {
  const ran = [];
  const thrown = [];
  runNotifications([{ name: 'onA' }, { name: 'onB' }, { name: 'onC' }], (name) => {
    ran.push(name);
    if (name !== 'onB') throw new Error(name);
  }, (e) => thrown.push(e.message));
  assert.deepStrictEqual(ran, ['onA', 'onB', 'onC']);
  assert.deepStrictEqual(thrown, ['onA', 'onC']);
});

test('a dropped socket: calls under way and calls meanwhile fail plainly; it comes back with the back-off', async () => {
  const f = fixture();
  const underWay = f.session.api.get_state();
  f.socket().close(1006);
  assert.deepStrictEqual(await underWay, LOST_RECORD);
  assert.deepStrictEqual(await f.session.api.connect('vMix', '127.0.0.2'), LOST_RECORD);
  assert.strictEqual(f.session.state(), 'reconnecting');

  // Each attempt fails again: the waits after each end are 0.5, 1, 2, 3, 3 s.
  const waits = [];
  for (let i = 0; i < 5; i += 1) {
    const endedAt = f.timers.now();
    const count = f.sockets.length;
    f.timers.advance(10000);
    assert.strictEqual(f.sockets.length, count + 1, 'one attempt per wait');
    waits.push(f.sockets[count].at - endedAt);
    if (i < 4) f.socket().close(1006);
  }
  assert.deepStrictEqual(waits, [500, 1000, 2000, 3000, 3000]);

  // Up again: the page is told it is back, not ready afresh, and the back-off starts over.
  f.socket().open();
  assert.deepStrictEqual(f.opens, [true, false]);
  assert.strictEqual(f.session.state(), 'open');
  const again = f.session.api.get_state();
  assert.deepStrictEqual(f.socket().sent, [{ call: 2, op: 'get_state', args: [] }]);
  f.socket().frame({ answer: 2, result: { success: true } });
  assert.deepStrictEqual(await again, { success: true });
  const before = f.sockets.length;
  f.socket().close(1001);
  f.timers.advance(499);
  assert.strictEqual(f.sockets.length, before);
  f.timers.advance(1);
  assert.strictEqual(f.sockets.length, before + 1);
});

test('a socket the application refuses to open is tried again like a dropped one', () => {
  const timers = fakeTimers();
  let tries = 0;
  const session = createSession({
    operations: [], timers, onOpen: () => {}, notify: () => {},
    open: () => { tries += 1; if (tries < 3) throw new Error('refused'); return new FakeSocket(); },
  });
  session.start();
  assert.strictEqual(session.state(), 'reconnecting');
  timers.advance(500 + 1000);
  assert.strictEqual(tries, 3);
});

test('taken over by another page, or ended: no reconnect by itself; only a take-over comes back on request', async () => {
  const cases = [
    [TAKEN_OVER, 'elsewhere', true],
    [ENDED, 'ended', false],
  ];
  for (const [code, state, canUseHere] of cases) {
    const f = fixture();
    const underWay = f.session.api.get_state();
    f.socket().close(code);
    assert.deepStrictEqual(await underWay, LOST_RECORD, state);
    assert.strictEqual(f.session.state(), state);
    f.timers.advance(60000);
    assert.strictEqual(f.sockets.length, 1, `${state}: reconnected by itself`);
    assert.deepStrictEqual(await f.session.api.get_state(), LOST_RECORD, state);

    f.session.useHere();
    assert.strictEqual(f.sockets.length, canUseHere ? 2 : 1, state);
    if (!canUseHere) continue;
    assert.strictEqual(f.session.state(), 'connecting');
    f.socket().open();
    assert.deepStrictEqual(f.opens, [true, false], state);
    assert.deepStrictEqual(f.states, ['open', 'elsewhere', 'connecting', 'open'], state);
  }
});

test('the program ending answers a quit under way; any other end loses the calls under way', async () => {
  const cases = [[ENDED, { success: true }], [TAKEN_OVER, LOST_RECORD], [1006, LOST_RECORD]];
  for (const [code, wantQuit] of cases) {
    const f = fixture();
    const quit = f.session.api.quit();
    const other = f.session.api.get_state();
    f.socket().close(code);
    assert.deepStrictEqual(await quit, wantQuit, `quit, close ${code}`);
    assert.deepStrictEqual(await other, LOST_RECORD, `get_state, close ${code}`);
  }
});

test('a socket given up reports nothing more', async () => {
  const f = fixture();
  const old = f.socket();
  old.close(TAKEN_OVER);
  f.session.useHere();
  const call = f.session.api.get_state();
  // Not open yet: the call fails at once rather than waiting for a socket that may never come.
  assert.deepStrictEqual(await call, LOST_RECORD);
  f.socket().open();
  const pending = f.session.api.get_state();
  old.frame({ answer: 1, result: { success: true, old: true } });
  old.close(1006);
  assert.strictEqual(f.session.state(), 'open');
  assert.deepStrictEqual(f.socket().sent, [{ call: 1, op: 'get_state', args: [] }]);
  f.socket().frame({ answer: 1, result: { success: true } });
  assert.deepStrictEqual(await pending, { success: true });
});

test('base64 carries any bytes both ways unchanged', () => {
  const big = new Uint8Array(100000);
  for (let i = 0; i < big.length; i += 1) big[i] = (i * 7919) & 0xff;
  const cases = [
    ['empty', new Uint8Array([])],
    ['UTF-8 with a byte-order mark', new Uint8Array(Buffer.from('\ufeffIP=10.0.0.1\r\nn\u00e4me', 'utf8'))],
    ['Latin-1, not UTF-8', new Uint8Array([0x49, 0x50, 0x3d, 0xe4, 0x0d, 0x0a])],
    ['every byte value', Uint8Array.from({ length: 256 }, (_, i) => i)],
    ['more than one chunk', big],
  ];
  for (const [name, bytes] of cases) {
    const text = toBase64(bytes);
    assert.strictEqual(text, Buffer.from(bytes).toString('base64'), name);
    assert.deepStrictEqual(fromBase64(text), bytes, name);
  }
  assert.strictEqual(fromBase64('not base64!'), null);
});
