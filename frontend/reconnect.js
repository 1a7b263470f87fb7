// Back-off for reconnecting after the link ends or fails: wait 1 s, 2 s,
// 5 s, then every 10 s until a link comes up or the operator gives up.
// Kept apart from the page so it can be reasoned about (and run under
// Node) without a DOM; timers and the clock are passed in.
(function (root) {
  'use strict';

  const FIRST_DELAYS_S = [1, 2, 5];
  const STEADY_DELAY_S = 10;

  // Seconds to wait before retry number `attempt` (0 = the first retry).
  function nextDelay(attempt) {
    if (!Number.isInteger(attempt) || attempt < 0) attempt = 0;
    return attempt < FIRST_DELAYS_S.length ? FIRST_DELAYS_S[attempt] : STEADY_DELAY_S;
  }

  // Whole seconds still to wait, as an operator would count them down.
  function secondsLeft(deadlineMs, nowMs) {
    return Math.max(0, Math.ceil((deadlineMs - nowMs) / 1000));
  }

  // One pending retry at most. schedule() while one is pending does nothing,
  // so a failure reported twice (an error followed by the link ending) costs
  // one retry, not two. onTick(seconds) fires on each whole second of the
  // countdown; onRetry() fires when the wait is over.
  function createReconnector(options) {
    const timers = options.timers || {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
      now: () => Date.now(),
    };
    const onTick = options.onTick || function () {};
    const onRetry = options.onRetry;

    let attempt = 0;      // retries started since the last good link
    let deadline = 0;
    let waitTimer = null;
    let tickTimer = null;

    function stopTimers() {
      if (waitTimer !== null) timers.clearTimeout(waitTimer);
      if (tickTimer !== null) timers.clearTimeout(tickTimer);
      waitTimer = null;
      tickTimer = null;
    }

    function tick() {
      tickTimer = null;
      const remainingMs = deadline - timers.now();
      const left = secondsLeft(deadline, timers.now());
      if (left <= 0) return;
      onTick(left);
      // Wake again when the displayed number should drop by one.
      const untilNext = remainingMs - (left - 1) * 1000;
      tickTimer = timers.setTimeout(tick, Math.max(1, untilNext));
    }

    function fire() {
      waitTimer = null;
      if (tickTimer !== null) timers.clearTimeout(tickTimer);
      tickTimer = null;
      onRetry();
    }

    return {
      // Starts the wait for the next retry; returns its length in seconds,
      // or 0 if a retry was already pending.
      schedule() {
        if (waitTimer !== null) return 0;
        const delay = nextDelay(attempt);
        attempt += 1;
        deadline = timers.now() + delay * 1000;
        waitTimer = timers.setTimeout(fire, delay * 1000);
        tick();
        return delay;
      },
      // Drops a pending retry but remembers how far the back-off has gone.
      cancel() {
        stopTimers();
      },
      // A good link (or the operator starting afresh): back to the short waits.
      reset() {
        stopTimers();
        attempt = 0;
      },
      pending() {
        return waitTimer !== null;
      },
      secondsLeft() {
        return waitTimer === null ? 0 : secondsLeft(deadline, timers.now());
      },
      attempts() {
        return attempt;
      },
    };
  }

  const api = Object.freeze({ nextDelay, secondsLeft, createReconnector });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelReconnect = api;
})(typeof window !== 'undefined' ? window : globalThis);
