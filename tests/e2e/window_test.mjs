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
import {
  CREW_SWITCHERS, crewPagesAskForTheAccessCode, crewPhoneFollowsTheSwitcher, crewPhoneOutlivesAVantrelRestart,
  crewPhoneThatSpeaksIsCutOff, whyNoPhone,
} from './crew_scenarios.mjs';
import { Skipped, splitCommand, startDisplay } from './harness.mjs';
import {
  SWITCHERS, aFloodingSwitcherCostsNoMemoryAndNoAnswers, disconnectIsHeardBeforeItsAnswer,
  endingTheProgramSendsNothingMore, endingUnderABlockedCallIsAtOnce, obsAsksForItsPassword,
  obsScenesDriveTheLightsAndOutputs, operatorIdentifiesAndRenamesLights, operatorRunsAShow,
  operatorSavesAndLoadsAPreset, operatorTurnsOnTheOutputs, operatorWatchesLightHealth,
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
    skip: { type: 'string' },  // leave out the scenarios whose names hold this text (or these, comma-separated)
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
shell.chromium = opt.chromium;  // the crew scenarios' phone

// The crew scenarios' phone has a network namespace of its own; where none
// can be made they are skipped, saying why.
const noPhone = whyNoPhone(opt.chromium);
const needPhone = (list) => list.map((s) => (noPhone ? named(s.name, () => { throw new Skipped(noPhone); }) : s));

const scenarios = [
  ...each(SWITCHERS, (s) => s.type, operatorRunsAShow),
  obsScenesDriveTheLightsAndOutputs,
  obsAsksForItsPassword,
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
  ...needPhone([
    ...each(CREW_SWITCHERS, (s) => s.type, crewPhoneFollowsTheSwitcher),
    crewPhoneOutlivesAVantrelRestart,
    crewPagesAskForTheAccessCode,
    crewPhoneThatSpeaksIsCutOff,
  ]),
];
let passed = 0;
let failed = 0;
const skips = [];
const suiteStarted = performance.now();
// --skip takes several texts, comma-separated.
const skipped = opt.skip ? opt.skip.split(',').filter((t) => t !== '') : [];
const chosen = scenarios.filter((s) => (!opt.only || s.name.includes(opt.only)) && !skipped.some((t) => s.name.includes(t)));
for (const scenario of chosen) {
  const started = performance.now();
  const took = () => `${((performance.now() - started) / 1000).toFixed(1)} s`;
  try {
    const detail = await scenario(shell);
    console.log(`PASS ${scenario.name} (${took()}): ${detail}`);
    passed++;
  } catch (e) {
    if (e instanceof Skipped) {
      console.log(`SKIP ${scenario.name}: ${e.message}`);
      skips.push(e.message);
      continue;
    }
    console.log(`FAIL ${scenario.name} (${took()}): ${e.stack}`);
    failed++;
  }
}
display?.stop();
console.log(`${passed} passed, ${failed} failed${skips.length ? `, ${skips.length} skipped` : ''} ` +
  `(${opt.shell}, ${((performance.now() - suiteStarted) / 1000).toFixed(0)} s)`);
if (chosen.length > 0 && skips.length === chosen.length) {
  console.log(`tests/e2e/window_test.mjs:1: Skipped\n${[...new Set(skips)].join('\n')}\n[  SKIPPED ] e2e.${opt.shell}`);
  process.exit(SKIP_STATUS);
}
process.exit(failed ? 1 : 0);
