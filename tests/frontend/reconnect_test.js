// The page's reconnect back-off, on a fake clock.
const test = require('node:test');
const assert = require('node:assert');
const { nextDelay, secondsLeft, createReconnector } = require('../../frontend/reconnect.js');

const { fakeTimers } = require('./fake_timers.js');

test('nextDelay grows 1, 2, 5 then stays at 10; bad attempts count as the first', () => {
  const cases = [[0, 1], [1, 2], [2, 5], [3, 10], [4, 10], [50, 10], [-1, 1], [1.5, 1], [NaN, 1], [undefined, 1]];
  for (const [attempt, want] of cases) assert.strictEqual(nextDelay(attempt), want, `attempt ${attempt}`);
});

test('secondsLeft rounds up and never goes negative', () => {
  const cases = [[1000, 0, 1], [1000, 1, 1], [1000, 999, 1], [1000, 1000, 0], [1000, 5000, 0], [10000, 0, 10], [10000, 1, 10]];
  for (const [deadline, now, want] of cases) assert.strictEqual(secondsLeft(deadline, now), want, `${deadline}-${now}`);
});

test('retries come after 1, 2, 5, 10, 10 s when each attempt fails again', () => {
  const t = fakeTimers(); const fired = [];
  const r = createReconnector({ timers: t, onRetry: () => { fired.push(t.now()); r.schedule(); } });
  r.schedule();
  t.advance(40000);
  assert.deepStrictEqual(fired.slice(0, 6), [1000, 3000, 8000, 18000, 28000, 38000]);
});

test('a second failure report while a retry is pending does not add or advance a retry', () => {
  const t = fakeTimers(); const fired = [];
  const r = createReconnector({ timers: t, onRetry: () => fired.push(t.now()) });
  assert.strictEqual(r.schedule(), 1);
  t.advance(500);
  assert.strictEqual(r.schedule(), 0);
  t.advance(5000);
  assert.deepStrictEqual(fired, [1000]);
  assert.strictEqual(r.schedule(), 2, 'the back-off continued from where it was');
});

test('reset after a good link starts from 1 s again; cancel keeps the back-off', () => {
  const t = fakeTimers();
  const r = createReconnector({ timers: t, onRetry: () => {} });
  r.schedule(); t.advance(1000); r.schedule(); t.advance(2000); r.schedule(); t.advance(5000);
  r.cancel();
  assert.strictEqual(r.schedule(), 10);
  r.reset();
  assert.strictEqual(r.pending(), false);
  assert.strictEqual(r.schedule(), 1);
});

test('cancel stops the retry and the countdown', () => {
  const t = fakeTimers(); let fired = 0; const ticks = [];
  const r = createReconnector({ timers: t, onTick: (s) => ticks.push(s), onRetry: () => fired++ });
  r.schedule(); r.schedule(); r.schedule(); r.schedule(); // still the first pending one
  t.advance(1); r.cancel();
  t.advance(60000);
  assert.strictEqual(fired, 0);
  assert.strictEqual(t.pending(), 0);
  assert.deepStrictEqual(ticks, [1]);
});

test('countdown ticks once per whole second down to 1', () => {
  const t = fakeTimers(); const ticks = [];
  const r = createReconnector({ timers: t, onTick: (s) => ticks.push([t.now(), s]), onRetry: () => {} });
  r.schedule(); t.advance(1000); // first retry
  r.schedule(); t.advance(2000);
  r.schedule(); t.advance(5000);
  assert.deepStrictEqual(ticks, [[0, 1], [1000, 2], [2000, 1], [3000, 5], [4000, 4], [5000, 3], [6000, 2], [7000, 1]]);
  assert.strictEqual(r.secondsLeft(), 0);
});
