'use strict';
// A fake clock for the page's timers: they fire in order, ties in the order
// they were set, as time is advanced.
function fakeTimers() {
  let now = 0, seq = 0; const q = new Map();
  return {
    setTimeout(fn, ms) { const id = ++seq; q.set(id, { at: now + ms, fn }); return id; },
    clearTimeout(id) { q.delete(id); },
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let best = null;
        for (const [id, t] of q) if (t.at <= end && (!best || t.at < best[1].at || (t.at === best[1].at && id < best[0]))) best = [id, t];
        if (!best) break;
        q.delete(best[0]); now = best[1].at; best[1].fn();
      }
      now = end;
    },
    pending: () => q.size,
  };
}

module.exports = { fakeTimers };
