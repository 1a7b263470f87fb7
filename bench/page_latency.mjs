// vMix line to page: the time from a fake vMix writing a tally line to the
// page's onTallyUpdate starting, in the Qt window (maximised under Xvfb) and
// in the browser shell (its page in headless Chromium at the same size). Both
// run the whole time, each linked to a fake vMix of its own with 8 lights,
// and take their cuts in turn, in blocks, so both see the same machine.
//
// The fake vMix (bench/page_peers_main.cpp) stamps each line with the wall
// clock as it goes out; the page stamps its handler with
// performance.timeOrigin + performance.now(), which the engine takes from the
// same clock. Their agreement is checked against the page's own Date.now().
//
// The page is sent a tally no closer than 200 ms after the last (the queue's
// tally gap), so cuts go 300 ms apart, and a cut counts only if its line went
// out at least that gap after the page ran the cut before: a held cut would
// time the gap, not the shell.
//
//   node --experimental-websocket bench/page_latency.mjs --app build/vantrel \
//     --peers build/bench/vantrel_page_peers [--shell both|window|browser] [--cuts 200]
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { sleep, startDisplay } from '../tests/e2e/harness.mjs';
import { LIGHTS, SCREEN, showPage, tallyAt } from './page_shells.mjs';
import { CLOCK_CHECK, percentile } from './timing.mjs';

const { values: opt } = parseArgs({
  options: {
    shell: { type: 'string', default: 'both' },
    app: { type: 'string' },
    peers: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    cuts: { type: 'string', default: '200' },  // for each shell
    'gap-ms': { type: 'string', default: '300' },
  },
});
const CUTS = Number(opt.cuts);
const GAP_MS = Number(opt['gap-ms']);
const TALLY_GAP_MS = 200; // ScriptQueue::TALLY_GAP
const BLOCK = 10; // cuts in a row on one shell
const SHELLS = opt.shell === 'both' ? ['window', 'browser'] : [opt.shell];

// The page's handler, wrapped so it notes each tally and when it began.
const STAMP = `(() => {
  const handler = window.onTallyUpdate;
  window.benchStamps = [];
  window.onTallyUpdate = function (...args) {
    window.benchStamps.push([String(args[0]), performance.timeOrigin + performance.now()]);
    return handler.apply(this, args);
  };
  return true;
})()`;

// Takes cuts `from`..`from + count - 1` on `s`; notes each counted cut's time.
async function takeCuts(s, from, count) {
  const cuts = [];
  for (let i = from; i < from + count; i += 1) {
    const tally = tallyAt(i);
    const wrote = Number(await s.peers.command(`tally ${tally}`)) / 1000;
    if (!Number.isFinite(wrote)) throw new Error('the peers are not the page benchmark\u2019s (bench/page_peers_main.cpp)');
    cuts.push({ tally, wrote });
    await sleep(GAP_MS);
  }
  const stamps = await s.page.eval('window.benchStamps.splice(0)');
  s.clock.push(...await s.page.eval(CLOCK_CHECK));
  cuts.forEach((cut, n) => {
    const next = cuts[n + 1]?.wrote ?? Infinity;
    const seen = stamps.find(([tally, at]) => tally === cut.tally && at > (cuts[n - 1]?.wrote ?? -Infinity) && at < next);
    if (!seen) {
      s.unseen += 1;
    } else if (cut.wrote - s.lastSeen < TALLY_GAP_MS) {
      s.held += 1;
    } else {
      s.ms.push(seen[1] - cut.wrote);
    }
    s.lastSeen = seen ? seen[1] : Infinity;
  });
}

const display = SHELLS.includes('window') ? await startDisplay(`${SCREEN.width}x${SCREEN.height}`) : null;
const shown = [];
try {
  for (const shell of SHELLS) {
    const s = await showPage(shell, { app: opt.app, peers: opt.peers, display: display?.display, chromium: opt.chromium });
    shown.push(Object.assign(s, { ms: [], clock: [], held: 0, unseen: 0, lastSeen: -Infinity }));
    await s.page.eval(STAMP);
  }
  for (let from = 0; from < CUTS; from += BLOCK) {
    for (const s of shown) await takeCuts(s, from, Math.min(BLOCK, CUTS - from));
  }
} finally {
  for (const s of shown) await s.stop();
  display?.stop();
}

const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`vMix line to the page's onTallyUpdate, ${CUTS} cuts per shell ${GAP_MS} ms apart, the shells in turn ` +
  `in blocks of ${BLOCK}; ${LIGHTS} lights, ${SCREEN.width}x${SCREEN.height}; load average at end ${load}`);
const LABELS = { window: 'window (Qt WebEngine, Xvfb), ms', browser: 'browser shell (headless Chromium), ms' };
const cell = (x, width = 7) => (x === undefined ? '-' : x.toFixed(2)).padStart(width);
console.log(`  ${''.padEnd(38)} ${'median'.padStart(7)} ${'p99'.padStart(7)} ${'least'.padStart(7)} ${'most'.padStart(7)}` +
  `  counted, held, unseen`);
const medians = {};
for (const s of shown) {
  const sorted = [...s.ms].sort((a, b) => a - b);
  medians[s.shell] = percentile(sorted, 50);
  console.log(`  ${LABELS[s.shell].padEnd(38)} ${cell(medians[s.shell])} ${cell(percentile(sorted, 99))} ` +
    `${cell(sorted[0])} ${cell(sorted.at(-1))}  ${sorted.length}, ${s.held}, ${s.unseen}`);
}
if (medians.window !== undefined && medians.browser !== undefined) {
  console.log(`  browser shell over window, median: ${(medians.browser / medians.window).toFixed(2)}`);
}
// Date.now() drops the part of a ms: 0 to 1 ms behind the stamps' clock
// when the two are one, give or take the engine's rounding of the stamps
// (to 0.1 ms).
for (const s of shown) {
  console.log(`  ${s.shell}'s page: Date.now() minus the stamps' clock ${Math.min(...s.clock).toFixed(2)} to ` +
    `${Math.max(...s.clock).toFixed(2)} ms (0 to -1 when they agree)`);
}
