// End to end: the real Vantrel program driven through its own page over the
// DevTools protocol as an operator would, against fake switchers and lights
// on loopback. `--shell window` (the default): the Qt window under Xvfb,
// with a window manager so maximising is real. `--shell browser`: the
// browser shell, its page in headless Chromium; `--app` is then the whole
// command, e.g. "build/vantrel --browser --no-open --port 0" or
// "wine64 build-win/vantrel.exe --browser --no-open --port 0".
//
//   node --experimental-websocket tests/e2e/window_test.mjs [--shell browser] --app COMMAND
//     --peers build/tests/vantrel_e2e_peers --out DIR [--build-dir build] [--only TEXT] [--skip TEXT]
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import {
  aBrowserThatNeverReadsHoldsNothingUp, aDroppedPageReconnectsByItself, aPageThatComesAndGoes, aSecondPageTakesOver,
  aSecondStartGivesTheFirstOnesAddress, theServerRefusesWhatIsNotItsPage,
} from './browser_scenarios.mjs';
import { splitCommand, startDisplay } from './harness.mjs';
import {
  SWITCHERS, aFloodingSwitcherCostsNoMemoryAndNoAnswers, disconnectIsHeardBeforeItsAnswer,
  endingTheProgramSendsNothingMore, endingUnderABlockedCallIsAtOnce, operatorIdentifiesAndRenamesLights,
  operatorRunsAShow, operatorSavesAndLoadsAPreset, operatorTurnsOnTheOutputs, operatorWatchesLightHealth,
} from './operator_scenarios.mjs';
import { browserShell, windowShell } from './shells.mjs';
import { installedUnderAnAwkwardPathLoadsThePage, nothingChangingDrawsNothing } from './window_scenarios.mjs';

const { values: opt } = parseArgs({
  options: {
    shell: { type: 'string', default: 'window' },
    app: { type: 'string' }, peers: { type: 'string' },
    'build-dir': { type: 'string' }, out: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    only: { type: 'string' },  // run the scenarios whose names hold this text
    skip: { type: 'string' },  // leave out the scenarios whose names hold this text
    // The program is the Windows build (under Wine): its presets end their
    // lines with CR LF, and it has no DNS-SD browser to scan with.
    windows: { type: 'boolean', default: false },
  },
});
if (!['window', 'browser'].includes(opt.shell)) throw new Error(`--shell window or browser, not ${opt.shell}`);
fs.mkdirSync(opt.out, { recursive: true });

// As GoogleTest words a skip, which scripts/skipped.py reads; CTest takes
// the status as a skip.
const SKIP_STATUS = 77;
if (opt.shell === 'browser' && !fs.existsSync(opt.chromium)) {
  console.log(`tests/e2e/window_test.mjs:1: Skipped\nneeds Chromium (${opt.chromium} is missing)\n[  SKIPPED ] e2e.browser`);
  process.exit(SKIP_STATUS);
}

const named = (name, run) => Object.defineProperty(run, 'name', { value: name });
// The same scenario over each case of a table.
const each = (cases, label, scenario) =>
  cases.map((c) => named(`${scenario.name}(${label(c)})`, (shell) => scenario(shell, c)));
const endings = (shell, scenario, suffix) =>
  shell.endings.map((ending) => named(`${ending.key}${suffix}`, (s) => scenario(s, ending)));

const display = opt.shell === 'window' ? await startDisplay() : null;
const shell = opt.shell === 'window'
  ? windowShell({ program: opt.app, display: display.display, peers: opt.peers, out: opt.out, buildDir: opt['build-dir'] })
  : browserShell({ command: splitCommand(opt.app), chromium: opt.chromium, peers: opt.peers, out: opt.out });
shell.eol = opt.windows ? '\r\n' : '\n';

const scenarios = [
  ...each(SWITCHERS, (s) => s.type, operatorRunsAShow),
  operatorWatchesLightHealth,
  operatorIdentifiesAndRenamesLights,
  operatorSavesAndLoadsAPreset,
  operatorTurnsOnTheOutputs,
  disconnectIsHeardBeforeItsAnswer,
  ...endings(shell, endingTheProgramSendsNothingMore, 'EndsTheProgramAtOnce'),
  ...endings(shell, endingUnderABlockedCallIsAtOnce, 'UnderABlockedCallEndsAtOnce'),
  aFloodingSwitcherCostsNoMemoryAndNoAnswers,
  ...(opt.shell === 'window' ? [
    nothingChangingDrawsNothing,
    installedUnderAnAwkwardPathLoadsThePage,
  ] : [
    aPageThatComesAndGoes,
    aSecondPageTakesOver,
    theServerRefusesWhatIsNotItsPage,
    aBrowserThatNeverReadsHoldsNothingUp,
    aDroppedPageReconnectsByItself,
    aSecondStartGivesTheFirstOnesAddress,
  ]),
];
let passed = 0;
let failed = 0;
const suiteStarted = performance.now();
const chosen = scenarios.filter((s) => (!opt.only || s.name.includes(opt.only)) && !(opt.skip && s.name.includes(opt.skip)));
for (const scenario of chosen) {
  const started = performance.now();
  const took = () => `${((performance.now() - started) / 1000).toFixed(1)} s`;
  try {
    const detail = await scenario(shell);
    console.log(`PASS ${scenario.name} (${took()}): ${detail}`);
    passed++;
  } catch (e) {
    console.log(`FAIL ${scenario.name} (${took()}): ${e.stack}`);
    failed++;
  }
}
display?.stop();
console.log(`${passed} passed, ${failed} failed (${opt.shell}, ${((performance.now() - suiteStarted) / 1000).toFixed(0)} s)`);
process.exit(failed ? 1 : 0);
