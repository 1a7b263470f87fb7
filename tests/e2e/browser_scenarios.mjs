// What only the browser shell has: the program goes on while its page comes
// and goes, one page at a time is live, its server refuses what is not its
// own page's, a connection that never reads holds nothing up, a page whose
// connection drops finds the program again by itself, and a second start
// points to the running program.
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import net from 'node:net';

import {
  addLight, bridgeAnswers, check, click, link, pageCaughtUp, setField, sleep, startPeers as startPeersAt, startProgram,
  statusText, tally, waitFor,
} from './harness.mjs';
import {
  LAMP_WORD, STRIP_WORD, TSL_GREEN, addTslDestination, healthTexts, lightsShow, paintedWords, rssMiB, tallyCells, tslV5Displays,
} from './operator_scenarios.mjs';
import { pageText, socketsOpened } from './shells.mjs';

const startPeers = (shell) => startPeersAt(shell.peers, 3);

const TAKEN_OVER = 'Vantrel is open in another tab or window.';
const RECONNECTING = 'Reconnecting to Vantrel';

// Everything the page shows of the program's state, as the operator reads it.
const shownState = `(() => {
  const $ = (id) => document.getElementById(id);
  const painted = (selector) => [...document.querySelectorAll(selector)].map((box) =>
    [...box.querySelectorAll('.state-word')].filter((w) => getComputedStyle(w).visibility === 'visible')
      .map((w) => w.textContent).join('+'));
  return {
    type: $('switcher-type').value,
    ip: $('switcher-ip').value,
    status: $('status').textContent,
    linkTarget: $('link-target').textContent,
    lights: [...document.querySelectorAll('#lights-body > tr')].map((tr) =>
      tr.dataset.ip + ' input ' + tr.dataset.input + (tr.querySelector('.light-green-disable').checked ? ' no green' : '')),
    health: [...document.querySelectorAll('#lights-body .health')].map((h) => h.textContent),
    lamps: painted('#lights-body .lamp-word'),
    strip: [...document.querySelectorAll('#tally-strip [data-input]')].slice(0, 3)
      .map((c) => c.dataset.input + ':' + c.dataset.state),
    stripTags: painted('#tally-strip .tally-tag').slice(0, 3),
    flashMode: $('flash-mode').checked,
    refresh: $('light-refresh').value,
    lightsOffOnLinkEnd: $('lights-off-on-link-end').checked,
    reconnect: $('auto-reconnect').checked,
    tsl: [...document.querySelectorAll('#tsl-body > tr')].map((tr) =>
      [...tr.cells].slice(0, 2).map((c) => c.textContent).join(' | ')),
    label1: $('tsl-labels-body').querySelector('input[data-input="1"]')?.value ?? null,
  };
})()`;

// Until the page shows `expected` (each field as JSON); on a time-out, the
// fields that differ.
async function stateShown(page, expected, what) {
  let last = {};
  try {
    await waitFor(what, async () => {
      last = await page.eval(shownState);
      return Object.keys(expected).every((k) => JSON.stringify(last[k]) === JSON.stringify(expected[k]));
    });
  } catch (e) {
    const differ = Object.keys(expected).filter((k) => JSON.stringify(last[k]) !== JSON.stringify(expected[k]))
      .map((k) => `${k}: ${JSON.stringify(last[k])}, not ${JSON.stringify(expected[k])}`);
    throw new Error(`${e.message}; ${differ.join('; ')}`);
  }
}

// The page's strip and lamps for a tally, for lights on inputs 1-3 (the second never green).
function tallyShown(program, preview, lights) {
  const strip = [1, 2, 3].map((n) => `${n}:${n === program ? 'program' : n === preview ? 'preview' : 'off'}`);
  return {
    strip,
    stripTags: strip.map((c) => STRIP_WORD[c.split(':')[1]]),
    lamps: lights.map((l) => LAMP_WORD[l]),
  };
}

// Until the first light (the only one these scenarios set up) has been sent `state` last.
const firstLightShows = (peers, state, what) =>
  waitFor(what, async () => (await peers.states())[0].at(-1) === state);

async function reload(page) {
  const loaded = page.nextEvent('Page.loadEventFired');
  page.calls.clear();
  await page.send('Page.reload');
  await loaded;
  await pageCaughtUp(page);
}

// A page set up and linked, closed, the switcher cutting with no page, then
// a new tab and a reload each showing the whole state as the program holds it.
export async function aPageThatComesAndGoes(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const receiver = dgram.createSocket('udp4');
  receiver.bind(0, '127.0.0.1');
  await once(receiver, 'listening');
  const tslPort = receiver.address().port;
  const packets = [];
  receiver.on('message', (m) => packets.push(m));
  let page = app.page;
  try {
    await addLight(page, peers.lights[0], 1, false);
    await addLight(page, peers.lights[1], 2, true);
    await addLight(page, peers.lights[2], 3, false);
    await page.eval(click('#auto-reconnect'));
    await page.eval(click('#lights-off-on-link-end'));
    await page.eval(setField('light-refresh', '30'));
    await page.eval(click('#outputs > summary'));
    await addTslDestination(page, tslPort);
    await link(page, 'TriCaster', peers.tricaster);
    await peers.command(`tally ${tally(1, 2)}`);
    await lightsShow(peers, ['red', 'off', 'off'], 'the lights after the first cut');
    await page.eval(click('#flash-mode'));
    // Every setting has reached the program before the page goes.
    await waitFor('the settings in the program', () => page.eval(`(async () => {
      const s = await window.vantrel.get_state();
      return s.flash_mode === true && s.refresh_seconds === 30 && s.lights_off_on_link_end === true &&
        s.reconnect === true && s.tally_lights.length === 3 && s.outputs.tsl.length === 1;
    })()`));
    await waitFor('the label in the TSL output', async () =>
      packets.some((p) => tslV5Displays(p)?.some((d) => d.index === 0 && d.text === 'Cam 1')));
    const expected = {
      type: 'TriCaster',
      ip: peers.tricaster,
      status: 'Connected',
      linkTarget: `Linked to TriCaster at ${peers.tricaster}`,
      lights: [`${peers.lights[0]} input 1`, `${peers.lights[1]} input 2 no green`, `${peers.lights[2]} input 3`],
      health: ['OK', 'OK', 'OK'],
      flashMode: true,
      refresh: '30',
      lightsOffOnLinkEnd: true,
      reconnect: true,
      tsl: [`127.0.0.1:${tslPort} | v5.0 UDP`],
    };
    await stateShown(page, { ...expected, label1: 'Cam 1', ...tallyShown(1, 2, ['red', 'off', 'off']) },
      'the first page set up');

    // The browser stays, as the operator closes only Vantrel's tab: a
    // browser's last tab closed ends its session, and the session's cookie.
    await app.chromium.open('about:blank');
    await app.chromium.close(page);
    // With no page, a cut still reaches every light: the one going to
    // program flashes (21 states, and any refresh) and ends red.
    const marks = (await peers.states()).map((s) => s.length);
    await peers.command(`tally ${tally(2, 3)}`);
    await waitFor('the lights following a cut with no page', async () => {
      const sent = (await peers.states()).map((s, i) => s.slice(marks[i]));
      return sent[0].at(-1) === 'off' && sent[1].length >= 21 && sent[1].at(-1) === 'red' && sent[2].at(-1) === 'green';
    }, 10000);
    const noPage = tallyShown(2, 3, ['off', 'red', 'green']);

    // The TSL label is checked apart, so the rest is seen whatever it shows.
    const problems = [];
    const labelShown = async (when) => {
      const label = await page.eval(`${shownState}.label1`);
      if (label !== 'Cam 1') problems.push(`${when}, input 1's TSL label shows ${JSON.stringify(label)}, not "Cam 1"`);
    };
    page = await app.chromium.open(`${app.origin}/`);
    await pageCaughtUp(page);
    await stateShown(page, { ...expected, ...noPage }, 'the whole state in a new tab');
    await labelShown('in the new tab');
    await reload(page);
    await stateShown(page, { ...expected, ...noPage }, 'the whole state after a reload');
    await labelShown('after the reload');

    // The new page is live: the next cut reaches it and the lights and the
    // TSL output, which it has not changed.
    packets.length = 0;
    await peers.command(`tally ${tally(3, 1)}`);
    await lightsShow(peers, ['green', 'off', 'red'], 'the lights after the cut with the new page');
    await stateShown(page, { ...expected, ...tallyShown(3, 1, ['green', 'off', 'red']) }, 'the new page following the cut');
    const display0 = await waitFor('the cut in the TSL output', async () => packets.map(tslV5Displays)
      .filter((d) => d?.[0]?.index === 0 && (d[0].control & 0x3F) === TSL_GREEN).at(-1)?.[0]);
    if (display0.text !== 'Cam 1') {
      problems.push(`the TSL output now labels input 1 ${JSON.stringify(display0.text)}, not "Cam 1"`);
    }
    check(problems.length === 0, `${problems.join('; ')} (the rest of the state was shown each time)`);
    return 'closed, a cut followed by the lights with no page; a new tab and a reload each showed the switcher, ' +
      'link, lights and their health, flash mode, light settings, TSL output and label, and the tally; ' +
      'the next cut followed';
  } finally {
    receiver.close();
    await app.stop();
    peers.stop();
  }
}

// A second tab takes the program over: the first says so plainly and does
// not reconnect by itself; its "Use here" takes it back.
export async function aSecondPageTakesOver(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const first = app.page;
  const strip = (page) => page.eval(`(${tallyCells}).split(' ').slice(0, 3).join(' ')`);
  try {
    await addLight(first, peers.lights[0], 1, false);
    await link(first, 'vMix', peers.vmix);
    await peers.command(`tally ${tally(1, 2)}`);
    await waitFor('the cut on the first page', async () => (await strip(first)) === '1:program 2:preview 3:off');
    const firstSockets = await socketsOpened(first);

    const second = await app.chromium.open(`${app.origin}/`);
    await pageCaughtUp(second);
    await waitFor('the first page told', async () => (await first.eval(pageText)).includes(TAKEN_OVER));
    await waitFor('the second page linked', async () =>
      (await second.eval(statusText)) === 'Connected' && (await strip(second)) === '1:program 2:preview 3:off');
    await peers.command(`tally ${tally(2, 1)}`);
    await firstLightShows(peers, 'green', 'the light after the cut');
    await waitFor('the cut on the second page', async () => (await strip(second)) === '1:preview 2:program 3:off');
    // The first page's tries would start within 3.5 s.
    await sleep(4000);
    check(firstSockets.length === 0, `the first page reconnected by itself (${firstSockets.length} connections)`);
    check(await strip(first) === '1:program 2:preview 3:off', `the first page followed the cut: ${await strip(first)}`);
    check(!(await second.eval(pageText)).includes(TAKEN_OVER), 'the second page was taken over');
    const answered = await second.eval("window.vantrel.get_status().then((r) => typeof r.connected === 'boolean')");
    check(answered === true, 'the second page\u2019s call was not answered');

    // Use here: the first page takes it back, up to date.
    const useHere = `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Use here')`;
    check(await first.eval(`!!${useHere}`), 'no Use here button on the first page');
    await first.eval(`${useHere}.click()`);
    await waitFor('the second page told', async () => (await second.eval(pageText)).includes(TAKEN_OVER));
    await pageCaughtUp(first);
    await waitFor('the first page back and up to date', async () =>
      !(await first.eval(pageText)).includes(TAKEN_OVER) && (await strip(first)) === '1:preview 2:program 3:off');
    await peers.command(`tally ${tally(3, 1)}`);
    await waitFor('the next cut on the first page', async () => (await strip(first)) === '1:preview 2:off 3:program');
    return 'the first page told and silent for 4 s while the second followed the cut; Use here took it back';
  } finally {
    await app.stop();
    peers.stop();
  }
}

// Starting the program again while it runs gives the running one's address
// and ends at once, leaving the first and its page as they were; once the
// first has gone without a word (killed), a start is a new program.
export async function aSecondStartGivesTheFirstOnesAddress(shell) {
  const app = await shell.start();
  const again = [];
  try {
    again.push(startProgram(app.command, app.env));
    const [code, signal] = await Promise.race([again[0].exited, sleep(20000).then(() => ['still running'])]);
    const said = again[0].stdoutLines();
    check(code === 0, `the second start ended with ${code ?? signal}: ${again[0].output()}`);
    check(said.length === 1 && said[0].endsWith(` ${app.url}`), `the second start said ${JSON.stringify(said)}`);
    check(app.running(), 'the first program ended');
    await bridgeAnswers(app.page);
    check(!(await app.page.eval(pageText)).includes(TAKEN_OVER), 'the first page was taken over');

    await app.kill();
    again.push(startProgram(app.command, app.env));
    const url = await again[1].address();
    check(url !== app.url, `the start after the first ended gave its address ${url}`);
    return `the second start said “${said[0].replace(app.token, '…')}” and ended; ` +
      'after the first was killed a start was a new program';
  } finally {
    await Promise.all(again.map((p) => p.kill()));
    await app.stop();
  }
}

// ---- Raw HTTP and WebSocket on loopback -------------------------------------

// Sends `request` (bytes as written) on a new connection; resolves with the
// response's status, headers (lower-case names) and body, at the connection's
// end, a whole body, or a 101.
function exchange(port, request, { head = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let data = Buffer.alloc(0);
    let done = false;
    const finish = (error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      if (error) reject(error);
      else resolve(parseResponse(data));
    };
    const timer = setTimeout(() => finish(new Error(`no whole answer within 10 s to ${request.split('\r\n')[0]}`)), 10000);
    socket.on('connect', () => socket.write(request));
    socket.on('data', (d) => {
      data = Buffer.concat([data, d]);
      const r = parseResponse(data);
      if (!r) return;
      const length = Number(r.headers.get('content-length') ?? NaN);
      if (r.status === 101 || head || r.body.length >= length) finish();
    });
    socket.on('end', () => finish());
    socket.on('error', (e) => (data.length ? finish() : finish(e)));
  });
}

function parseResponse(data) {
  const end = data.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const [statusLine, ...lines] = data.subarray(0, end).toString('latin1').split('\r\n');
  const headers = new Map();
  for (const line of lines) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).trim().toLowerCase();
    headers.set(name, headers.has(name) ? `${headers.get(name)}, ${line.slice(colon + 1).trim()}` : line.slice(colon + 1).trim());
  }
  return { status: Number(statusLine.split(' ')[1]), statusLine, headers, body: data.subarray(end + 4).toString('latin1') };
}

// A request as text: `host` null leaves the Host header out.
function requestText({ method = 'GET', target = '/', host, cookie, origin, upgrade = false }) {
  const lines = [`${method} ${target} HTTP/1.1`];
  if (host !== null) lines.push(`Host: ${host}`);
  if (cookie) lines.push(`Cookie: ${cookie}`);
  if (origin) lines.push(`Origin: ${origin}`);
  if (upgrade) {
    lines.push('Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13',
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==');
  } else {
    lines.push('Connection: close');
  }
  return `${lines.join('\r\n')}\r\n\r\n`;
}

// The cookie the program hands a browser that brings its token.
async function cookieFor(app) {
  const r = await exchange(app.port, requestText({ target: `/?token=${app.token}`, host: `127.0.0.1:${app.port}` }));
  const set = r.headers.get('set-cookie') ?? '';
  return { response: r, set, cookie: set.split(';')[0] };
}

// A text frame as a client sends it, masked.
function clientFrame(text) {
  const payload = Buffer.from(text);
  const length = payload.length;
  const header = length < 126 ? Buffer.from([0x81, 0x80 | length])
    : Buffer.from([0x81, 0x80 | 126, length >> 8, length & 0xff]);
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  return Buffer.concat([header, mask, payload.map((b, i) => b ^ mask[i % 4])]);
}

// Each refusal of the program's server is its own check, with Node's own
// sockets rather than a browser; so are the answers beside them that show
// it is not refusing everything.
export async function theServerRefusesWhatIsNotItsPage(shell) {
  const app = await shell.start();
  try {
    const { port, token } = app;
    const host = `127.0.0.1:${port}`;
    const origin = `http://${host}`;
    const { response, set, cookie } = await cookieFor(app);
    const wrongToken = token.slice(0, -1) + (token.at(-1) === 'a' ? 'b' : 'a');
    const outside = [
      '/../CMakeLists.txt', '/%2e%2e/CMakeLists.txt', '/%2E%2E%2FCMakeLists.txt', '/..%2fCMakeLists.txt',
      '/..%5cCMakeLists.txt', '/%5c..%5cCMakeLists.txt', '/..\\CMakeLists.txt', '/.%2e/.%2e/CMakeLists.txt',
      '/../../../../../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
      '/..%5c..%5c..%5c..%5c..%5c..%5c..%5cetc%5cpasswd', '//etc/passwd', '/%2fetc%2fpasswd',
      '/frontend/../../CMakeLists.txt', '/index.html/../../CMakeLists.txt',
    ];
    // No body from outside frontend/: the project's build file or the system's users.
    const leaks = (r) => /cmake_minimum_required|root:.*:0:0:/.test(r.body);
    const cases = [
      // What its own page gets.
      ['the token', { target: `/?token=${token}` }, 303, () =>
        response.headers.get('location') === '/' && cookie === `vantrel-${port}=${token}` &&
        /;\s*Path=\/(;|$)/i.test(set) && /;\s*HttpOnly/i.test(set) && /;\s*SameSite=Strict/i.test(set) ||
        `Location ${response.headers.get('location')}, Set-Cookie ${set}`],
      ['the page with the cookie', { cookie }, 200, (r) =>
        /^text\/html/.test(r.headers.get('content-type')) && r.headers.has('content-security-policy') ||
        `Content-Type ${r.headers.get('content-type')}, CSP ${r.headers.get('content-security-policy')}`],
      ['a file with the cookie', { target: '/style.css', cookie }, 200, (r) =>
        /^text\/css/.test(r.headers.get('content-type')) || `Content-Type ${r.headers.get('content-type')}`],
      ['a file with the token', { target: `/index.html?token=${token}` }, [200, 303]],
      ['HEAD', { method: 'HEAD', cookie }, 200],
      ['Host localhost', { cookie, host: `localhost:${port}` }, 200],
      ['its own Origin', { cookie, origin }, 200],
      ['the upgrade', { target: '/bridge', cookie, origin, upgrade: true }, 101],
      // Refused: no token or the wrong one.
      ['no token', {}, 403],
      ['no token, a file', { target: '/style.css' }, 403],
      ['no token, the bridge', { target: '/bridge', origin, upgrade: true }, 403],
      ['a wrong token', { target: `/?token=${wrongToken}` }, 403, (r) => !r.headers.has('set-cookie') || 'a cookie was set'],
      ['a short token', { target: '/?token=x' }, 403],
      ['an empty token', { target: '/?token=' }, 403],
      ['a wrong cookie', { cookie: `vantrel-${port}=${wrongToken}` }, 403],
      // Refused: a name that is not this computer's (DNS rebinding).
      ['a foreign Host', { target: `/?token=${token}`, host: `attacker.example:${port}` }, 403],
      ['a foreign Host with the cookie', { cookie, host: `attacker.example:${port}` }, 403],
      ['a Host without the port', { cookie, host: '127.0.0.1' }, 403],
      ['a Host on another port', { cookie, host: `127.0.0.1:${port + 1}` }, 403],
      ['no Host', { cookie, host: null }, [400, 403]],
      ['a foreign Host on the upgrade', {
        target: '/bridge', cookie, host: `attacker.example:${port}`, origin: `http://attacker.example:${port}`, upgrade: true,
      }, 403],
      // Refused: another site's page asking.
      ['a foreign Origin', { cookie, origin: 'http://attacker.example' }, 403],
      ['an Origin on another port', { cookie, origin: `http://127.0.0.1:${port + 1}` }, 403],
      ['Origin null', { cookie, origin: 'null' }, 403],
      ['a foreign Origin on the upgrade', { target: '/bridge', cookie, origin: 'http://attacker.example', upgrade: true }, 403],
      ['Origin null on the upgrade', { target: '/bridge', cookie, origin: 'null', upgrade: true }, 403],
      // Refused: anything but reading.
      ...['POST', 'PUT', 'DELETE', 'OPTIONS'].map((method) => [method, { method, cookie }, 405]),
      // Refused: paths outside frontend/.
      ...outside.map((target) => [`the path ${target}`, { target, cookie }, [400, 404]]),
      ...outside.slice(0, 3).map((target) => [`the path ${target} with the token`,
        { target: `${target}?token=${token}` }, [400, 403, 404]]),
    ];
    const failures = [];
    for (const [name, request, status, more] of cases) {
      const r = name === 'the token' ? response : await exchange(port,
        requestText({ host, ...request }), { head: request.method === 'HEAD' });
      const statuses = [status].flat();
      const extra = statuses.includes(r.status) && more ? more(r) : true;
      const leaked = leaks(r);
      const ok = statuses.includes(r.status) && extra === true && !leaked;
      const why = !statuses.includes(r.status) ? `${r.statusLine}, not ${statuses.join(' or ')}`
        : leaked ? 'a file from outside frontend/ in the body' : extra !== true ? extra : r.statusLine;
      console.log(`  ${ok ? 'ok  ' : 'FAIL'} ${name}: ${why}`);
      if (!ok) failures.push(`${name}: ${why}`);
    }
    check(failures.length === 0, `${failures.length} of ${cases.length} checks failed:\n  ${failures.join('\n  ')}`);
    return `${cases.length} checks, each as expected`;
  } finally {
    await app.stop();
  }
}

// A client that upgrades with the page's cookie and Origin and then never
// reads, while it asks for the whole state again and again: the lights keep
// following cuts, the program's memory stays bounded, and a real page
// takes over and follows them too.
export async function aBrowserThatNeverReadsHoldsNothingUp(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  let stalled = null;
  try {
    const { page } = app;
    for (const [i, ip] of peers.lights.entries()) await addLight(page, ip, i + 1, false);
    await link(page, 'vMix', peers.vmix);
    await peers.command(`tally ${tally(1, 2)}`);
    await lightsShow(peers, ['red', 'green', 'off'], 'the lights after the first cut');

    const { cookie } = await cookieFor(app);
    stalled = net.connect({ host: '127.0.0.1', port: app.port });
    await once(stalled, 'connect');
    let closed = false;
    stalled.on('close', () => { closed = true; });
    stalled.on('error', () => {});
    stalled.write(requestText({ target: '/bridge', host: `127.0.0.1:${app.port}`, cookie, origin: app.origin, upgrade: true }));
    let answer = Buffer.alloc(0);
    await waitFor('the upgrade', async () => {
      answer = Buffer.concat([answer, stalled.read() ?? Buffer.alloc(0)]);
      return answer.includes('\r\n\r\n');
    });
    check(answer.toString('latin1').startsWith('HTTP/1.1 101'), `the upgrade: ${answer.toString('latin1').split('\r\n')[0]}`);
    // From here on nothing more is read.
    await waitFor('the page taken over by the client', async () => (await page.eval(pageText)).includes(TAKEN_OVER));

    // Calls until the program stops reading them, closes the connection, or
    // has taken 64 MiB of them; each asks for an answer of a few kB. Sending
    // stops too once the program has grown by MOST_GROWTH: what follows is
    // still checked.
    const MOST_GROWTH = 200;
    const problems = [];
    const start = rssMiB(app.proc.pid);
    let peak = start;
    const grown = () => {
      peak = Math.max(peak, rssMiB(app.proc.pid));
      return peak - start >= MOST_GROWTH;
    };
    let sent = 0;
    let calls = 0;
    let outcome = 'took 64 MiB of calls';
    while (sent < 64 << 20) {
      if (closed) {
        outcome = 'closed the connection';
        break;
      }
      const frame = clientFrame(JSON.stringify({ call: ++calls, op: 'get_state', args: [] }));
      sent += frame.length;
      if (!stalled.write(frame)) {
        const drained = await Promise.race([once(stalled, 'drain').then(() => true), sleep(2000).then(() => false)]);
        if (!drained) {
          outcome = 'stopped reading';
          break;
        }
      }
      if (calls % 1000 === 0 && grown()) {
        outcome = `grew by ${(peak - start).toFixed(0)} MiB and was still reading`;
        break;
      }
    }
    if (grown()) problems.push(`memory grew from ${start.toFixed(0)} to ${peak.toFixed(0)} MiB after ${calls} calls`);

    // Cuts while that client is the live one.
    const cuts = [[2, 3, ['off', 'red', 'green']], [3, 1, ['green', 'off', 'red']], [1, 3, ['red', 'off', 'green']]];
    for (const [program, preview, states] of cuts) {
      await peers.command(`tally ${tally(program, preview)}`);
      await lightsShow(peers, states, `the lights after a cut to ${program} with the client stalled`);
      grown();
    }

    // A real page takes over from it and follows the next cut.
    const second = await app.chromium.open(`${app.origin}/`);
    await pageCaughtUp(second);
    await peers.command(`tally ${tally(2, 1)}`);
    await lightsShow(peers, ['green', 'red', 'off'], 'the lights after the cut with the new page');
    await waitFor('the cut on the new page', async () =>
      (await second.eval(tallyCells)).startsWith('1:preview 2:program 3:off'));
    const lamps = (await second.eval(paintedWords('#lights-body .lamp-word'))).join(' ');
    check(lamps === 'Green Red Off', `the new page's lamps read ${lamps}`);
    check((await second.eval(healthTexts)).every((h) => h === 'OK'), `health ${await second.eval(healthTexts)}`);
    if (grown() && problems.length === 0) problems.push(`memory grew from ${start.toFixed(0)} to ${peak.toFixed(0)} MiB`);
    const figures = `the program ${outcome} after ${calls} calls (${(sent / 1048576).toFixed(1)} MiB); ` +
      `RSS ${start.toFixed(0)} MiB before, ${peak.toFixed(0)} at most`;
    check(problems.length === 0, `${problems.join('; ')} (${figures}); ` +
      'the lights followed 3 cuts and a new page took over and followed the next all the same');
    return `${figures}; 3 cuts followed by the lights meanwhile; a new page took over and followed the next`;
  } finally {
    stalled?.destroy();
    await app.stop();
    peers.stop();
  }
}

// The page's connection to the program is cut from outside (its sockets
// reset): the page says it is reconnecting, a call that was waiting is
// answered as lost, and the page finds the program again by itself and
// follows the next cut.
export async function aDroppedPageReconnectsByItself(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  try {
    const { page } = app;
    await addLight(page, peers.lights[0], 1, false);
    await link(page, 'vMix', peers.vmix);
    await peers.command(`tally ${tally(1, 2)}`);
    await waitFor('the cut on the page', async () => (await page.eval(tallyCells)).startsWith('1:program 2:preview'));
    // What the page shows meanwhile is seen as it comes, however briefly.
    await page.eval(`(() => {
      window.e2eNotices = [];
      new MutationObserver(() => {
        if (document.body.innerText.includes(${JSON.stringify(RECONNECTING)})) window.e2eNotices.push(performance.now());
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    })()`);
    // A call that waits 5 s on a light that never answers.
    await peers.command('stall 1');
    await page.eval(`window.e2eLost = window.vantrel.rename_tally_light(${JSON.stringify(peers.lights[1])}, 'x'), true`);
    const sockets = await socketsOpened(page);
    const killed = execFileSync('ss', ['-K', '-tnH', 'state', 'established', 'sport', '=', `:${app.port}`]).toString();
    check(killed.trim() !== '', 'no connection to reset');
    const lost = await page.eval('window.e2eLost');
    check(lost?.success === false && lost.error === 'Lost the connection to Vantrel', `the waiting call got ${JSON.stringify(lost)}`);
    await waitFor('the page reconnected', async () => sockets.length > 0 &&
      !(await page.eval(pageText)).includes(RECONNECTING) && (await page.eval(statusText)) === 'Connected', 15000);
    await pageCaughtUp(page);
    const notices = await page.eval('window.e2eNotices.length');
    check(notices > 0, `the page never said ${RECONNECTING}`);
    await peers.command(`tally ${tally(2, 1)}`);
    await waitFor('the next cut on the page', async () => (await page.eval(tallyCells)).startsWith('1:preview 2:program'));
    await firstLightShows(peers, 'green', 'the light after the cut');
    return `the waiting call answered as lost; "${RECONNECTING}" shown; ${sockets.length} connection(s) to come back; ` +
      'the next cut followed';
  } finally {
    await app.stop();
    peers.stop();
  }
}
