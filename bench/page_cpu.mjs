// What the operator's page costs the machine per cut: the real Vantrel
// window, maximised on a 1400x1000 screen under Xvfb (`--shell window`, the
// default), or the browser shell with its page in headless Chromium at the
// same size (`--shell browser`), linked to a fake vMix with 8 lights, takes
// cuts 300 ms apart. Prints CPU time per cut of the main process and of the
// web engine's processes (every descendant), or of the vantrel process and
// of Chromium's (the browser and every descendant); the floor (the same cuts
// with the page's tally handler a no-op), and the CPU share of a live link
// with no cuts. CPU time, not wall time: the machine may be busy with other
// work. With --trace, also where the page's time goes, from the engine's
// own trace.
//
// The machines this runs on change speed by up to half for seconds at a
// time (a fixed loop has been seen to run at half its speed). So cuts go
// in short blocks, each between two runs of a fixed reference loop in this
// process; the figures are from the blocks during which the loop ran within
// STEADY of its fastest, next to the median of every block.
//
//   node --experimental-websocket bench/page_cpu.mjs --app build/vantrel \
//     --peers build/tests/vantrel_e2e_peers [--shell browser] [--runs 3] [--trace]
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { Page, check, sleep, startDisplay } from '../tests/e2e/harness.mjs';
import { LIGHTS, SCREEN, cutAt, expectedStrip, showPage, strip, tallyAt } from './page_shells.mjs';

const { values: opt } = parseArgs({
  options: {
    shell: { type: 'string', default: 'window' },
    app: { type: 'string' },
    peers: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    runs: { type: 'string', default: '3' },
    cuts: { type: 'string', default: '60' },
    'gap-ms': { type: 'string', default: '300' },
    'idle-seconds': { type: 'string', default: '20' },
    trace: { type: 'boolean', default: false },
  },
});
const RUNS = Number(opt.runs);
const CUTS = Number(opt.cuts);
const GAP_MS = Number(opt['gap-ms']);
const IDLE_S = Number(opt['idle-seconds']);
const BLOCK = 6; // cuts per block
const STEADY = 1.2; // a block counts when the reference loop took at most this times its fastest

// The parent of a process; null once it is gone.
function parentOf(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    return Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

// CPU ms so far of each thread now running in one process, by thread id,
// to the nanosecond (the process totals in /proc/<pid>/stat count 10 ms
// ticks, too coarse for a block of cuts).
function threadsCpu(pid, into) {
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return;
  }
  for (const tid of tids) {
    try {
      into.set(tid, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6);
    } catch {
      // ended meanwhile
    }
  }
}

// The threads of the program's own process (`main`), and of the page's
// engine: every descendant of `engine.root`, and the root itself `withRoot`.
function cpuOf({ main: pid, engine: { root, withRoot } }) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(Number(name));
    if (parent !== null) parents.set(Number(name), parent);
  }
  const main = new Map();
  const engine = new Map();
  threadsCpu(pid, main);
  if (withRoot) threadsCpu(root, engine);
  const todo = [root];
  while (todo.length > 0) {
    const parent = todo.pop();
    for (const [child, p] of parents) {
      if (p !== parent) continue;
      threadsCpu(child, engine);
      todo.push(child);
    }
  }
  return { main, engine };
}

// CPU ms the threads took from `before` to `after`. A thread that ended
// meanwhile goes uncounted: the engine's threads live long, and a block
// lasts two seconds.
function spent(before, after) {
  let ms = 0;
  for (const [tid, now] of after) ms += now - (before.get(tid) ?? 0);
  return ms;
}
const cpuSpent = (before, after) => ({
  main: spent(before.main, after.main),
  engine: spent(before.engine, after.engine),
});

// CPU ms this process takes for a fixed amount of work: how fast the
// machine runs just now.
function referenceMs() {
  const started = process.cpuUsage();
  let x = 0;
  for (let i = 0; i < 4e6; i += 1) x = (x * 31 + i) % 1000003;
  const used = process.cpuUsage(started);
  if (x < 0) throw new Error('unreachable');
  return (used.user + used.system) / 1000;
}
for (let i = 0; i < 3; i += 1) referenceMs(); // compiled before it is timed

// Takes `count` cuts, GAP_MS apart, from cut number `from`, in blocks of
// BLOCK; the gap after each cut lets its drawing finish. Returns each
// block's CPU ms per cut and the slower of the reference loops around it.
async function cutsCost({ page, peers, cpu }, from, count, { showsOnPage }) {
  const blocks = [];
  for (let start = from; start < from + count; start += BLOCK) {
    const refBefore = referenceMs();
    const before = cpuOf(cpu);
    const end = Math.min(start + BLOCK, from + count);
    for (let i = start; i < end; i += 1) {
      await peers.command(`tally ${tallyAt(i)}`);
      await sleep(GAP_MS);
    }
    const used = cpuSpent(before, cpuOf(cpu));
    const n = end - start;
    blocks.push({ main: used.main / n, engine: used.engine / n, ref: Math.max(refBefore, referenceMs()) });
  }
  // A page that stopped following the cuts would look cheap.
  if (showsOnPage) {
    const want = expectedStrip(...cutAt(from + count - 1));
    check((await page.eval(strip)) === want, `the strip does not show the last cut ${want}`);
  }
  return blocks;
}

async function idleShare({ cpu }) {
  const before = cpuOf(cpu);
  const started = performance.now();
  await sleep(IDLE_S * 1000);
  const used = cpuSpent(before, cpuOf(cpu));
  const wall = performance.now() - started;
  return { main: (100 * used.main) / wall, engine: (100 * used.engine) / wall };
}

// A fresh page in the shell asked for.
const showShell = (display) => showPage(opt.shell, { app: opt.app, peers: opt.peers, display, chromium: opt.chromium });

// The trace's complete events summed by name, in ms, over every process;
// and the tasks each thread ran, by process and thread name.
function traceTotals(events) {
  const totals = new Map();
  const threads = new Map();
  const names = new Map();
  const open = new Map();
  for (const e of events) {
    if (e.ph === 'M' && (e.name === 'process_name' || e.name === 'thread_name')) {
      names.set(e.name === 'process_name' ? `p${e.pid}` : `t${e.pid}/${e.tid}`, e.args.name);
    }
  }
  for (const e of events) {
    let dur = null;
    if (e.ph === 'X' && typeof e.dur === 'number') dur = e.dur;
    else if (e.ph === 'B') open.set(`${e.pid}/${e.tid}/${e.name}`, e.ts);
    else if (e.ph === 'E') {
      const key = `${e.pid}/${e.tid}/${e.name}`;
      if (open.has(key)) dur = e.ts - open.get(key);
      open.delete(key);
    }
    if (dur === null) continue;
    totals.set(e.name, (totals.get(e.name) ?? 0) + dur / 1000);
    if (e.name === 'ThreadControllerImpl::RunTask') {
      const thread = `${names.get(`p${e.pid}`) ?? e.pid} ${e.pid} / ${names.get(`t${e.pid}/${e.tid}`) ?? e.tid}`;
      threads.set(thread, (threads.get(thread) ?? 0) + dur / 1000);
    }
  }
  return { totals, threads };
}

// The renderer's stages, by the names the engine gives its trace events.
// Script includes the style and layout it forces; the stages are otherwise
// apart.
const STAGES = [
  ['script (bridge scripts and handlers)', ['FunctionCall', 'EvaluateScript', 'v8.run', 'v8.callFunction']],
  ['style recalculation', ['UpdateLayoutTree']],
  ['layout', ['Layout']],
  ['pre-paint', ['PrePaint']],
  ['paint (recording)', ['Paint']],
  ['layerize', ['Layerize']],
  ['raster', ['RasterTask']],
  ['compositor commit', ['ProxyImpl::ScheduledActionCommit', 'ProxyMain::BeginMainFrame::commit']],
  ['display compositor draw', ['DirectRenderer::DrawFrame', 'Display::DrawAndSwap']],
];

async function traceCuts(display, count) {
  const window = await showShell(display);
  const { page } = window;
  // Traced from the browser's session, which sees every process; traced from
  // the page's, the page stops answering.
  const port = new URL(page.target.webSocketDebuggerUrl).port;
  const browser = await Page.attach(await (await fetch(`http://127.0.0.1:${port}/json/version`)).json());
  try {
    const events = [];
    browser.on('Tracing.dataCollected', (p) => { for (const e of p.value) events.push(e); });
    const complete = new Promise((resolve) => browser.on('Tracing.tracingComplete', resolve));
    await browser.send('Tracing.start', {
      transferMode: 'ReportEvents',
      traceConfig: {
        // Not 'cc': with it the page stops answering after a few cuts.
        includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'viz', 'benchmark',
          'toplevel', 'blink', 'gpu'],
      },
    });
    await cutsCost(window, 100, count, { showsOnPage: true });
    await browser.send('Tracing.end');
    await Promise.race([complete, sleep(60000).then(() => { throw new Error('the trace did not end within 60 s'); })]);
    const { totals, threads } = traceTotals(events);
    console.log(`\nWhere the page's time goes, ${count} cuts, ms per cut (trace event totals over every process):`);
    for (const [stage, names] of STAGES) {
      const ms = names.reduce((sum, n) => sum + (totals.get(n) ?? 0), 0);
      console.log(`  ${stage.padEnd(40)} ${(ms / count).toFixed(2)}`);
    }
    console.log('  tasks run, by process and thread:');
    for (const [thread, ms] of [...threads].sort((a, b) => b[1] - a[1]).slice(0, 12)) {
      console.log(`    ${thread.padEnd(60)} ${(ms / count).toFixed(2)}`);
    }
    console.log('  the longest events by name:');
    const longest = [...totals].sort((a, b) => b[1] - a[1]).slice(0, 25);
    for (const [name, ms] of longest) console.log(`    ${name.padEnd(60)} ${(ms / count).toFixed(2)}`);
  } finally {
    browser.close();
    await window.stop();
  }
}

const stats = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return { median: sorted[sorted.length >> 1], min: sorted[0], max: sorted.at(-1) };
};
const show = (xs, digits) => {
  if (xs.length === 0) return 'none';
  const s = stats(xs);
  return `${s.median.toFixed(digits)} (${s.min.toFixed(digits)}-${s.max.toFixed(digits)})`;
};
const mean = (xs) => xs.reduce((sum, x) => sum + x, 0) / xs.length;
const perCut = (blocks) => ({ main: mean(blocks.map((b) => b.main)), engine: mean(blocks.map((b) => b.engine)) });

// The window's screen; the browser shell needs none.
const display = opt.shell === 'window' ? await startDisplay(`${SCREEN.width}x${SCREEN.height}`) : null;
const figures = { page: [], floor: [], idle: [], emptyIdle: [] };
let names = null;
try {
  for (let run = 1; run <= RUNS; run += 1) {
    const window = await showShell(display?.display);
    names = window.names;
    try {
      const page = await cutsCost(window, 0, CUTS, { showsOnPage: true });
      const idle = await idleShare(window);
      await window.page.eval('window.onTallyUpdate = () => {}, true');
      const floor = await cutsCost(window, CUTS, CUTS, { showsOnPage: false });
      // The engine's own share: the same window, its page emptied.
      await window.page.eval('document.body.replaceChildren(), true');
      await sleep(3000); // the emptying drawn and its garbage collected
      figures.emptyIdle.push(await idleShare(window));
      figures.page.push(...page);
      figures.idle.push(idle);
      figures.floor.push(...floor);
      const p = perCut(page);
      const f = perCut(floor);
      const refs = stats([...page, ...floor].map((b) => b.ref));
      const { main, engine } = names;
      console.error(`run ${run}, every block: per cut ${main} ${p.main.toFixed(1)} ms, ${engine} ${p.engine.toFixed(1)} ms; ` +
        `floor ${main} ${f.main.toFixed(1)}, ${engine} ${f.engine.toFixed(1)}; ` +
        `idle ${main} ${idle.main.toFixed(3)} %, ${engine} ${idle.engine.toFixed(3)} %; ` +
        `reference loop ${refs.min.toFixed(0)}-${refs.max.toFixed(0)} ms`);
    } finally {
      await window.stop();
    }
  }
  if (RUNS > 0) printFigures();
  if (opt.trace) await traceCuts(display?.display, 20);
} finally {
  display?.stop();
}

function printFigures() {
  const fastest = Math.min(...[...figures.page, ...figures.floor].map((b) => b.ref));
  const steady = (blocks) => blocks.filter((b) => b.ref <= STEADY * fastest);
  const page = steady(figures.page);
  const floor = steady(figures.floor);
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const where = opt.shell === 'window'
    ? `the window on a ${SCREEN.width}x${SCREEN.height} screen`
    : `the browser shell, its page in headless Chromium ${SCREEN.width}x${SCREEN.height}`;
  console.log(`Page CPU, ${where}, ${RUNS} runs of ${CUTS} cuts ${GAP_MS} ms apart in blocks of ${BLOCK}, ` +
    `${LIGHTS} lights; load average at end ${load}`);
  console.log(`Per block of cuts, median (least-most), of the blocks run at steady speed (the reference loop within ` +
    `${STEADY}x its fastest, ${fastest.toFixed(0)} ms): ${page.length} of ${figures.page.length} page blocks, ` +
    `${floor.length} of ${figures.floor.length} floor blocks`);
  const { main, engine } = names;
  const both = `${main} + ${engine}`;
  const rows = [
    [`cut, ${names.mainProcesses}, ms`, page.map((b) => b.main), 1],
    [`cut, ${names.engineProcesses}, ms`, page.map((b) => b.engine), 1],
    [`cut, ${both}, ms`, page.map((b) => b.main + b.engine), 1],
    [`cut, ${both}, every block, ms`, figures.page.map((b) => b.main + b.engine), 1],
    [`floor (tally handler a no-op), ${main}, ms`, floor.map((b) => b.main), 1],
    [`floor (tally handler a no-op), ${engine}, ms`, floor.map((b) => b.engine), 1],
    [`idle linked ${IDLE_S} s, ${main}, % of a core`, figures.idle.map((f) => f.main), 3],
    [`idle linked ${IDLE_S} s, ${engine}, % of a core`, figures.idle.map((f) => f.engine), 3],
    [`idle linked ${IDLE_S} s, ${both}, % of a core`, figures.idle.map((f) => f.main + f.engine), 3],
    [`idle, page emptied, ${both}, % of a core`, figures.emptyIdle.map((f) => f.main + f.engine), 3],
  ];
  for (const [name, xs, digits] of rows) console.log(`  ${name.padEnd(52)} ${show(xs, digits)}`);
}
