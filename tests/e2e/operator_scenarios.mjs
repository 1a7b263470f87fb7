// The operator's scenarios that both shells share: the real program, in its
// Qt window or as the browser shell with its page in headless Chromium, driven
// through its own page over the DevTools protocol as an operator would, against
// fake switchers and lights on loopback. Each takes the shell (see shells.mjs)
// and returns what it saw.
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {
  addLight, check, click, freePort, link, setField, sleep, startPeers as startPeersAt, statusText, tally, waitFor,
} from './harness.mjs';

const startPeers = (shell) => startPeersAt(shell.peers, 3);

export const tallyCells = `[...document.querySelectorAll('#tally-strip [data-input]')]
  .map((c) => c.dataset.input + ':' + c.dataset.state).join(' ')`;

// The word each box matching `selector` paints: of its stacked words, those
// left visible, joined by '+' (so two at once would show), '' for none.
export const paintedWords = (selector) => `[...document.querySelectorAll(${JSON.stringify(selector)})]
  .map((box) => [...box.querySelectorAll('.state-word')]
    .filter((w) => getComputedStyle(w).visibility === 'visible').map((w) => w.textContent).join('+'))`;
export const STRIP_WORD = { program: 'PGM', preview: 'PVW', off: '' };
export const LAMP_WORD = { red: 'Red', green: 'Green', off: 'Off' };

// The light states each fake light has been sent, ending with `expected`.
export async function lightsShow(peers, expected, what) {
  let last = [];
  return waitFor(what, async () => {
    last = await peers.states();
    return last.every((s, i) => s[s.length - 1] === expected[i]) && last;
  }).catch((e) => { throw new Error(`${e.message}: the lights were sent ${JSON.stringify(last)}`); });
}

// How many states each fake light has received so far.
export async function stateMarks(peers) {
  return (await peers.states()).map((s) => s.length);
}

// Waits until every light has received states since `marks` that pass
// `test(sent, before)`, where `sent` are the new states and `before` the
// light's last state before the mark; returns the new states.
export async function lightsReceive(peers, marks, test, what, timeoutMs) {
  return waitFor(what, async () => {
    const states = await peers.states();
    const sent = states.map((s, i) => s.slice(marks[i]));
    return sent.every((s, i) => s.length > 0 && test(s, states[i][marks[i] - 1])) && sent;
  }, timeoutMs);
}

export const sameStateAgain = (sent, before) => sent.every((s) => s === before);

// The health each light row shows, in table order.
export const healthTexts = `[...document.querySelectorAll('#lights-body .health')].map((h) => h.textContent)`;
// Each tooltip as the pointer coming to it shows it.
export const healthTitles = `[...document.querySelectorAll('#lights-body .health')].map((h) => {
  h.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
  return h.title;
})`;
export const sendAgainStatus = `document.getElementById('send-again-status').textContent`;

export async function healthShows(page, expected, what) {
  return waitFor(what, async () => {
    const texts = await page.eval(healthTexts);
    return texts.length === expected.length &&
      texts.every((t, i) => (expected[i] instanceof RegExp ? expected[i].test(t) : t === expected[i])) && texts;
  });
}

// `type`: the page's value for the switcher; `key`: its name in the peers
// process; `names`: what the switcher calls its inputs, where it names them
// (the peers process's OBS has a source per input); `keepalivePort`: a TCP
// link the system watches once Reconnect automatically is on.
export const SWITCHERS = [
  { type: 'vMix', key: 'vmix', keepalivePort: 8099 },
  { type: 'TriCaster', key: 'tricaster', keepalivePort: 5951 },
  { type: 'ATEM', key: 'atem' },
  { type: 'OBS', key: 'obs', names: [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `Cam ${n}`) },
];

// The names the page shows beside each input of the strip, and under each
// light's input.
export const stripNames = `[...document.querySelectorAll('#tally-strip .tally-name')].map((n) => n.textContent)`;
export const lightInputNames = `[...document.querySelectorAll('#lights-body > tr')]
  .map((tr) => tr.querySelector('.light-input-name')?.textContent ?? '')`;

export async function operatorRunsAShow(shell, { type, key, names, keepalivePort }) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const shots = (name) => page.screenshot(path.join(shell.out, `${type}-${name}.png`));
  try {
    if (shell.name === 'window') {
      // Opened at 900x700, then maximised shortly after the loop starts.
      await waitFor('the window to be maximised', () => page.eval('window.outerWidth >= 1200'));
    }
    await addLight(page, peers.lights[0], 1, false);
    await addLight(page, peers.lights[1], 2, true);  // never green
    await addLight(page, peers.lights[2], 3, false);
    await page.eval(click('#auto-reconnect'));
    await page.eval(click('#lights-off-on-link-end'));
    await link(page, type, peers[key]);
    if (keepalivePort) {
      // Reconnect automatically on: the system watches the link for a switcher that vanishes.
      const socket = () => execFileSync('ss',
        ['-tnoH', 'state', 'established', 'dst', `${peers[key]}:${keepalivePort}`]).toString();
      await waitFor('the link watched by keep-alive', async () => socket().includes('timer:(keepalive'));
    }

    // Three cuts: the lights and the page's strip follow each.
    const cuts = [
      [1, 2, ['red', 'off', 'off'], '1:program 2:preview 3:off'],
      [2, 3, ['off', 'red', 'green'], '1:off 2:program 3:preview'],
      [3, 1, ['green', 'off', 'red'], '1:preview 2:off 3:program'],
    ];
    for (const [n, [program, preview, states, strip]] of cuts.entries()) {
      await peers.command(`tally ${tally(program, preview)}`);
      await lightsShow(peers, states, `the lights after cut ${n + 1}`);
      await waitFor(`the strip after cut ${n + 1}`, async () =>
        (await page.eval(tallyCells)).startsWith(strip));
      // What the operator reads: each cell's tag and each light's lamp word.
      const tags = (await page.eval(paintedWords('#tally-strip .tally-tag'))).slice(0, 3).join(' ');
      const wantTags = strip.split(' ').map((c) => STRIP_WORD[c.split(':')[1]]).join(' ');
      check(tags === wantTags, `cut ${n + 1}: the strip reads "${tags}", not "${wantTags}"`);
      const lamps = (await page.eval(paintedWords('#lights-body .lamp-word'))).join(' ');
      const wantLamps = states.map((c) => LAMP_WORD[c]).join(' ');
      check(lamps === wantLamps, `cut ${n + 1}: the lamps read "${lamps}", not "${wantLamps}"`);
    }
    // The switcher's names of its inputs, in the strip and under each light's input; none from the others.
    const named = (n) => names?.[n - 1] ?? '';
    const wantNames = [[1, 2, 3].map(named), [1, 2, 3].map(named)];
    const shownNames = await waitFor('the inputs\u2019 names on the page', async () => {
      const shown = [(await page.eval(stripNames)).slice(0, 3), await page.eval(lightInputNames)];
      return JSON.stringify(shown) === JSON.stringify(wantNames) && shown;
    }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify([await page.eval(stripNames), await page.eval(lightInputNames)])}`);
    });
    await healthShows(page, ['OK', 'OK', 'OK'], 'every light taking its commands');
    await shots('connected');

    // Flash mode: the light whose input goes to program blinks, then stays red.
    await page.eval(click('#flash-mode'));
    // The click's own call runs on a worker and may still be on its way when
    // the cut arrives; this one is waited for, so the cut finds flash mode on.
    await page.eval('window.vantrel.set_flash_mode(true)');
    const before = (await peers.states())[0].length;
    await peers.command(`tally ${tally(1, 3)}`);
    const flashed = await waitFor('the flash to end', async () => {
      const sent = (await peers.states())[0].slice(before);
      return sent.length === 21 && sent;
    }, 10000);
    check(flashed.filter((s) => s === 'off').length === 10 && flashed.at(-1) === 'red',
      `flash sent ${flashed.join(',')}`);
    await page.eval(click('#flash-mode'));

    // The switcher drops the link; the page notices and, reconnecting by itself, links again.
    const beforeDrop = await stateMarks(peers);
    await peers.command(`drop ${key}`);
    if (key === 'atem') {
      // An ATEM link is kept by its client: the tally empties while the switcher
      // is silent, and comes back with it.
      await lightsShow(peers, ['off', 'off', 'off'], 'the lights off while the ATEM is silent');
      await peers.command('return atem');
      await lightsShow(peers, ['red', 'off', 'green'], 'the lights back with the ATEM');
    } else {
      await waitFor('the link to drop', async () => (await page.eval(statusText)) !== 'Connected');
      // Lights off when the link ends: off first, before anything the link back sends.
      await lightsReceive(peers, beforeDrop, (sent) => sent[0] === 'off', 'the lights off as the link drops');
      await waitFor('the page to reconnect', async () => (await page.eval(statusText)) === 'Connected');
      await peers.command(`tally ${tally(2, 1)}`);
      await lightsShow(peers, ['green', 'red', 'off'], 'the lights after reconnecting');
    }

    await page.eval(click('#disconnect'));
    await waitFor('the link to end', async () =>
      ['Disconnected', 'Idle'].includes(await page.eval(statusText)));
    await lightsShow(peers, ['off', 'off', 'off'], 'the lights off after Disconnect');
    await sleep(1500);  // a retry would come within a second
    check(!['Connected', 'Connecting...'].includes(await page.eval(statusText)),
      'the page reconnected after Disconnect');
    await shots('disconnected');
    const dropped = key === 'atem' ? 'silent and back' : 'dropped (lights off) and back';
    const namesSeen = names ? `, inputs named ${shownNames[0].join(', ')}` : '';
    return `${type}: 3 cuts${namesSeen}, flash, green disabled, ${dropped}, disconnected (lights off)`;
  } finally {
    await app.stop();
    peers.stop();
  }
}

// Light health in the rows, Send again, and refreshing the lights, against a
// vMix and three lights, one of which fails and one of which stalls.
export async function operatorWatchesLightHealth(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const time = '\\d\\d:\\d\\d:\\d\\d';
  try {
    await addLight(page, peers.lights[0], 1, false);
    await addLight(page, peers.lights[1], 2, true);
    await addLight(page, peers.lights[2], 3, false);
    await healthShows(page, ['\u2014', '\u2014', '\u2014'], 'no health before any command');

    await page.eval(click('#send-again'));
    await waitFor('Send again turned down', async () =>
      (await page.eval(sendAgainStatus)) === 'No tally to send yet');

    await link(page, 'vMix', peers.vmix);
    await peers.command(`tally ${tally(1, 2)}`);
    await lightsShow(peers, ['red', 'off', 'off'], 'the lights after the first cut');
    await healthShows(page, ['OK', 'OK', 'OK'], 'every light taking its commands');
    const titles = await page.eval(healthTitles);
    check(new RegExp(`^Took \u201cred\u201d at ${time}$`).test(titles[0]), `tooltip ${JSON.stringify(titles[0])}`);

    // A light that answers HTTP 500 is not answering, with the reason and the time.
    await peers.command('status 1 500');
    await peers.command(`tally ${tally(2, 1)}`);
    await lightsShow(peers, ['green', 'red', 'off'], 'the cut reaching every light');
    const failing = new RegExp(`^Not answering: HTTP 500, ${time}$`);
    await healthShows(page, ['OK', failing, 'OK'], 'light 2 failing with HTTP 500');
    const failingTitle = (await page.eval(healthTitles))[1];
    check(new RegExp(`Did not take \u201cred\u201d at ${time}$`).test(failingTitle),
      `tooltip ${JSON.stringify(failingTitle)}`);
    // Drawing the table again (Edit, Cancel) keeps it.
    await page.eval(click('#lights-body tr[data-index="1"] .edit-light'));
    await page.eval(click('#lights-body tr[data-index="1"] .cancel-light'));
    await healthShows(page, ['OK', failing, 'OK'], 'health kept over a new table');

    // Send again: every light gets its state once more, and the light that
    // answers again shows OK.
    await peers.command('status 1 200');
    let marks = await stateMarks(peers);
    await page.eval(click('#send-again'));
    await lightsReceive(peers, marks, sameStateAgain, 'every light sent its state again');
    await waitFor('the outcome of Send again', async () =>
      (await page.eval(sendAgainStatus)) === 'Sent to 3 lights');
    await healthShows(page, ['OK', 'OK', 'OK'], 'light 2 back to OK');

    // A light that never answers holds Send again up to its time-out.
    await peers.command('stall 2');
    await page.eval(click('#send-again'));
    check(await page.eval(`document.getElementById('send-again').disabled`), 'Send again not held while sending');
    await waitFor('Send again past the stalled light', async () =>
      (await page.eval(sendAgainStatus)) === 'Sent to 3 lights', 15000);
    await healthShows(page, ['OK', 'OK', new RegExp(`^Not answering: timed out, ${time}$`)], 'light 3 timed out');
    await peers.command('answer 2');
    await page.eval(click('#send-again'));
    await healthShows(page, ['OK', 'OK', 'OK'], 'light 3 answering again');

    // Refresh every 5 s: the lights get their states again with no cut.
    await page.eval(setField('light-refresh', '5'));
    marks = await stateMarks(peers);
    await lightsReceive(peers, marks, sameStateAgain, 'a refresh without a cut', 12000);
    // Off. The control's call runs on a worker; a second is ample for it to land.
    await page.eval(setField('light-refresh', '0'));
    await sleep(1000);
    marks = await stateMarks(peers);
    await sleep(6500);
    const after = await stateMarks(peers);
    check(after.every((n, i) => n === marks[i]), `lights sent ${after.map((n, i) => n - marks[i])} states with refresh off`);

    // A light removed and added again starts with no health; the others keep theirs.
    await page.eval(click('#disconnect'));
    await waitFor('the link to end', async () => (await page.eval(statusText)) === 'Disconnected');
    await page.eval(click('#lights-body tr[data-index="0"] .remove-light'));
    await addLight(page, peers.lights[0], 1, false);
    await healthShows(page, ['OK', 'OK', '\u2014'], 'the light added again with no health');
    await page.screenshot(path.join(shell.out, 'health.png'));
    return 'HTTP 500 shown and cleared, Send again (turned down, sent, past a stall), refresh 5 s and off';
  } finally {
    await app.stop();
    peers.stop();
  }
}

// Identify and Rename from the lights table, against fake lights on
// loopback: the row blinks and then stops, the rename form opens on its row,
// closes on Escape with the focus back on Rename, notes a rename beside the
// light, shows a refusal in the form, and moves with its row when a row
// above goes. Then a scan, which finds no light.
export async function operatorIdentifiesAndRenamesLights(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const row = (i) => `#lights-body tr[data-index="${i}"]`;
  const textOf = (selector) => page.eval(`document.querySelector(${JSON.stringify(selector)})?.textContent`);
  const focused = `(() => {
    const a = document.activeElement;
    const tr = a.closest('#lights-body > tr');
    return (tr ? tr.dataset.index : '-') + ' ' + a.className;
  })()`;
  const typeNewId = (id) => page.eval(`(() => {
    const field = document.querySelector('.rename-form .rename-id');
    field.value = ${JSON.stringify(id)};
    field.dispatchEvent(new Event('input', { bubbles: true }));
  })()`);
  const forms = `[...document.querySelectorAll('#lights-body > tr')].map((tr) =>
    tr.classList.contains('renaming') ? tr.querySelector('.rename-id').getAttribute('aria-label') : '').join('|')`;
  try {
    await addLight(page, peers.lights[0], 1, false);
    await addLight(page, peers.lights[1], 2, false);

    await page.eval(click(`${row(0)} .identify-light`));
    await waitFor('the first light blinking', async () =>
      (await textOf(`${row(0)} .identify-light`)) === 'Blinking\u2026' &&
      (await textOf('#lights-live')) === `Light ${peers.lights[0]} is blinking`);
    check(await textOf(`${row(1)} .identify-light`) === 'Identify', 'the second light blinks too');
    await waitFor('the blinking over', async () => (await textOf(`${row(0)} .identify-light`)) === 'Identify', 10000);

    await page.eval(click(`${row(1)} .rename-light`));
    check(await page.eval(forms) === `|New ID for light ${peers.lights[1]}`, `forms ${await page.eval(forms)}`);
    check(await page.eval(focused) === '1 rename-id', `focus on ${await page.eval(focused)}`);
    await page.eval(`document.querySelector('.rename-form .rename-id').dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))`);
    check(await page.eval(forms) === '|', `forms after Escape ${await page.eval(forms)}`);
    check(await page.eval(focused) === '1 button small ghost rename-light', `focus after Escape on ${await page.eval(focused)}`);

    await page.eval(click(`${row(1)} .rename-light`));
    await typeNewId('cam-2');
    await page.eval(click('.rename-form .rename-save'));
    await waitFor('the rename noted beside the light', async () =>
      (await textOf(`${row(1)} .light-note`)) === 'Renamed to \u201ccam-2\u201d' && (await page.eval(forms)) === '|');
    check(await page.eval(focused) === '1 button small ghost rename-light', `focus after the rename on ${await page.eval(focused)}`);
    check(await textOf('#lights-live') === `Light ${peers.lights[1]} renamed`, `announced ${await textOf('#lights-live')}`);

    await peers.command('status 0 500');
    await page.eval(click(`${row(0)} .rename-light`));
    await typeNewId('cam-1');
    await page.eval(click('.rename-form .rename-save'));
    const refusal = await waitFor('the refusal in the form', () => page.eval(`(() => {
      const status = document.querySelector('.rename-form .rename-status');
      return status.dataset.kind === 'error' && status.textContent;
    })()`));
    check(await page.eval(forms) === `New ID for light ${peers.lights[0]}|`, `forms after a refusal ${await page.eval(forms)}`);

    await page.eval(click(`${row(1)} .rename-light`));
    check(await page.eval(forms) === `|New ID for light ${peers.lights[1]}`, `forms ${await page.eval(forms)}`);
    await page.eval(click(`${row(0)} .remove-light`));
    check(await page.eval(forms) === `New ID for light ${peers.lights[1]}`, `forms after removing the row above ${await page.eval(forms)}`);
    await page.eval(click('.rename-form .rename-cancel'));
    check(await page.eval(forms) === '', `forms after Cancel ${await page.eval(forms)}`);

    // No light answers a scan here; without the system's mDNS service the
    // application says so instead.
    await page.eval(click('#scan'));
    const scanned = await waitFor('the scan over', () => page.eval(`(() => {
      const status = document.getElementById('scan-status');
      return !document.getElementById('scan').disabled && status.textContent !== '' && status.dataset.kind + ': ' + status.textContent;
    })()`));
    check(/^(empty: No lights found|error: The mDNS\/DNS-SD service is not available|error: This Windows has no DNS-SD service browser)/.test(scanned) &&
      await page.eval(`document.getElementById('scan-results').hidden`), `the scan says ${scanned}`);
    await page.screenshot(path.join(shell.out, 'lights-tools.png'));
    return `identified, renamed (refused: ${refusal}), the form moved with its row; scan: ${scanned.slice(0, 60)}`;
  } finally {
    await app.stop();
    peers.stop();
  }
}

// The page hears of a link's end before the answer to the Disconnect that
// ended it, even when a tally has just reached it: tallies keep a gap between
// them, and nothing else may wait it out behind one.
export async function disconnectIsHeardBeforeItsAnswer(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const tries = 20;
  try {
    for (let i = 0; i < tries; i++) {
      await link(page, 'vMix', peers.vmix);
      await peers.command(`tally ${tally(1 + (i % 8), 1 + ((i + 1) % 8))}`);
      const delay = Math.floor(Math.random() * 251);
      const order = await page.eval(`(async () => {
        const heard = [];
        const onDisconnected = window.onDisconnected;
        window.onDisconnected = function () { heard.push('onDisconnected'); return onDisconnected.apply(this, arguments); };
        try {
          await new Promise((r) => setTimeout(r, ${delay}));
          const result = await window.vantrel.disconnect();
          heard.push('result ' + JSON.stringify(result));
          return heard;
        } finally {
          window.onDisconnected = onDisconnected;
        }
      })()`);
      check(order.join(', ') === 'onDisconnected, result {"success":true}',
        `try ${i + 1}, Disconnect ${delay} ms after a cut: the page heard ${order.join(', ')}`);
    }
    return `${tries} cuts, each followed by Disconnect within 250 ms: window.onDisconnected() came first every time`;
  } finally {
    await app.stop();
    peers.stop();
  }
}

// The program ends at once as `ending` ends it (see shells.mjs), and sends
// the switcher nothing more.
export async function endingTheProgramSendsNothingMore(shell, ending) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  try {
    const { page } = app;
    await link(page, 'vMix', peers.vmix);
    // The page hears of the link before the subscription goes out: what the
    // switcher has had before the end is then known.
    const received = () => peers.command('received vmix').then(JSON.parse);
    await waitFor('the subscription', async () => (await received()) === 'SUBSCRIBE TALLY\r\n');
    const seen = await ending.end(app);
    const [code, signal] = await Promise.race([app.exited, sleep(10000).then(() => ['still running'])]);
    check(code === 0, `exit status ${code ?? signal}\n${app.output()}`);
    const after = await received();
    check(after === 'SUBSCRIBE TALLY\r\n', `the switcher received ${JSON.stringify(after)}`);
    const afterwards = await ending.afterExit?.(app, seen);
    return `exit status 0, nothing more sent${afterwards ? `; ${afterwards}` : ''}`;
  } finally {
    await app.stop();
    peers.stop();
  }
}

// Ending with a live ATEM link and a page call still waiting on a light
// that never answers: the program ends at once and says no farewell.
export async function endingUnderABlockedCallIsAtOnce(shell, ending) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  try {
    const { page } = app;
    await peers.command('stall 0');
    await link(page, 'ATEM', peers.atem);
    // Holds a page-call worker for the light's 5 s time-out, as a scan holds one for 3 s.
    await page.eval(`window.vantrel.rename_tally_light(${JSON.stringify(peers.lights[0])}, 'x'), true`);
    await sleep(300);
    const ended = performance.now();
    await ending.end(app);
    const [code, signal] = await Promise.race([app.exited, sleep(10000).then(() => ['still running'])]);
    const took = performance.now() - ended;
    check(code === 0, `exit status ${code ?? signal}\n${app.output()}`);
    // A program held by the call would end with the light's 5 s time-out,
    // 4.7 s after the end at the soonest; a loaded machine took 2.3 s to
    // end one that was not.
    check(took < 4500, `the program ended ${took.toFixed(0)} ms after ${ending.name}`);
    await sleep(300);
    const farewells = await peers.command('atem farewells');
    check(farewells === '0', `the ATEM received ${farewells} closing hellos`);
    return `ended ${took.toFixed(0)} ms after ${ending.name}, no farewell to the ATEM`;
  } finally {
    await app.stop();
    peers.stop();
  }
}

// MiB resident in process `pid`.
export function rssMiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}

// A vMix sending megabyte tally lines as fast as the link takes them: the
// program's memory stays bounded, the window keeps answering, and the page
// ends on the last tally.
export async function aFloodingSwitcherCostsNoMemoryAndNoAnswers(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  try {
    const { page } = app;
    await link(page, 'vMix', peers.vmix);
    const pid = app.proc.pid;
    const start = rssMiB(pid);
    const more = `Number(document.getElementById('tally-more').textContent.replace(/[^0-9]/g, ''))`;
    const shows = (flood) => async () =>
      (await page.eval(tallyCells)).startsWith('1:preview 2:program 3:off') &&
      (await page.eval(more)) === flood.last_length - 1000;
    // A switcher reporting a thousand inputs and more has the page lay out
    // its strip once; that is timed apart from the flood that follows.
    const asked = performance.now();
    await waitFor('the first megabyte tally on the page', shows(JSON.parse(await peers.command('flood 0'))));
    const firstShown = performance.now() - asked;

    let peak = start;
    const answers = [];
    let flooding = true;
    const flood = peers.command('flood 10').finally(() => { flooding = false; });
    // Timed in the page, from the call to its answer.
    const timedCall = `(async () => {
      const asked = performance.now();
      await window.vantrel.get_status();
      return performance.now() - asked;
    })()`;
    while (flooding) {
      const took = await Promise.race([page.eval(timedCall), sleep(5000)]);
      check(took !== undefined, 'get_status did not answer within 5 s');
      answers.push(took);
      peak = Math.max(peak, rssMiB(pid));
      await sleep(50);
    }
    answers.sort((a, b) => a - b);
    const slowest = answers.at(-1);
    const last = JSON.parse(await flood);
    await waitFor('the last tally on the page', shows(last));
    const end = rssMiB(pid);
    const figures = `first megabyte tally shown in ${firstShown.toFixed(0)} ms; then ` +
      `${last.lines} lines of about 1 MiB in 10 s; RSS ${start.toFixed(0)} MiB at start, ` +
      `${peak.toFixed(0)} at most, ${end.toFixed(0)} at end; ${answers.length} get_status calls, ` +
      `median ${answers[answers.length >> 1].toFixed(0)} ms, slowest ${slowest.toFixed(0)} ms`;
    // A frozen window misses the 5 s above; how fast it answers is a figure
    // to print, not to bound, as it varies with the machine's load.
    check(peak - start < 200, `memory grew: ${figures}`);
    page.close();
    return figures;
  } finally {
    await app.stop();
    peers.stop();
  }
}

export async function operatorSavesAndLoadsAPreset(shell) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-preset-'));
  const saved = path.join(dir, 'saved.txt');
  const show = path.join(dir, 'show.txt');
  fs.writeFileSync(show, 'switcher_type:TriCaster\nip:127.0.0.44\nflash_mode:1\n' +
    'tally:127.0.0.61,2,0\ntally:127.0.0.62,5,1\n');
  const app = await shell.start();
  try {
    const { page } = app;
    const presetStatus = `document.getElementById('preset-status').textContent`;
    await page.eval(setField('switcher-type', 'ATEM'));
    await page.eval(setField('switcher-ip', '127.0.0.33'));
    await addLight(page, '127.0.0.51', 4, true);
    await page.eval(setField('light-refresh', '10'));
    await page.eval(click('#lights-off-on-link-end'));
    const named = await shell.savePreset(app, saved);
    await waitFor('Saved', async () => (await page.eval(presetStatus)) === 'Saved');
    const text = fs.readFileSync(saved, 'utf8');
    check(text === ('switcher_type:ATEM\nip:127.0.0.33\nflash_mode:0\ntally:127.0.0.51,4,1\n' +
      'refresh_seconds:10\nlights_off_on_link_end:1\n').replaceAll('\n', shell.eol), `saved ${JSON.stringify(text)}`);
    const lightSettings = `[document.getElementById('light-refresh').value,
      document.getElementById('lights-off-on-link-end').checked].join(' ')`;
    // Settled: the page puts a control back when the application turns its setting down.
    const settingsSettle = async (want, what) => {
      await waitFor(what, async () => (await page.eval(lightSettings)) === want);
      await sleep(500);
      const now = await page.eval(lightSettings);
      check(now === want, `${what}: ${now}`);
    };

    await shell.loadPreset(app, show);
    const rows = await waitFor('the preset lights in the table', async () => {
      const r = await page.eval(`[...document.querySelectorAll('#lights-body > tr')]
        .map((tr) => tr.dataset.ip + '/' + tr.dataset.input).join(' ')`);
      return r === '127.0.0.61/2 127.0.0.62/5' && r;
    });
    check(await page.eval(presetStatus) === 'Loaded', 'preset status is not Loaded');
    check(await page.eval(`document.getElementById('flash-mode').checked`), 'flash mode not set');
    check(await page.eval(`document.getElementById('switcher-ip').value`) === '127.0.0.44',
      'address not filled in');
    // A preset without the light settings brings their defaults.
    await settingsSettle('0 false', 'the light settings back to their defaults');
    await page.screenshot(path.join(shell.out, 'preset.png'));

    await shell.loadPreset(app, saved);
    await waitFor('the saved lights in the table', async () => (await page.eval(
      `[...document.querySelectorAll('#lights-body > tr')].map((tr) => tr.dataset.ip).join(' ')`)) === '127.0.0.51');
    await settingsSettle('10 true', 'the saved light settings');
    check(!(await page.eval(`document.getElementById('error-box').hidden === false`)),
      `error shown: ${await page.eval(`document.getElementById('error').textContent`)}`);
    page.close();
    return `saved${named ? ` (as ${named})` : ''}, then loaded ${rows}, ` +
      'then the saved preset with refresh 10 s and lights off at link end';
  } finally {
    await app.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The displays of a TSL UMD v5.0 packet, each {index, control, text}; null
// when the datagram is not one whole packet for screen 0.
export function tslV5Displays(packet) {
  if (packet.length < 6 || packet.readUInt16LE(0) !== packet.length - 2 || packet.readUInt16LE(4) !== 0) return null;
  const displays = [];
  for (let at = 6; at < packet.length;) {
    if (at + 6 > packet.length) return null;
    const length = packet.readUInt16LE(at + 4);
    if (at + 6 + length > packet.length) return null;
    displays.push({
      index: packet.readUInt16LE(at),
      control: packet.readUInt16LE(at + 2),
      text: packet.toString('latin1', at + 6, at + 6 + length),
    });
    at += 6 + length;
  }
  return displays;
}

// The three tallies of a v5.0 display (right, text, left), each 1 red, 2 green.
export const TSL_RED = 0x15;
export const TSL_GREEN = 0x2A;

// A vMix TCP API client on loopback, as a light made for vMix is one.
export async function vmixTallyClient(port) {
  const socket = net.connect({ host: '127.0.0.1', port });
  await once(socket, 'connect');
  socket.setEncoding('latin1');
  const lines = [];
  let buffer = '';
  let closed = false;
  socket.on('data', (d) => {
    buffer += d;
    for (let end; (end = buffer.indexOf('\r\n')) >= 0;) {
      lines.push(buffer.slice(0, end));
      buffer = buffer.slice(end + 2);
    }
  });
  socket.on('close', () => { closed = true; });
  socket.on('error', () => {});
  return {
    localAddress: `127.0.0.1:${socket.localPort}`,
    send: (text) => socket.write(text),
    // The first line that passes `test`; it and the lines before it are taken.
    line: (what, test) => waitFor(what, async () => {
      const i = lines.findIndex(test);
      return i >= 0 && lines.splice(0, i + 1).at(-1);
    }),
    closed: () => closed,
    close: () => socket.destroy(),
  };
}

// The Outputs panel: a TSL UMD display and a light made for vMix, both on
// loopback, follow the cuts, the panel shows what each output does, and a
// preset keeps the TSL output.
// Adds a TSL UMD v5.0 destination over UDP on loopback in the open Outputs
// panel, as the operator fills its form, and labels input 1 `label`.
export async function addTslDestination(page, port, label = 'Cam 1') {
  await page.eval(setField('tsl-host', '127.0.0.1'));
  await page.eval(setField('tsl-port', String(port)));
  await page.eval(setField('tsl-version', '5.0'));
  await page.eval(setField('tsl-transport', 'udp'));
  await page.eval(click('#tsl-add'));
  await page.eval(`(() => {
    const field = document.querySelector('#tsl-labels-body input[data-input="1"]');
    field.value = ${JSON.stringify(label)};
    field.dispatchEvent(new Event('change', { bubbles: true }));
  })()`);
}

// Turns on the vMix tally server in the open Outputs panel on `port` of
// 127.0.0.1 (a test listens on loopback only), as the operator does.
export async function serveVmixTally(page, port) {
  const text = (id) => page.eval(`document.getElementById(${JSON.stringify(id)}).textContent`);
  await waitFor('the server\u2019s switch ready', () => page.eval(`!document.getElementById('vmix-server-enabled').disabled`));
  await waitFor('127.0.0.1 offered', () => page.eval(
    `[...document.getElementById('vmix-server-address').options].some((o) => o.value === '127.0.0.1')`));
  await page.eval(setField('vmix-server-port', String(port)));
  await page.eval(setField('vmix-server-address', '127.0.0.1'));
  await page.eval(click('#vmix-server-enabled'));
  await waitFor('the panel showing the server on', async () =>
    (await text('vmix-server-state')) === `Listening on port ${port} of 127.0.0.1` &&
    (await page.eval(`document.getElementById('vmix-server-enabled').checked`)) &&
    (await page.eval(`document.getElementById('vmix-server-port').value`)) === String(port));
}

export async function operatorTurnsOnTheOutputs(shell) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-outputs-'));
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const receiver = dgram.createSocket('udp4');
  receiver.bind(0, '127.0.0.1');
  await once(receiver, 'listening');
  const tslPort = receiver.address().port;
  let packets = [];
  receiver.on('message', (m) => packets.push(m));
  let client = null;
  const text = (id) => page.eval(`document.getElementById(${JSON.stringify(id)}).textContent`);
  const destinationRows = `[...document.querySelectorAll('#tsl-body > tr')]
    .map((tr) => [...tr.cells].slice(0, 3).map((c) => c.textContent).join(' | '))`;
  const clientRows = `[...document.querySelectorAll('#vmix-clients-body > tr')]
    .map((tr) => [...tr.cells].map((c) => c.textContent).join(' | '))`;
  const labelOf = (n) => `document.querySelector('#tsl-labels-body input[data-input="${n}"]').value`;
  // The newest packet since the last look whose display 0 passes `test`.
  const packetShowing = (what, test) => waitFor(what, async () => {
    const found = packets.map(tslV5Displays).filter((d) => d && d.length > 0 && test(d)).at(-1);
    return found;
  });
  try {
    check(!(await page.eval(`document.getElementById('outputs').open`)), 'the Outputs panel is open at start');
    check(await text('outputs-state') === 'Off', `closed panel says ${await text('outputs-state')}`);
    await page.eval(click('#outputs > summary'));

    // TSL UMD v5.0 over UDP, input 1 labelled.
    await addTslDestination(page, tslPort);
    await waitFor('the destination taken', async () => {
      const tsl = (await page.eval('window.vantrel.get_outputs()')).tsl;
      return tsl.length === 1 && tsl[0].host === '127.0.0.1' && tsl[0].port === tslPort;
    });

    // The vMix tally server, offered on the application's default port and
    // every address; the operator picks a port and this computer alone (a
    // test listens on loopback only), then turns it on.
    const defaults = (await page.eval('window.vantrel.get_outputs()')).vmix_tally_server;
    await waitFor('the server\u2019s switch ready', () => page.eval(`!document.getElementById('vmix-server-enabled').disabled`));
    check(await page.eval(`document.getElementById('vmix-server-port').value`) === String(defaults.default_port),
      `port field ${await page.eval(`document.getElementById('vmix-server-port').value`)}, default ${defaults.default_port}`);
    check(defaults.enabled === false && defaults.listening === false, `server at start: ${JSON.stringify(defaults)}`);
    const addressChoices = `[...document.getElementById('vmix-server-address').options].map((o) => o.textContent)`;
    const offered = await waitFor('this computer\u2019s addresses offered', async () => {
      const choices = await page.eval(addressChoices);
      return choices.includes('127.0.0.1 (this computer only)') && choices;
    });
    check(offered[0] === 'All addresses' &&
      await page.eval(`document.getElementById('vmix-server-address').value`) === '0.0.0.0', `offered ${offered}`);
    const serverPort = await freePort();
    await serveVmixTally(page, serverPort);
    const listening = (await page.eval('window.vantrel.get_outputs()')).vmix_tally_server;
    check(listening.bind_address === '127.0.0.1', `the server listens on ${listening.bind_address}`);

    client = await vmixTallyClient(serverPort);
    const greeting = await client.line('the greeting', () => true);
    check(/^VERSION OK \S+$/.test(greeting), `greeting ${JSON.stringify(greeting)}`);
    client.send('SUBSCRIBE TALLY\r\n');
    await client.line('SUBSCRIBE OK', (l) => l.startsWith('SUBSCRIBE OK TALLY'));

    await link(page, 'vMix', peers.vmix);
    packets = [];
    await peers.command(`tally ${tally(1, 2)}`);
    await client.line('the tally of the first cut', (l) => l === 'TALLY OK 12000000');
    await packetShowing('input 1 red on display 0, labelled', (d) =>
      d[0].index === 0 && (d[0].control & 0x3F) === TSL_RED && d[0].text === 'Cam 1' &&
      d[1].index === 1 && (d[1].control & 0x3F) === TSL_GREEN && d[1].text === 'Input 2');

    packets = [];
    await peers.command(`tally ${tally(2, 1)}`);
    await client.line('the tally of the second cut', (l) => l === 'TALLY OK 21000000');
    await packetShowing('input 2 red after the cut', (d) =>
      (d[0].control & 0x3F) === TSL_GREEN && d[1].index === 1 && (d[1].control & 0x3F) === TSL_RED);

    // The panel: the destination sending (its last send timed), one subscribed client.
    const time = '\\d\\d:\\d\\d:\\d\\d';
    const sending = new RegExp(`^Sending, last sent ${time}$`);
    const rows = await waitFor('the destination sending in the panel', async () => {
      const r = await page.eval(destinationRows);
      return r.length === 1 && r[0].startsWith(`127.0.0.1:${tslPort} | v5.0 UDP | `) && sending.test(r[0].split(' | ')[2]) && r;
    });
    const clients = await waitFor('one subscribed client in the panel', async () => {
      const r = await page.eval(clientRows);
      return r.length === 1 && new RegExp(`^${client.localAddress} \\| Subscribed \\| ${time}$`).test(r[0]) && r;
    });
    await page.screenshot(path.join(shell.out, 'outputs.png'));
    await page.eval(click('#outputs > summary'));
    const summary = await text('outputs-state');
    check(summary === `TSL to 1 destination \u00b7 vMix tally server on port ${serverPort}, 1 client`, `summary ${summary}`);
    await page.eval(click('#outputs > summary'));

    // A port no server can have is put back, and nothing is asked.
    await page.eval(setField('vmix-server-port', '70000'));
    check(await text('vmix-server-message') === 'The port must be a whole number from 1 to 65535.',
      `message ${await text('vmix-server-message')}`);
    check(await page.eval(`document.getElementById('vmix-server-port').value`) === String(serverPort), 'port not put back');
    check((await page.eval('window.vantrel.get_outputs()')).vmix_tally_server.port === serverPort, 'the server moved');

    // Off from the panel: the client is let go.
    await page.eval(click('#vmix-server-enabled'));
    await waitFor('the server off', async () => (await text('vmix-server-state')) === 'Off' && client.closed());

    // A preset keeps the TSL output; one without outputs turns it off; loading
    // the first brings it back.
    const saved = path.join(dir, 'outputs.txt');
    const plain = path.join(dir, 'plain.txt');
    fs.writeFileSync(plain, 'switcher_type:vMix\nip:127.0.0.2\n');
    const presetStatus = `document.getElementById('preset-status').textContent`;
    await shell.savePreset(app, saved);
    await waitFor('Saved', async () => (await page.eval(presetStatus)) === 'Saved');
    const lines = fs.readFileSync(saved, 'utf8').split(shell.eol).filter((l) => /^(tsl|vmix)/.test(l));
    check(lines.join(' ') === `tsl_destination:127.0.0.1,${tslPort},5.0,udp tsl_label:1,Cam 1`, `saved ${lines}`);

    const taken = async () => (await page.eval('window.vantrel.get_outputs()')).tsl.map((d) => `${d.host}:${d.port}`).join(' ');
    await shell.loadPreset(app, plain);
    await waitFor('no destinations after a preset without outputs', async () =>
      (await page.eval(destinationRows)).length === 0 && (await page.eval(labelOf(1))) === '' && (await taken()) === '');
    await shell.loadPreset(app, saved);
    await waitFor('the saved destination back', async () =>
      (await page.eval(destinationRows)).length === 1 && (await page.eval(labelOf(1))) === 'Cam 1' &&
      (await taken()) === `127.0.0.1:${tslPort}`);
    check(!(await page.eval(`document.getElementById('error-box').hidden === false`)),
      `error shown: ${await text('error')}`);
    page.close();
    return `TSL v5.0 to 127.0.0.1:${tslPort} (${rows[0].split(' | ')[2]}); tally server on ${serverPort}: ` +
      `${clients[0]}; two cuts followed; preset saved, cleared and loaded`;
  } finally {
    client?.close();
    receiver.close();
    await app.stop();
    peers.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What the OBS scenarios load into the peers process's OBS: five sources,
// one of them only heard (Music), and a scene that nests another scene and
// a group and hides a source.
const OBS_SHOW = {
  inputs: ['Cam 1', 'Cam 2', 'Cam 3', 'Slides', 'Music'],
  scenes: [
    { name: 'Wide', items: [{ source: 'Cam 1' }] },
    { name: 'Close', items: [{ source: 'Cam 2' }] },
    { name: 'Graphics', group: true, items: [{ source: 'Slides' }] },
    // Items 1 to 4: the Wide scene nested, Cam 3, the Graphics group, and Cam 2 hidden.
    {
      name: 'Interview',
      items: [{ source: 'Wide' }, { source: 'Cam 3' }, { source: 'Graphics' }, { source: 'Cam 2', enabled: false }],
    },
  ],
  program: 'Wide',
};

const obsCommand = async (peers, ...command) => {
  const answer = await peers.command(`obs ${JSON.stringify(command)}`);
  check(answer === 'ok', `OBS ${JSON.stringify(command)}: ${answer}`);
};

// OBS's scenes drive the lights, the strip and both outputs: cuts with
// studio mode off and on, a nested scene and a group, hidden items, and a
// transition, during which both scenes are on program. The strip and the
// lights name the sources; so do the TSL displays where no label was typed.
export async function obsScenesDriveTheLightsAndOutputs(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const receiver = dgram.createSocket('udp4');
  receiver.bind(0, '127.0.0.1');
  await once(receiver, 'listening');
  // What each TSL display shows, as the packets so far leave it.
  const displays = new Map();
  receiver.on('message', (m) => {
    for (const d of tslV5Displays(m) ?? []) displays.set(d.index, { tally: d.control & 0x3F, text: d.text });
  });
  let client = null;
  const STATE = { 1: 'program', 2: 'preview', 0: 'off' };
  const TSL_TALLY = { 1: TSL_RED, 2: TSL_GREEN, 0: 0 };
  // What OBS is told at each step, the tally that makes (OBS_SHOW's inputs
  // in order) and the lights on Cam 1, Cam 2 and Slides.
  const steps = [
    { what: 'linked, studio mode off', obs: [], tally: '10000', lights: ['red', 'off', 'off'] },
    { what: 'a cut, studio mode off', obs: [['cut', 'Close']], tally: '01000', lights: ['off', 'red', 'off'] },
    {
      what: 'studio mode on, the interview on preview through its nested scene and group',
      obs: [['studio', true], ['preview', 'Interview']], tally: '21220', lights: ['green', 'red', 'green'],
    },
    { what: 'a cut, studio mode on, Cam 2 hidden there', obs: [['cut', 'Interview']], tally: '10110', lights: ['red', 'off', 'red'] },
    { what: 'Cam 2 shown', obs: [['enable', 'Interview', 4, true]], tally: '11110', lights: ['red', 'red', 'red'] },
    { what: 'the group hidden', obs: [['enable', 'Interview', 3, false]], tally: '11100', lights: ['red', 'red', 'off'] },
    {
      what: 'a transition to Close, then Wide on preview',
      obs: [['transition', 'Close'], ['end_transition'], ['preview', 'Wide']],
      tally: '21000', lights: ['green', 'red', 'off'],
    },
    {
      what: 'a transition to Wide under way, both scenes on program', obs: [['transition', 'Wide']],
      tally: '11000', lights: ['red', 'red', 'off'],
    },
    { what: 'the transition over', obs: [['end_transition']], tally: '12000', lights: ['red', 'green', 'off'] },
  ];
  try {
    await obsCommand(peers, 'load', OBS_SHOW);
    await addLight(page, peers.lights[0], 1, false);
    await addLight(page, peers.lights[1], 2, false);
    await addLight(page, peers.lights[2], 4, false);
    await page.eval(click('#outputs > summary'));
    await addTslDestination(page, receiver.address().port, 'Wide cam');
    const serverPort = await freePort();
    await serveVmixTally(page, serverPort);
    client = await vmixTallyClient(serverPort);
    await client.line('the greeting', () => true);
    client.send('SUBSCRIBE TALLY\r\n');
    await client.line('SUBSCRIBE OK', (l) => l.startsWith('SUBSCRIBE OK TALLY'));

    await link(page, 'OBS', peers.obs);
    for (const step of steps) {
      for (const command of step.obs) await obsCommand(peers, ...command);
      await lightsShow(peers, step.lights, `the lights: ${step.what}`);
      const strip = [...step.tally].map((c, i) => `${i + 1}:${STATE[c]}`).join(' ');
      let cells = '';
      await waitFor(`the strip: ${step.what}`, async () => (cells = await page.eval(tallyCells)) === strip)
        .catch((e) => { throw new Error(`${e.message}: ${cells}`); });
      await client.line(`the vMix tally client: ${step.what}`, (l) => l === `TALLY OK ${step.tally}`);
      await waitFor(`the TSL displays: ${step.what}`, async () =>
        [...step.tally].every((c, i) => (displays.get(i)?.tally ?? 0) === TSL_TALLY[c]));
    }

    const names = await page.eval(stripNames);
    check(JSON.stringify(names) === JSON.stringify(OBS_SHOW.inputs), `the strip names ${JSON.stringify(names)}`);
    const underLights = await page.eval(lightInputNames);
    check(underLights.join() === 'Cam 1,Cam 2,Slides', `the lights' inputs are named ${JSON.stringify(underLights)}`);
    // Each display lit so far: input 1 with the label typed, the others with their sources' names.
    const labels = [0, 1, 2, 3].map((i) => displays.get(i)?.text);
    check(labels.join() === 'Wide cam,Cam 2,Cam 3,Slides', `the TSL displays read ${JSON.stringify(labels)}`);
    await page.screenshot(path.join(shell.out, 'obs-scenes.png'));

    // A source taken out of OBS: the light on Slides follows it from 4 to 3.
    await obsCommand(peers, 'remove_input', 'Cam 3');
    const rowInputs = `[...document.querySelectorAll('#lights-body .light-input')].map((i) => i.textContent).join()`;
    let inputs = '';
    await waitFor('the light on Slides at its new number', async () => (inputs = await page.eval(rowInputs)) === '1,2,3')
      .catch((e) => { throw new Error(`${e.message}: ${inputs}`); });
    const note = await page.eval(`document.getElementById('light-form-error').textContent`);
    check(note.includes('follows \u201cSlides\u201d from input 4 to 3'), `the page says ${JSON.stringify(note)}`);
    // A light's source picked by name fills in its number.
    await page.eval(setField('new-light-source', '2'));
    const picked = await page.eval(`document.getElementById('new-light-input').value`);
    check(picked === '2', `picking Cam 2 filled in input ${JSON.stringify(picked)}`);
    return `${steps.length} steps followed by 3 lights, the strip, a vMix tally client and TSL displays ` +
      `(${labels.join(', ')}), the transition's two scenes both on program; a light follows its source ` +
      'to its new number when OBS loses one before it, and a source picked by name gives its number';
  } finally {
    client?.close();
    receiver.close();
    await app.stop();
    peers.stop();
  }
}

// OBS asking for a password: none typed and a wrong one each fail, saying
// why; the right one links. The field shows for OBS alone, is locked while
// linked, and the password is in no preset.
export async function obsAsksForItsPassword(shell) {
  const password = 'Stage 42!';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-obs-'));
  const peers = await startPeersAt(shell.peers, 1);
  const app = await shell.start();
  const { page } = app;
  const fieldShown = `!document.getElementById('switcher-password-field').hidden`;
  const errorShown = `document.getElementById('error-box').hidden ? '' : document.getElementById('error').textContent`;
  try {
    await obsCommand(peers, 'password', password);
    await addLight(page, peers.lights[0], 1, false);
    await page.eval(setField('switcher-type', 'vMix'));
    check(!(await page.eval(fieldShown)), 'the password field shows for vMix');
    await page.eval(setField('switcher-type', 'OBS'));
    check(await page.eval(fieldShown), 'no password field for OBS');
    await page.eval(setField('switcher-ip', peers.obs));

    const refusals = [
      { typed: '', cause: 'OBS asks for a password' },
      { typed: 'stage 42!', cause: 'Wrong OBS password' },
    ];
    for (const { typed, cause } of refusals) {
      await page.eval(setField('switcher-password', typed));
      await page.eval(click('#connect'));
      const shown = await waitFor(`the error with ${JSON.stringify(typed)} typed`, async () => {
        const text = await page.eval(errorShown);
        return text !== '' && text;
      });
      const want = `Failed to connect to OBS at ${peers.obs}:4455\n${cause}`;
      check(shown === want, `with ${JSON.stringify(typed)} typed the page says ${JSON.stringify(shown)}, not ${JSON.stringify(want)}`);
      check(await page.eval(statusText) !== 'Connected', `linked with ${JSON.stringify(typed)} typed`);
    }
    // No password went: OBS was never told one. The wrong one went, and OBS refused it.
    const closes = await peers.command('obs ["close_codes"]');
    check(closes === '[4009]', `OBS closed links with ${closes}`);

    await page.eval(setField('switcher-password', password));
    await link(page, 'OBS', peers.obs);
    check(await page.eval(errorShown) === '', `an error shown once linked: ${await page.eval(errorShown)}`);
    check(await page.eval(`document.getElementById('switcher-password').disabled`), 'the password field open while linked');
    await peers.command(`tally ${tally(2, 1)}`);
    await lightsShow(peers, ['green'], 'the light following OBS');

    const saved = path.join(dir, 'obs.txt');
    await shell.savePreset(app, saved);
    await waitFor('Saved', async () => (await page.eval(`document.getElementById('preset-status').textContent`)) === 'Saved');
    const text = fs.readFileSync(saved, 'utf8');
    check(text.startsWith(`switcher_type:OBS${shell.eol}ip:${peers.obs}${shell.eol}`) && !text.includes('Stage'),
      `the preset holds ${JSON.stringify(text)}`);
    return `no password and a wrong one refused, each saying why; linked with the right one, which no preset holds`;
  } finally {
    await app.stop();
    peers.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
