// vMix line to a phone's colour: the time from a fake vMix writing a tally
// line to a crew tally page (/tally/1, in headless Chromium at a phone's
// 390x844) taking its new colour, beside the time to the last of 8 lights
// receiving its command, from the same cuts. The browser shell runs Vantrel;
// its operator's page sets the lights, the link and the crew pages up and is
// then closed, so the phone's page is the only one drawing.
//
// Every light is on input 1, which goes to program, preview and off in turn,
// so every light and the page change at every cut. The peers
// (`vantrel_crew_bench --peers`) stamp each line as it goes out and each cut's
// last light as it came, by the wall clock; the page stamps the change of its
// colour's class, and the start of the next frame (the one that draws it),
// with performance.timeOrigin + performance.now(), which the browser takes
// from the same clock. Their agreement is checked against the page's own
// Date.now().
//
//   node --experimental-websocket bench/crew_latency.mjs --app build/vantrel \
//     --peers build/bench/vantrel_crew_bench [--cuts 200] [--gap-ms 300]
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import {
  Page, addLight, link, sleep, startBrowserShell, startPeerProcess, tally, waitFor,
} from '../tests/e2e/harness.mjs';
import { CLOCK_CHECK, percentile } from './timing.mjs';

const { values: opt } = parseArgs({
  options: {
    app: { type: 'string' },
    peers: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    cuts: { type: 'string', default: '200' },
    'gap-ms': { type: 'string', default: '300' },
  },
});
const CUTS = Number(opt.cuts);
const GAP_MS = Number(opt['gap-ms']);
const BLOCK = 10; // cuts between readings of the page's stamps
const LIGHTS = 8;
const PHONE = { width: 390, height: 844 };
// Input 1 on program, on preview, off: what the page's face then shows.
const CUTS_CYCLE = [[tally(1, 2), 'program'], [tally(2, 1), 'preview'], [tally(3, 4), 'off']];

// Each change of the face's colour class, when it came and when the next
// frame began. The server repeats the state every few seconds, which sets
// the same class again: only a change counts.
const STAMP = `(() => {
  const face = document.getElementById('face');
  let shown = face.className;
  window.benchStamps = [];
  new MutationObserver(() => {
    if (face.className === shown) return;
    shown = face.className;
    const stamp = [shown, performance.timeOrigin + performance.now(), null];
    window.benchStamps.push(stamp);
    requestAnimationFrame(() => { stamp[2] = performance.timeOrigin + performance.now(); });
  }).observe(face, { attributes: true, attributeFilter: ['class'] });
  return true;
})()`;
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');


// A tab of `chromium` on `url`, in front, with no DevTools domain enabled
// that would report its socket's frames.
async function openTab(chromium, url) {
  const { targetId } = await chromium.browser.send('Target.createTarget', { url });
  const port = new URL(chromium.browser.target.webSocketDebuggerUrl).port;
  return Page.attach(await waitFor('the phone\u2019s tab', async () =>
    (await (await fetch(`http://127.0.0.1:${port}/json`)).json()).find((t) => t.id === targetId)));
}

const loadBefore = loadAverage();
const peers = await startPeerProcess(opt.peers, ['--peers']);
const cuts = [];
const clock = [];
let shell;
try {
  shell = await startBrowserShell([opt.app, '--browser', '--no-open', '--port', '0'], opt.chromium);
  const operator = shell.page;
  for (const ip of peers.lights) await addLight(operator, ip, 1, false);
  await link(operator, 'vMix', peers.vmix);
  const on = await operator.eval('window.vantrel.set_crew_pages({ enabled: true, bind_address: "127.0.0.1" })');
  if (!on.success) throw new Error(`crew pages: ${on.error}`);
  const { port } = (await operator.eval('window.vantrel.get_outputs()')).crew_pages;

  const phone = await openTab(shell.chromium, `http://127.0.0.1:${port}/tally/1`);
  await shell.chromium.close(operator);
  // Headless Chromium keeps room for a tab strip and toolbar it does not draw.
  const { browser } = shell.chromium;
  const { windowId } = await browser.send('Browser.getWindowForTarget', { targetId: phone.target.id });
  await waitFor('the phone\u2019s page', () => phone.eval(`document.readyState === 'complete' && !!document.getElementById('face')`));
  const [outer, inner] = await phone.eval('[window.outerHeight, window.innerHeight]');
  await browser.send('Browser.setWindowBounds',
    { windowId, bounds: { width: PHONE.width, height: PHONE.height + outer - inner } });
  await waitFor(`the page at ${PHONE.width}x${PHONE.height}, in view`, () => phone.eval(
    `innerWidth === ${PHONE.width} && innerHeight === ${PHONE.height} && document.visibilityState === 'visible'`));

  // A few cuts first, so each colour has been drawn once.
  for (const [line, face] of CUTS_CYCLE) {
    await peers.command(`tally ${line}`);
    await waitFor(`the page showing ${face}`, () => phone.eval(`document.getElementById('face').className === 'face is-${face}'`));
  }
  await sleep(1000);
  await phone.eval(STAMP);

  for (let from = 0; from < CUTS; from += BLOCK) {
    const block = [];
    for (let i = from; i < Math.min(from + BLOCK, CUTS); i += 1) {
      const [line, face] = CUTS_CYCLE[i % CUTS_CYCLE.length];
      const wrote = Number(await peers.command(`tally ${line}`)) / 1000;
      if (!Number.isFinite(wrote)) throw new Error('the peers are not the crew benchmark\u2019s (vantrel_crew_bench --peers)');
      const lit = Number(await peers.command('lights')) / 1000;
      block.push({ face, wrote, lit });
      await sleep(GAP_MS);
    }
    const stamps = await phone.eval('window.benchStamps.splice(0)');
    block.forEach((cut, n) => {
      const next = block[n + 1]?.wrote ?? Infinity;
      cut.seen = stamps.find(([shown, at]) => shown === `face is-${cut.face}` && at > cut.wrote && at < next);
    });
    cuts.push(...block);
    clock.push(...await phone.eval(CLOCK_CHECK));
  }
} finally {
  await shell?.stop();
  peers.stop();
}
const loadAfter = loadAverage();

const row = (label, ms) => {
  const sorted = ms.filter(Number.isFinite).sort((a, b) => a - b);
  const cell = (x) => (x === undefined ? '-' : x.toFixed(2)).padStart(7);
  console.log(`  ${label.padEnd(42)} ${cell(percentile(sorted, 50))} ${cell(percentile(sorted, 99))} ` +
    `${cell(sorted[0])} ${cell(sorted.at(-1))}  ${sorted.length}`);
};
console.log(`vMix line to a crew tally page's colour: ${CUTS} cuts ${GAP_MS} ms apart; ${LIGHTS} lights and the page ` +
  `on input 1, the page at ${PHONE.width}x${PHONE.height} in headless Chromium, the operator's page closed; ` +
  `load average ${loadBefore} at start, ${loadAfter} at end`);
console.log(`  ${''.padEnd(42)} ${'median'.padStart(7)} ${'p99'.padStart(7)} ${'least'.padStart(7)} ${'most'.padStart(7)}  counted`);
row('vMix line to the last light commanded, ms', cuts.map((c) => c.lit - c.wrote));
row("vMix line to the page's colour set, ms", cuts.map((c) => (c.seen ? c.seen[1] - c.wrote : NaN)));
row('vMix line to the frame that draws it, ms', cuts.map((c) => (c.seen?.[2] ? c.seen[2] - c.wrote : NaN)));
const unseen = cuts.filter((c) => !c.seen).length;
if (unseen > 0) console.log(`  ${unseen} of ${cuts.length} cuts never changed the page's colour`);
// Date.now() drops the part of a ms: 0 to 1 ms behind the stamps' clock
// when the two are one, give or take the browser's rounding of the stamps.
console.log(`  page: Date.now() minus the stamps' clock ${Math.min(...clock).toFixed(2)} to ` +
  `${Math.max(...clock).toFixed(2)} ms (0 to -1 when they agree)`);
