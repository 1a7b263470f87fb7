// The page's switcher link: what each event does in each phase.
const test = require('node:test');
const assert = require('node:assert');
const { isLinked, transition } = require('../../frontend/link.js');

const PHASES = ['idle', 'connecting', 'connected', 'disconnected', 'retrying'];
const EVENTS = [
  'connect-clicked', 'retry-due', 'connect-call-failed', 'connect-refused', 'already-connected-checked',
  'disconnect-clicked', 'disconnect-replied', 'auto-reconnect-changed', 'status-connected',
  'status-not-connected', 'status-text', 'connected', 'disconnected', 'error', 'state-found',
];
const LINK_STATES = ['idle', 'connecting', 'connected', 'ended'];

// Reconnect automatically on and a target known, unless a case says otherwise.
const run = (phase, holding, type, facts = {}) =>
  transition({ phase, holding }, { type, auto: true, target: true, ...facts });

const START = ['clear-error', 'new-target', 'render', 'connect'];
const LOST_RETRY = ['retrying', true, 'schedule', ['render']];
const LOST_GIVE_UP = ['disconnected', false, 'cancel', ['render']];
const same = (phase, holding) => [phase, holding, null, []];

// [phase, holding, event, facts] -> [phase, holding, retry, actions]
const CASES = [
  // Connect: from any phase without a live attempt; a pending retry is dropped.
  ['idle', false, 'connect-clicked', {}, ['connecting', true, 'reset', START]],
  ['disconnected', false, 'connect-clicked', {}, ['connecting', true, 'reset', START]],
  ['retrying', true, 'connect-clicked', {}, ['connecting', true, 'reset', START]],
  ['connected', true, 'connect-clicked', {}, same('connected', true)],
  ['connecting', true, 'connect-clicked', {}, same('connecting', true)],

  // A retry goes ahead only while the operator holds the link, wants retries and has a target.
  ['retrying', true, 'retry-due', {}, ['connecting', true, null, ['render', 'connect']]],
  ['retrying', true, 'retry-due', { auto: false }, ['disconnected', true, null, ['render']]],
  ['retrying', true, 'retry-due', { target: false }, ['disconnected', true, null, ['render']]],
  ['retrying', false, 'retry-due', {}, ['disconnected', false, null, ['render']]],
  ['disconnected', false, 'retry-due', {}, same('disconnected', false)],

  // A connect call that never reached the application: back where the attempt started.
  ['connecting', true, 'connect-call-failed', { before: 'idle' }, ['idle', false, null, ['render']]],
  ['connecting', true, 'connect-call-failed', { before: 'disconnected' }, ['disconnected', false, null, ['render']]],
  ['connecting', true, 'connect-call-failed', { before: 'retrying' }, ['disconnected', false, null, ['render']]],

  // Turned down at once: shown, and never retried (a retry would be turned down the same way).
  ['connecting', true, 'connect-refused', { before: 'idle' }, ['idle', false, 'cancel', ['show-error', 'render']]],
  ['connecting', true, 'connect-refused', { before: 'disconnected' }, ['disconnected', false, 'cancel', ['show-error', 'render']]],
  ['connecting', true, 'connect-refused', { before: 'retrying' }, ['disconnected', false, 'cancel', ['show-error', 'render']]],
  ['connecting', true, 'connect-refused', { before: 'connected' }, ['disconnected', false, 'cancel', ['show-error', 'render']]],

  // "Already connected", then the status: still connecting means the link is gone.
  ['connecting', true, 'already-connected-checked', {}, LOST_RETRY],
  ['connecting', true, 'already-connected-checked', { auto: false }, LOST_GIVE_UP],
  ['connected', true, 'already-connected-checked', {}, same('connected', true)],

  // Disconnect lets go at once; the phase follows the reply, and idle stays idle.
  ['connected', true, 'disconnect-clicked', {}, ['connected', false, 'reset', ['disconnect']]],
  ['retrying', true, 'disconnect-clicked', {}, ['retrying', false, 'reset', ['disconnect']]],
  ['connected', false, 'disconnect-replied', {}, ['disconnected', false, null, ['render']]],
  ['retrying', false, 'disconnect-replied', {}, ['disconnected', false, null, ['render']]],
  ['idle', false, 'disconnect-replied', {}, ['idle', false, null, ['render']]],
  ['connected', false, 'disconnect-replied', { failed: true }, ['disconnected', false, null, ['show-error', 'render']]],

  // Turning Reconnect automatically off drops a pending retry and the wait for it.
  ['retrying', true, 'auto-reconnect-changed', { auto: false }, ['disconnected', false, 'reset', ['render']]],
  ['connected', true, 'auto-reconnect-changed', { auto: false }, ['connected', true, 'reset', []]],
  ['retrying', true, 'auto-reconnect-changed', { auto: true }, same('retrying', true)],

  // The application's status: a live link is taken as the operator's.
  ['idle', false, 'status-connected', {}, ['connected', true, 'reset', ['default-target', 'render']]],
  ['retrying', true, 'status-connected', {}, ['connected', true, 'reset', ['default-target', 'render']]],
  ['connected', true, 'status-not-connected', {}, LOST_RETRY],
  ['connected', true, 'status-not-connected', { target: false }, LOST_GIVE_UP],
  ['retrying', true, 'status-not-connected', {}, ['retrying', true, null, ['render']]],
  ['idle', false, 'status-not-connected', {}, ['idle', false, null, ['render']]],

  // onStatusUpdate: only "Connecting..." moves the page, and never off a live link.
  ['idle', false, 'status-text', { text: 'Connecting...' }, ['connecting', false, null, ['render']]],
  ['retrying', true, 'status-text', { text: 'Connecting...' }, ['connecting', true, null, ['render']]],
  ['connected', true, 'status-text', { text: 'Connecting...' }, same('connected', true)],
  ['idle', false, 'status-text', { text: 'Connecting' }, same('idle', false)],

  // onConnected: the link is up, the back-off starts afresh, an old error goes.
  ['connecting', true, 'connected', {}, ['connected', true, 'reset', ['clear-error', 'render']]],
  ['retrying', true, 'connected', {}, ['connected', true, 'reset', ['clear-error', 'render']]],
  ['disconnected', false, 'connected', {}, ['connected', true, 'reset', ['clear-error', 'render']]],

  // onDisconnected: retried only when wanted; a second report of the same end changes nothing.
  ['connected', true, 'disconnected', {}, LOST_RETRY],
  ['connecting', true, 'disconnected', {}, LOST_RETRY],
  ['connected', true, 'disconnected', { auto: false }, LOST_GIVE_UP],
  ['connected', true, 'disconnected', { target: false }, LOST_GIVE_UP],
  ['connected', false, 'disconnected', {}, LOST_GIVE_UP],
  ['retrying', true, 'disconnected', {}, same('retrying', true)],
  ['disconnected', false, 'disconnected', {}, same('disconnected', false)],
  ['idle', false, 'disconnected', {}, same('idle', false)],

  // onError: always shown; ends a live link or attempt, never adds a second retry.
  ['connecting', true, 'error', {}, ['retrying', true, 'schedule', ['show-error', 'render']]],
  ['connected', true, 'error', {}, ['retrying', true, 'schedule', ['show-error', 'render']]],
  ['connecting', true, 'error', { auto: false }, ['disconnected', false, 'cancel', ['show-error', 'render']]],
  ['connecting', false, 'error', {}, ['disconnected', false, 'cancel', ['show-error', 'render']]],
  ['retrying', true, 'error', {}, ['retrying', true, null, ['show-error']]],
  ['disconnected', false, 'error', {}, ['disconnected', false, null, ['show-error']]],
  ['idle', false, 'error', {}, ['idle', false, null, ['show-error']]],

  // The application's own account of the link, when the page loads or comes back.
  // A live link or attempt is the operator's, with the application's target.
  ['idle', false, 'state-found', { link: 'connected' }, ['connected', true, 'reset', ['clear-error', 'state-target', 'render']]],
  ['retrying', true, 'state-found', { link: 'connected' }, ['connected', true, 'reset', ['clear-error', 'state-target', 'render']]],
  ['idle', false, 'state-found', { link: 'connecting' }, ['connecting', true, 'reset', ['state-target', 'render']]],
  ['disconnected', false, 'state-found', { link: 'connecting' }, ['connecting', true, 'reset', ['state-target', 'render']]],
  // A link that ended by itself is retried by the page, as one it saw end:
  // even by a page that had given up while the application was out of reach.
  ['idle', false, 'state-found', { link: 'ended' }, ['retrying', true, 'schedule', ['state-target', 'render']]],
  ['connected', true, 'state-found', { link: 'ended' }, ['retrying', true, 'schedule', ['state-target', 'render']]],
  ['disconnected', false, 'state-found', { link: 'ended' }, ['retrying', true, 'schedule', ['state-target', 'render']]],
  ['retrying', true, 'state-found', { link: 'ended' }, ['retrying', true, 'schedule', ['state-target', 'render']]],
  ['idle', false, 'state-found', { link: 'ended', auto: false }, ['disconnected', false, 'cancel', ['state-target', 'render']]],
  ['idle', false, 'state-found', { link: 'ended', target: false }, ['disconnected', false, 'cancel', ['state-target', 'render']]],
  // No link: nothing is retried, and a page that had one shows it gone.
  ['idle', false, 'state-found', { link: 'idle' }, ['idle', false, 'reset', ['render']]],
  ['connected', true, 'state-found', { link: 'idle' }, ['disconnected', false, 'reset', ['render']]],
  ['retrying', true, 'state-found', { link: 'idle' }, ['disconnected', false, 'reset', ['render']]],
];

test('each event in each phase: next phase, holding, retry and actions', () => {
  for (const [phase, holding, type, facts, [wantPhase, wantHolding, wantRetry, wantActions]] of CASES) {
    const label = `${type} ${JSON.stringify(facts)} in ${phase}${holding ? ' (held)' : ''}`;
    assert.deepStrictEqual(run(phase, holding, type, facts),
      { phase: wantPhase, holding: wantHolding, retry: wantRetry, actions: wantActions }, label);
  }
});

// The page enters a phase only through 'render', and connects only once it shows 'connecting'.
test('every outcome is a known phase, shown whenever it changes, and connects only from connecting', () => {
  for (const phase of PHASES) for (const holding of [false, true]) for (const type of EVENTS) {
    for (const auto of [false, true]) for (const target of [false, true]) for (const before of PHASES) for (const link of LINK_STATES) {
      const facts = { auto, target, before, link, text: 'Connecting...', failed: true };
      const next = run(phase, holding, type, facts);
      const label = `${type} ${JSON.stringify(facts)} in ${phase}${holding ? ' (held)' : ''}`;
      assert.ok(PHASES.includes(next.phase), label);
      if (next.phase !== phase) assert.ok(next.actions.includes('render'), label);
      const connect = next.actions.indexOf('connect');
      if (connect >= 0) {
        assert.strictEqual(next.phase, 'connecting', label);
        assert.ok(next.actions.indexOf('render') < connect, label);
      }
    }
  }
});

// Whole runs as the page sees them, each retry operation counted.
test('runs of events: one retry per end of the link, none after Disconnect', () => {
  const runs = [
    ['an end reported as an error and then as the link ending costs one retry',
      ['connect-clicked', 'connected', 'error', 'disconnected'], 'retrying', ['reset', 'reset', 'schedule']],
    ['a retry that links again starts the back-off afresh',
      ['connect-clicked', 'connected', 'disconnected', 'retry-due', 'connected'], 'connected',
      ['reset', 'reset', 'schedule', 'reset']],
    ['a failed retry waits again',
      ['connect-clicked', 'connected', 'disconnected', 'retry-due', 'error'], 'retrying',
      ['reset', 'reset', 'schedule', 'schedule']],
    ['a page loaded while the link was lost goes on retrying, and starts afresh once it links',
      ['state-found:ended', 'retry-due', 'error', 'retry-due', 'connected'], 'connected',
      ['schedule', 'schedule', 'reset']],
    ['a page that comes back to a link another page ended lets it go',
      ['connect-clicked', 'connected', 'state-found:idle', 'disconnected', 'error'], 'disconnected',
      ['reset', 'reset', 'reset']],
    ['after Disconnect the link ending retries nothing',
      ['connect-clicked', 'connected', 'disconnect-clicked', 'disconnect-replied', 'disconnected', 'error'],
      'disconnected', ['reset', 'reset', 'reset']],
  ];
  for (const [name, events, wantPhase, wantRetries] of runs) {
    let link = { phase: 'idle', holding: false };
    let before = link.phase;
    const retries = [];
    for (const step of events) {
      const [type, linkState] = step.split(':');
      const next = transition(link, { type, auto: true, target: true, before, link: linkState });
      if (next.actions.includes('connect')) before = link.phase;
      if (next.retry) retries.push(next.retry);
      link = { phase: next.phase, holding: next.holding };
    }
    assert.strictEqual(link.phase, wantPhase, name);
    assert.deepStrictEqual(retries, wantRetries, name);
  }
});

test('isLinked: the fields are locked while connecting, connected or waiting to retry', () => {
  const cases = [['idle', false], ['connecting', true], ['connected', true], ['disconnected', false], ['retrying', true]];
  for (const [phase, want] of cases) assert.strictEqual(isLinked(phase), want, phase);
});
