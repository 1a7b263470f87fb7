// The crew's tally pages as a phone on the network sees them: Debian's
// Chromium, phone-sized, in a network namespace of its own joined to this
// computer by a veth pair, so it reaches the program by an address of that
// network, never over loopback. The program runs in either shell, in this
// computer's own namespace, listening on all its addresses as it does by
// default.
//
// Chromium listens for DevTools on its own loopback whatever it is told, so
// a small forwarder inside the namespace offers that port on the phone's end
// of the pair, and the test reaches the phone's tabs over the pair.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import {
  Page, check, click, freePort, link, setField, sleep, startPeers as startPeersAt, statusText, tally, waitFor,
} from './harness.mjs';
import { SWITCHERS } from './operator_scenarios.mjs';

// No lights: the phone is the only thing that shows the tally here.
const startPeers = (shell) => startPeersAt(shell.peers, 0);

const PHONE_FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--window-size=390,844',
];
const PHONE_SCREEN = { width: 390, height: 844 };

const REFUSED_TEXT = "Ask the operator for this page's address.";
const WORD = {
  noSwitcher: 'No switcher', waiting: 'Waiting for the switcher', lost: 'Lost Vantrel \u2013 trying again\u2026',
};

// Why the phone cannot be made on this machine, or null.
export function whyNoPhone(chromium) {
  if (process.getuid?.() !== 0) return 'the crew scenarios\u2019 phone has a network namespace of its own, which needs root';
  for (const [program, args] of [['ip', ['netns', 'list']], ['setpriv', ['--version']]]) {
    try {
      execFileSync(program, args, { stdio: 'ignore' });
    } catch (e) {
      return `the crew scenarios need \u201c${program} ${args.join(' ')}\u201d, which failed: ${e.message}`;
    }
  }
  if (!fs.existsSync(chromium)) return `the crew scenarios need Chromium (${chromium} is missing)`;
  return null;
}

// ---- The phone's network ----------------------------------------------------

const NAMESPACE_PREFIX = 'vantrel-crew-';
const made = new Set();  // networks not yet taken down, for the way out

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const quietly = (fn) => {
  try {
    fn();
  } catch {
    // Already gone.
  }
};

function takeDown(network) {
  // The pair goes with either end; taken down apart from the namespace, as
  // a namespace outlives its name while any process is still in it.
  quietly(() => ip('link', 'del', network.hostDevice));
  quietly(() => ip('netns', 'del', network.ns));
  if (network.profile) fs.rmSync(network.profile, { recursive: true, force: true });
  made.delete(network);
}

let exitHooked = false;
function takeDownOnTheWayOut() {
  if (exitHooked) return;
  exitHooked = true;
  process.on('exit', () => [...made].forEach(takeDown));
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) process.once(signal, () => process.exit(status));
}

// A run that was killed left its namespace and veth behind (named for its
// process id): those of runs no longer running go.
function sweepLeftovers() {
  for (const line of execFileSync('ip', ['netns', 'list']).toString().split('\n')) {
    const found = new RegExp(`^${NAMESPACE_PREFIX}(\\d+)-([0-9a-f]+)\\b`).exec(line);
    if (!found || Number(found[1]) === process.pid) continue;
    try {
      process.kill(Number(found[1]), 0);
      continue;
    } catch (e) {
      if (e.code !== 'ESRCH') continue;
    }
    takeDown({ ns: `${NAMESPACE_PREFIX}${found[1]}-${found[2]}`, hostDevice: `vcr${found[2]}` });
  }
}

// A namespace joined to this one by a veth pair on a /30 of 10.231.0.0/16
// that no address here is in: `host` is this computer's end, `phone` the
// namespace's. Neither end has a route anywhere else, and neither makes
// IPv6 addresses, so nothing is sent but what the test sends.
function makePhoneNetwork() {
  sweepLeftovers();
  const tag = crypto.randomBytes(3).toString('hex');
  const inUse = new Set(execFileSync('ip', ['-4', '-o', 'address', 'show']).toString().match(/\b10\.231\.\d+\.\d+(?=\/)/g));
  let c;
  let d;
  do {
    c = crypto.randomInt(256);
    d = crypto.randomInt(64) * 4;
  } while ([0, 1, 2, 3].some((i) => inUse.has(`10.231.${c}.${d + i}`)));
  const network = {
    ns: `${NAMESPACE_PREFIX}${process.pid}-${tag}`,
    hostDevice: `vcr${tag}`,
    phoneDevice: `vcp${tag}`,
    host: `10.231.${c}.${d + 1}`,
    phone: `10.231.${c}.${d + 2}`,
  };
  takeDownOnTheWayOut();
  made.add(network);
  try {
    ip('netns', 'add', network.ns);
    ip('link', 'add', network.hostDevice, 'type', 'veth', 'peer', 'name', network.phoneDevice, 'netns', network.ns);
    ip('link', 'set', network.hostDevice, 'addrgenmode', 'none');
    ip('-n', network.ns, 'link', 'set', network.phoneDevice, 'addrgenmode', 'none');
    ip('address', 'add', `${network.host}/30`, 'dev', network.hostDevice);
    ip('link', 'set', network.hostDevice, 'up');
    ip('-n', network.ns, 'address', 'add', `${network.phone}/30`, 'dev', network.phoneDevice);
    ip('-n', network.ns, 'link', 'set', network.phoneDevice, 'up');
    ip('-n', network.ns, 'link', 'set', 'lo', 'up');
  } catch (e) {
    takeDown(network);
    throw new Error(`the phone's network: ${e.message}${e.stderr ? `: ${e.stderr}` : ''}`);
  }
  return network;
}

// Offers a port of the namespace's loopback on the phone's address; prints
// the port it listens on.
const FORWARDER = `
import net from 'node:net';
const [address, to] = process.argv.slice(1);
const server = net.createServer((near) => {
  const far = net.connect({ host: '127.0.0.1', port: Number(to) });
  const end = () => { near.destroy(); far.destroy(); };
  for (const s of [near, far]) { s.on('error', end); s.on('close', end); }
  near.pipe(far);
  far.pipe(near);
});
server.listen(0, address, () => console.log(server.address().port));
`;

// ---- The phone --------------------------------------------------------------

// Headless Chromium (`binary`) at a phone's screen size, on a fresh profile,
// in a network of its own (see makePhoneNetwork). `host` is the address of
// this computer the phone reaches. Its processes end with the test's.
export async function startPhone(binary) {
  const network = makePhoneNetwork();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-phone-'));
  network.profile = profile;
  const inPhone = (argv, options) =>
    spawn('ip', ['netns', 'exec', network.ns, 'setpriv', '--pdeathsig', 'KILL', ...argv], options);
  let log = '';
  let browserProc = null;
  let forwarder = null;
  let browser = null;
  const stop = async () => {
    if (browserProc) {
      const exited = browserProc.exitCode === null && browserProc.signalCode === null
        ? once(browserProc, 'exit') : Promise.resolve();
      // Closed as the browser closes itself, which ends every process of it.
      browser?.send('Browser.close').catch(() => {});
      const [how] = await Promise.race([exited.then(() => ['ended']), sleep(5000).then(() => ['still running'])]);
      if (how === 'still running') {
        quietly(() => process.kill(-browserProc.pid, 'SIGKILL'));
        await exited;
      }
    }
    browser?.close();
    forwarder?.kill('SIGKILL');
    takeDown(network);
  };
  try {
    // A process group of its own, so that whatever is left of it can be ended.
    browserProc = inPhone(
      [binary, ...PHONE_FLAGS, `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'],
      { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    browserProc.stderr.on('data', (d) => { log = (log + d).slice(-20000); });
    const devtoolsPort = await waitFor('the phone\u2019s DevTools port', async () => browserProc.exitCode === null &&
      Number(fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]), 30000);
    forwarder = inPhone([process.execPath, '--input-type=module', '-e', FORWARDER, network.phone, String(devtoolsPort)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = await Promise.race([once(readline.createInterface({ input: forwarder.stdout }), 'line'),
      sleep(20000).then(() => ['none'])]);
    check(/^\d+$/.test(line), `the phone's DevTools forwarder said ${JSON.stringify(line)}`);
    const devtools = `http://${network.phone}:${line}`;
    browser = await Page.attach(await (await fetch(`${devtools}/json/version`)).json());
    const targets = async () => (await fetch(`${devtools}/json`)).json();

    // Goes to `url` in `tab` (opened by `open`); resolves once it has
    // loaded, with the document's response ({status, headers, ...}) when it
    // came over the network.
    const go = async (tab, url) => {
      const loaded = tab.nextEvent('Page.loadEventFired');
      const before = tab.documents.length;
      const { errorText } = await tab.send('Page.navigate', { url });
      check(!errorText, `the phone could not open ${url}: ${errorText}`);
      await loaded;
      if (!url.startsWith('http')) return null;
      return waitFor(`the answer to ${url}`, async () => tab.documents.slice(before).find((r) => r.url === url), 5000);
    };
    return {
      ...network,
      log: () => log,
      go,
      // A new tab on `url`; `tab.sockets` are the WebSockets it opens, and
      // `tab.socketErrors` what the browser said of those that failed.
      async open(url) {
        const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
        const tab = await Page.attach(await waitFor('the phone\u2019s new tab', async () =>
          (await targets()).find((t) => t.id === targetId)));
        tab.documents = [];
        tab.sockets = [];
        tab.socketErrors = [];
        tab.on('Network.responseReceived', ({ type, response }) => type === 'Document' && tab.documents.push(response));
        tab.on('Network.webSocketCreated', ({ url: socket }) => tab.sockets.push(socket));
        tab.on('Network.webSocketFrameError', ({ errorMessage }) => tab.socketErrors.push(errorMessage));
        await tab.send('Page.enable');
        await tab.send('Network.enable');
        // Headless Chromium keeps its window at least 500 wide; the page is
        // laid out for the phone's screen all the same.
        await tab.send('Emulation.setDeviceMetricsOverride', { ...PHONE_SCREEN, deviceScaleFactor: 1, mobile: true });
        tab.response = await go(tab, url);
        return tab;
      },
      stop,
    };
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\nThe phone's Chromium said:\n${log}`);
  }
}

// ---- What the phone shows ---------------------------------------------------

// The tally page's face: its computed colours and words; null on any other page.
const faceShown = `(() => {
  const face = document.getElementById('face');
  if (!face) return null;
  const style = getComputedStyle(face);
  const box = face.getBoundingClientRect();
  return {
    colour: style.backgroundColor, image: style.backgroundImage,
    word: document.getElementById('word').textContent, label: document.getElementById('label').textContent,
    box: [box.left, box.top, box.width, box.height], screen: [innerWidth, innerHeight],
  };
})()`;

const rgbs = (text) => [...text.matchAll(/rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)/g)]
  .map((m) => ({ r: Number(m[1]), g: Number(m[2]), b: Number(m[3]), a: m[4] === undefined ? 1 : Number(m[4]) }));
const isGrey = (c) => Math.max(Math.abs(c.r - c.g), Math.abs(c.g - c.b)) < 10 && c.r >= 40 && c.r <= 160;

// The colour a face is painted, as a person looking at it would name it:
// 'red', 'green', 'dark', 'grey' (plain or striped), or what it is.
export function paintOf({ colour, image }) {
  const stops = image === 'none' ? [] : rgbs(image);
  if (stops.length > 0) return stops.every(isGrey) ? 'grey' : image;
  const [fill] = rgbs(colour);
  if (!fill || fill.a < 1) return `no colour (${colour})`;
  if (fill.r >= 150 && fill.g < 80 && fill.b < 80) return 'red';
  if (fill.g >= 120 && fill.r < 80 && fill.b < 120) return 'green';
  if (Math.max(fill.r, fill.g, fill.b) < 40) return 'dark';
  if (isGrey(fill)) return 'grey';
  return colour;
}

// Until `tab` paints its face `paint` (and says `word`, when given).
async function phoneShows(tab, paint, what, word) {
  let last = null;
  try {
    return await waitFor(what, async () => {
      last = await tab.eval(faceShown);
      return last && paintOf(last) === paint && (word === undefined || last.word === word) && last;
    });
  } catch (e) {
    const shown = last ? `${paintOf(last)}, \u201c${last.word}\u201d` : 'no tally page';
    throw new Error(`${e.message}; the phone shows ${shown}`);
  }
}

// From now on, every class the face is given, in `window.facesSeen`: what
// it showed between two looks.
const watchFaces = `(() => {
  const face = document.getElementById('face');
  window.facesSeen = [face.className];
  new MutationObserver(() => window.facesSeen.push(face.className)).observe(face, { attributeFilter: ['class'] });
  return true;
})()`;

async function screenshot(shell, tab, name) {
  // A tab behind another draws no frame for the capture to take until the
  // browser happens to repaint it.
  await tab.send('Page.bringToFront');
  const size = await tab.eval('[innerWidth, innerHeight]');
  check(size[0] === PHONE_SCREEN.width && size[1] === PHONE_SCREEN.height, `the phone's screen is ${size.join('x')}`);
  await tab.screenshot(path.join(shell.out, `crew-phone-${name}.png`));
}

// Opens a WebSocket at `url` from the tab's page, sends `send` (an
// expression) once the first state has come, and resolves with how it
// ended: {opened, states (how many came), code}; code null if it had not
// ended within 20 s.
const socketTry = (url, send = null) => `new Promise((resolve) => {
  const socket = new WebSocket(${JSON.stringify(url)});
  socket.binaryType = 'arraybuffer';
  const seen = { opened: false, states: 0, code: null };
  setTimeout(() => resolve(seen), 20000);
  socket.onopen = () => { seen.opened = true; };
  socket.onmessage = () => {
    seen.states += 1;
    ${send === null ? 'socket.close(1000);' : `if (seen.states === 1) socket.send(${send});`}
  };
  socket.onclose = (event) => resolve({ ...seen, code: event.code });
})`;

// ---- The operator's side ----------------------------------------------------

const crewField = (id, property = 'value') => `document.getElementById(${JSON.stringify(id)}).${property}`;

// Turns the crew pages on in the Outputs panel as the operator does, on all
// addresses, typing `port` when given (else the default) and `code` (none
// when empty); pages already on take a new code the same way. Resolves
// with the crew pages' record once they listen so and the panel says so.
async function turnOnCrewPages(page, { port = 0, code = '' } = {}) {
  if (!(await page.eval(crewField('outputs', 'open')))) await page.eval(click('#outputs > summary'));
  // The fields wait while a change is on its way to the program.
  const ready = () => waitFor('the crew pages\u2019 fields ready', () =>
    page.eval(`['crew-enabled', 'crew-port', 'crew-code'].every((id) => !document.getElementById(id).disabled)`));
  await ready();
  const address = await page.eval(crewField('crew-address'));
  check(address === '0.0.0.0', `the panel offers the crew pages on ${address}, not all addresses`);
  if (port) {
    await page.eval(setField('crew-port', String(port)));
    await ready();
  }
  await page.eval(setField('crew-code', code));
  await ready();
  if (!(await page.eval(crewField('crew-enabled', 'checked')))) await page.eval(click('#crew-enabled'));
  const crew = await waitFor('the crew pages listening', async () => {
    const c = (await page.eval('window.vantrel.get_outputs()')).crew_pages;
    return c.listening && c.access_code === code && (!port || c.port === port) && c;
  });
  let said = '';
  await waitFor('the panel saying the crew pages listen', async () => {
    said = `${await page.eval(crewField('crew-state', 'textContent'))} ` +
      `${await page.eval(crewField('crew-message', 'textContent'))}`;
    return said.startsWith(`Listening on port ${crew.port}, `) && (await page.eval(crewField('crew-enabled', 'checked')));
  }).catch((e) => { throw new Error(`${e.message}: ${said}`); });
  return crew;
}

// The address the operator reads out to the crew for the phone's network,
// as the panel lists it, beside its QR code.
async function crewUrlFor(page, phone, crew) {
  const url = `http://${phone.host}:${crew.port}/${crew.access_code ? `?code=${crew.access_code}` : ''}`;
  const links = `[...document.querySelectorAll('#crew-links li')].map((li) => ({
    url: li.querySelector('.crew-url')?.textContent,
    qr: [...li.querySelectorAll('img.crew-qr')].map((img) => img.complete && img.naturalWidth > 0),
  }))`;
  let shown = [];
  await waitFor('the phone\u2019s address in the panel', async () => {
    shown = await page.eval(links);
    return shown.some((l) => l.url === url && l.qr.length === 1 && l.qr[0]);
  }).catch((e) => { throw new Error(`${e.message}: ${url} not among ${JSON.stringify(shown)}`); });
  return url;
}

// Ends the link to the switcher: `dropped` by the switcher, or by the operator's Disconnect.
async function loseLink(page, peers, { key, loss }) {
  if (loss === 'dropped') await peers.command(`drop ${key}`);
  else await page.eval(click('#disconnect'));
  await waitFor('the link to end', async () => ['Disconnected', 'Idle'].includes(await page.eval(statusText)));
}

// ---- The scenarios ----------------------------------------------------------

// How each link is lost: the switcher drops it, or, as an ATEM kept silent
// keeps its link, the operator's Disconnect ends it. The peers process
// hands the TriCaster's tally to the link of the moment only, so a new link
// hears it at the next cut; the others tell a new link their tally at once.
export const CREW_SWITCHERS = SWITCHERS.map((s) => ({
  ...s, loss: s.key === 'atem' ? 'Disconnect' : 'dropped', tellsANewLink: s.key !== 'tricaster',
}));

// The operator turns the crew pages on and labels input 2; a phone opens
// the address the panel gives for its network, sees the other inputs by the
// switcher's names for them (or numbered), picks input 2 from the list,
// and a second tab opens input 2 for program only. Both follow three cuts,
// turn grey when the link ends, and come back with the switcher's tally of
// the moment once linked again.
export async function crewPhoneFollowsTheSwitcher(shell, switcher) {
  const { type, key, names } = switcher;
  const label = 'Presenter';
  const peers = await startPeers(shell);
  const app = await shell.start();
  let phone = null;
  const { page } = app;
  try {
    phone = await startPhone(shell.chromium);
    await link(page, type, peers[key]);
    await peers.command(`tally ${tally(1, 3)}`);
    // The labels take the switcher's inputs, which its first tally gives.
    await page.eval(click('#outputs > summary'));
    const label2 = 'input[data-input="2"]';
    await waitFor('a label field for input 2', () => page.eval(`!!document.querySelector('#tsl-labels-body ${label2}')`));
    await page.eval(`(() => {
      const field = document.querySelector('#tsl-labels-body ${label2}');
      field.value = ${JSON.stringify(label)};
      field.dispatchEvent(new Event('change', { bubbles: true }));
    })()`);
    // The port left as it is: the default, or the next free one.
    const crew = await turnOnCrewPages(page);
    check(crew.port >= crew.default_port && crew.port < crew.default_port + 20,
      `the crew pages took port ${crew.port}, default ${crew.default_port}`);
    const url = await crewUrlFor(page, phone, crew);

    // The list: every input the switcher has, by number, with its colours and names.
    const picker = await phone.open(url);
    check(picker.response.status === 200, `the picker: ${picker.response.status}`);
    const listed = `[...document.querySelectorAll('#inputs a.input')].map((a) =>
      [a.getAttribute('href'), a.className, a.querySelector('.input-label').textContent].join(' '))`;
    const wanted = [1, 2, 3, 4, 5, 6, 7, 8].map((n) =>
      `/tally/${n} input is-${n === 1 ? 'program' : n === 3 ? 'preview' : 'off'} ` +
      `${n === 2 ? label : names?.[n - 1] ?? `Input ${n}`}`);
    let shown = [];
    await waitFor('the inputs listed on the phone', async () => {
      shown = await picker.eval(listed);
      return JSON.stringify(shown) === JSON.stringify(wanted);
    }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(shown)}`); });
    await screenshot(shell, picker, `${key}-picker`);
    const tapped = picker.nextEvent('Page.loadEventFired');
    await picker.eval(click('#inputs a[href="/tally/2"]'));
    await tapped;
    const face = picker;
    const first = await phoneShows(face, 'dark', 'input 2 dark on the tally page the list opened');
    check(first.label === label, `the tally page names input 2 ${JSON.stringify(first.label)}`);
    check(first.box.join() === `0,0,${PHONE_SCREEN.width},${PHONE_SCREEN.height}`,
      `the tally fills ${first.box.join(',')} of a ${first.screen.join('x')} screen`);

    const programOnly = await phone.open(`http://${phone.host}:${crew.port}/tally/2?view=program`);
    await phoneShows(programOnly, 'dark', 'the program-only page dark');
    await programOnly.eval(watchFaces);
    await waitFor('the panel counting the phone\u2019s two pages', async () =>
      (await page.eval(crewField('crew-state', 'textContent'))) === `Listening on port ${crew.port}, 2 pages open`);

    const cuts = [
      { program: 2, preview: 1, face: 'red', programOnly: 'red', shot: 'program' },
      { program: 1, preview: 2, face: 'green', programOnly: 'dark', shot: 'preview' },
      { program: 3, preview: 1, face: 'dark', programOnly: 'dark' },
    ];
    for (const [n, cut] of cuts.entries()) {
      await peers.command(`tally ${tally(cut.program, cut.preview)}`);
      await phoneShows(face, cut.face, `the tally page ${cut.face} after cut ${n + 1}`);
      await phoneShows(programOnly, cut.programOnly, `the program-only page ${cut.programOnly} after cut ${n + 1}`);
      if (cut.shot) await screenshot(shell, face, `${key}-${cut.shot}`);
    }
    // Talent never sees green, not even between two looks.
    const seen = await programOnly.eval('window.facesSeen');
    check(!seen.some((c) => c.includes('is-preview')), `the program-only page was given ${seen.join(', ')}`);

    await loseLink(page, peers, switcher);
    await phoneShows(face, 'grey', 'the tally page grey without a switcher', WORD.noSwitcher);
    await phoneShows(programOnly, 'grey', 'the program-only page grey without a switcher', WORD.noSwitcher);
    await screenshot(shell, face, `${key}-no-switcher`);
    // The switcher cuts while Vantrel is away from it: linked again, the
    // phone shows that, not what it showed before.
    await peers.command(`tally ${tally(2, 3)}`);
    await link(page, type, peers[key]);
    if (!switcher.tellsANewLink) {
      await phoneShows(face, 'grey', 'the tally page grey while the new link has had no tally', WORD.waiting);
      await peers.command(`tally ${tally(2, 3)}`);
    }
    await phoneShows(face, 'red', 'the tally page red once linked again');
    await phoneShows(programOnly, 'red', 'the program-only page red once linked again');
    return `${type}: turned on in the panel on port ${crew.port}; the phone at ${phone.phone} opened ${url}, ` +
      `picked ${label} and followed 3 cuts ` +
      `(program only stayed dark on preview); grey \u201cNo switcher\u201d when the link ` +
      `${switcher.loss === 'dropped' ? 'dropped' : 'ended by Disconnect'}, ` +
      `${switcher.tellsANewLink ? 'red again once relinked' : 'grey \u201cWaiting for the switcher\u201d once relinked, red at the next cut it heard'}`;
  } finally {
    await phone?.stop();
    await app.stop();
    peers.stop();
  }
}

// The program ends with a phone watching input 2 on program: the phone
// goes grey "Lost Vantrel", never keeping the red. Started again, with the
// crew pages on the same port, the phone finds it by itself: grey "No
// switcher" until linked, then the switcher's tally of the moment, which
// moved input 2 to preview while the program was away.
export async function crewPhoneOutlivesAVantrelRestart(shell) {
  const peers = await startPeers(shell);
  // The port a phone's bookmark holds: the same after the restart.
  const port = await freePort();
  let app = await shell.start();
  let phone = null;
  try {
    phone = await startPhone(shell.chromium);
    await link(app.page, 'vMix', peers.vmix);
    await peers.command(`tally ${tally(2, 1)}`);
    await turnOnCrewPages(app.page, { port });
    const face = await phone.open(`http://${phone.host}:${port}/tally/2`);
    await phoneShows(face, 'red', 'input 2 red on the phone');
    await face.eval(watchFaces);

    await app.stop();
    app = null;
    await phoneShows(face, 'grey', 'the phone grey once Vantrel has gone', WORD.lost);
    await screenshot(shell, face, 'lost');
    await peers.command(`tally ${tally(1, 2)}`);

    app = await shell.start();
    await turnOnCrewPages(app.page, { port });
    await phoneShows(face, 'grey', 'the phone back with Vantrel, which has no switcher yet', WORD.noSwitcher);
    await link(app.page, 'vMix', peers.vmix);
    await phoneShows(face, 'green', 'the phone green once Vantrel is linked again');
    const seen = await face.eval('window.facesSeen');
    const lost = seen.findIndex((c) => c.includes('is-lost'));
    check(lost > 0 && !seen.slice(lost).some((c) => c.includes('is-program')),
      `the phone showed ${seen.join(', ')} from the restart on`);
    const since = [...new Set(seen.slice(lost).map((c) => c.replace('face is-', '')))];
    return `lost: grey, never red; back by itself: ${since.join(' \u2192 ')}`;
  } finally {
    await phone?.stop();
    await app?.stop();
    peers.stop();
  }
}

// With an access code, a phone without it gets nothing, neither the pages,
// their files, nor the tally's socket. With it, the page works, though its
// script and style come without the code (the cookie carries it), and its
// links and socket carry the code. When the operator changes the code, a
// phone with the old one loses the tally rather than keep its last colour.
export async function crewPagesAskForTheAccessCode(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  const code = 'Stage42';
  const port = await freePort();
  let phone = null;
  try {
    phone = await startPhone(shell.chromium);
    await link(page, 'ATEM', peers.atem);
    await peers.command(`tally ${tally(2, 1)}`);
    const url = await crewUrlFor(page, phone, await turnOnCrewPages(page, { port, code }));
    const origin = `http://${phone.host}:${port}`;

    const tab = await phone.open('about:blank');
    const refused = [
      ['/tally/2', 'no code'],
      ['/tally/2?code=stage42', 'the code in other letters'],
      ['/tally/2?code=Stage4', 'the code cut short'],
      ['/tally/2?code=Stage42x', 'the code and more'],
      ['/?code=', 'an empty code'],
      ['/crew.js', 'the page\u2019s script'],
      ['/crew.css?code=wrong', 'the page\u2019s style with a wrong code'],
    ];
    for (const [target, what] of refused) {
      const r = await phone.go(tab, `${origin}${target}`);
      const body = await tab.eval('document.body.innerText.trim()');
      check(r.status === 403 && body === REFUSED_TEXT && !r.headers['Set-Cookie'] && !r.headers['set-cookie'],
        `${what} (${target}): ${r.status} ${JSON.stringify(body.slice(0, 200))}`);
    }
    // From the refused page, which is the crew pages' own origin.
    const sockets = [];
    for (const target of ['/live', '/live?code=stage42']) {
      tab.socketErrors.length = 0;
      const s = await tab.eval(socketTry(`ws://${phone.host}:${port}${target}`));
      check(!s.opened && s.states === 0 && tab.socketErrors.some((e) => e.includes('Unexpected response code: 403')),
        `the socket at ${target}: ${JSON.stringify(s)}, ${JSON.stringify(tab.socketErrors)}`);
      sockets.push(`${target} refused with 403`);
    }

    // The right code: the page is painted (its style and script came), says
    // input 2 is on program, and carries the code on.
    const r = await phone.go(tab, `${origin}/tally/2?code=${code}`);
    check(r.status === 200, `the right code: ${r.status}`);
    await phoneShows(tab, 'red', 'input 2 red with the right code');
    const back = await tab.eval(`document.getElementById('back').getAttribute('href')`);
    check(back === `/?code=${code}`, `the way back to the list: ${back}`);
    check(tab.sockets.at(-1) === `ws://${phone.host}:${port}/live?code=${code}`, `the page's socket: ${tab.sockets.at(-1)}`);
    check(await tab.eval('document.cookie') === '', 'the code\u2019s cookie is readable by the page');
    // Over plain http there is no wake lock to take: the page offers a tap,
    // and the tap keeps the screen on with its video, fetched with the code.
    const wake = `[!document.getElementById('wake-tap').hidden, document.getElementById('wake-note').textContent]`;
    const offered = await tab.eval(wake);
    check(offered[0] === true, `the page offers a tap to keep the screen on: ${JSON.stringify(offered)}`);
    await tab.eval(click('#wake-tap'), { userGesture: true });
    let awake = null;
    await waitFor('the screen kept awake by the video', async () => {
      awake = await tab.eval(wake);
      return awake[0] === false && awake[1] === 'Screen kept awake while this page is open';
    }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(awake)}`); });
    const picker = await phone.open(url);
    await waitFor('the list linking with the code', async () => (await picker.eval(
      `document.querySelector('#inputs a.input')?.getAttribute('href')`)) === `/tally/1?code=${code}`);

    // The operator changes the code: the phone holding the old one goes grey.
    await turnOnCrewPages(page, { port, code: 'Other7' });
    await phoneShows(tab, 'grey', 'the phone with the old code lost', WORD.lost);
    tab.socketErrors.length = 0;
    const old = await tab.eval(socketTry(`ws://${phone.host}:${port}/live?code=${code}`));
    check(!old.opened && tab.socketErrors.some((e) => e.includes('Unexpected response code: 403')),
      `the old code's socket: ${JSON.stringify(old)}, ${JSON.stringify(tab.socketErrors)}`);
    return `${refused.length} requests refused with 403 and nothing else; sockets ${sockets.join(', ')}; ` +
      `the right code painted input 2 red and carried the code on, its tap keeping the screen on by the video; ` +
      `a new code left the old one's phone lost`;
  } finally {
    await phone?.stop();
    await app.stop();
    peers.stop();
  }
}

// Whatever a phone sends on the tally's socket ends that socket and reaches
// nothing else: a bridge call to quit least of all. The program goes on,
// linked, and the phone's own tally page follows the next cut.
export async function crewPhoneThatSpeaksIsCutOff(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  let phone = null;
  try {
    phone = await startPhone(shell.chromium);
    await link(page, 'TriCaster', peers.tricaster);
    await peers.command(`tally ${tally(1, 2)}`);
    const crew = await turnOnCrewPages(page);
    const live = `ws://${phone.host}:${crew.port}/live`;
    const face = await phone.open(`http://${phone.host}:${crew.port}/tally/2`);
    await phoneShows(face, 'green', 'input 2 green on the phone');

    // `code`: the close the page is told of; the server ends a message past
    // what it reads of a client (512 bytes) before reading it, so that one
    // may end with 1009 or, torn down with bytes unread, with no close at all.
    const spoken = [
      { what: 'a bridge call to quit', send: `'{"call":1,"op":"quit","args":[]}'`, code: 1008 },
      { what: 'a bridge call to disconnect', send: `'{"call":2,"op":"disconnect","args":[]}'`, code: 1008 },
      { what: 'a binary frame', send: 'new Uint8Array([123, 125])', code: 1008 },
      { what: 'a text of 64 KiB', send: `'x'.repeat(65536)`, code: 'any' },
    ];
    const ends = [];
    for (const { what, send, code } of spoken) {
      const s = await face.eval(socketTry(live, send));
      // One state, then nothing more but the end.
      check(s.opened && s.states === 1 && s.code !== null && (code === 'any' || s.code === code),
        `${what}: ${JSON.stringify(s)}`);
      ends.push(`${what}: ${s.code}`);
    }
    check(app.proc.exitCode === null && app.proc.signalCode === null, 'the program ended');
    await waitFor('the operator page linked', async () => (await page.eval(statusText)) === 'Connected' &&
      (await page.eval('window.vantrel.get_status()')).connected === true);
    await peers.command(`tally ${tally(2, 1)}`);
    await phoneShows(face, 'red', 'the phone\u2019s own page following the next cut');
    check(await page.eval(statusText) === 'Connected', `the operator page says ${await page.eval(statusText)}`);
    return `closed: ${ends.join(', ')}; the program runs, linked, and the phone followed the next cut`;
  } finally {
    await phone?.stop();
    await app.stop();
    peers.stop();
  }
}
