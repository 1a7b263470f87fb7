// What the end-to-end suite and the page benchmark share: a display with a
// window manager, the real Vantrel window with its page reached over the
// DevTools protocol on loopback, the browser shell with its page in headless
// Chromium, the fake peers process, and the operator's clicks and typing on
// the page.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Thrown by a scenario that cannot run on this machine, saying why.
export class Skipped extends Error {}

export async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

// Xvfb on a display it picks itself, with openbox as window manager; a
// maximised window takes the whole screen.
export async function startDisplay(screen = '1280x800') {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  for await (const chunk of xvfb.stdio[3]) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const display = `:${text.trim()}`;
  const wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await sleep(500);
  return { display, stop: () => { wm.kill(); xvfb.kill(); } };
}

// A DevTools protocol session with the page (or another target). `on(method,
// handler)` hears the protocol's events.
export class Page {
  static async open(port) {
    const target = await waitFor('the page target', async () => {
      const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
      return list.find((t) => t.type === 'page');
    });
    return Page.attach(target);
  }

  // A session with any target the port lists, the browser's own included.
  static async attach(target) {
    const page = new Page(target);
    page.ws = new WebSocket(target.webSocketDebuggerUrl);
    await once(page.ws, 'open');
    page.ws.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      if (m.id === undefined) {
        for (const handler of page.listeners.get(m.method) ?? []) handler(m.params);
        return;
      }
      page.waiting.get(m.id)?.(m);
      page.waiting.delete(m.id);
    });
    // A closed tab answers nothing more: what waits on it fails instead of hanging.
    page.ws.addEventListener('close', () => {
      for (const settle of page.waiting.values()) settle({ error: { message: 'the DevTools session closed' } });
      page.waiting.clear();
    });
    return page;
  }

  constructor(target) {
    this.target = target;
    this.next = 1;
    this.waiting = new Map();
    this.listeners = new Map();
  }

  send(method, params = {}) {
    return new Promise((resolve, reject) => {
      if (this.ws.readyState !== WebSocket.OPEN) {
        reject(new Error(`${method}: the DevTools session is closed`));
        return;
      }
      const id = this.next++;
      this.waiting.set(id, (m) => (m.error ? reject(new Error(`${method}: ${m.error.message}`)) : resolve(m.result)));
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, handler) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(handler);
  }

  // The next `method` event's parameters; fails after `timeoutMs`.
  nextEvent(method, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${method}`)), timeoutMs);
      const handler = (params) => {
        this.listeners.set(method, this.listeners.get(method).filter((h) => h !== handler));
        clearTimeout(timer);
        resolve(params);
      };
      this.on(method, handler);
    });
  }

  // `userGesture`: as if the operator's own click ran it, which the browser
  // asks of a file picker.
  async eval(expression, { userGesture = false } = {}) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture });
    if (r.exceptionDetails) throw new Error(`page threw: ${r.exceptionDetails.text}`);
    return r.result.value;
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  close() { this.ws.close(); }
}

export async function startApp(app, display) {
  const port = await freePort();
  const env = {
    ...process.env,
    DISPLAY: display,
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  // The web engine's sandbox cannot run as root.
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const proc = spawn(app, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = once(proc, 'exit');
  const page = await Page.open(port);
  await waitFor('the bridge', () => page.eval('!!window.vantrel && document.readyState === "complete"'));
  return {
    proc, page, exited, output: () => output,
    stop: async () => { page.close(); proc.kill('SIGKILL'); },
  };
}

// ---- The browser shell ------------------------------------------------------

// The words of a command line; quotes ("..." or '...') keep spaces in a word.
export function splitCommand(text) {
  const words = [];
  let word = null;
  let quote = null;
  for (const c of text) {
    if (quote) {
      if (c === quote) quote = null;
      else word += c;
    } else if (c === '"' || c === "'") {
      quote = c;
      word ??= '';
    } else if (/\s/.test(c)) {
      if (word !== null) words.push(word);
      word = null;
    } else {
      word = (word ?? '') + c;
    }
  }
  if (quote) throw new Error(`unclosed ${quote} in ${text}`);
  if (word !== null) words.push(word);
  return words;
}

const CHROMIUM_FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  // Without these it reaches for the network, which tests must not.
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--window-size=1280,800',
];

// Headless Chromium (`binary`) on a profile of its own, with one blank tab.
// Its DevTools port is the system's choice, read from the profile, so runs
// side by side never race for one.
export async function startChromium(binary) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-chromium-'));
  // A process group of its own, so that whatever is left of it can be ended.
  const proc = spawn(binary, [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'],
    { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log = (log + d).slice(-20000); });
  const exited = once(proc, 'exit');
  const kill = () => {
    if (proc.exitCode === null && proc.signalCode === null) process.kill(-proc.pid, 'SIGKILL');
  };
  let port;
  let browser;
  try {
    port = await waitFor('Chromium\u2019s DevTools port', async () => proc.exitCode === null &&
      Number(fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]), 30000);
    browser = await Page.attach(await (await fetch(`http://127.0.0.1:${port}/json/version`)).json());
  } catch (e) {
    kill();
    await exited;
    fs.rmSync(profile, { recursive: true, force: true });
    throw new Error(`${e.message}\nChromium said:\n${log}`);
  }
  const targets = async () => (await fetch(`http://127.0.0.1:${port}/json`)).json();
  return {
    proc, browser, log: () => log,
    // A new tab on `url`, as typing the address in one opens it; its
    // session hears the page's calls from the start (see watchCalls).
    async open(url) {
      const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
      const page = await Page.attach(await waitFor('the new tab', async () =>
        (await targets()).find((t) => t.id === targetId)));
      await page.send('Page.enable');
      watchCalls(page);
      await page.send('Network.enable');
      await page.send('Page.navigate', { url });
      return page;
    },
    async close(page) {
      page.close();
      await browser.send('Target.closeTarget', { targetId: page.target.id });
    },
    // Lets the next download through to `dir`; resolves with the name the
    // page gave the file once it is all there.
    async download(dir) {
      const names = new Map();
      const done = new Promise((resolve, reject) => {
        browser.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => names.set(guid, suggestedFilename));
        browser.on('Browser.downloadProgress', ({ guid, state }) => {
          if (state === 'completed') resolve(names.get(guid));
          if (state === 'canceled') reject(new Error(`the download of ${names.get(guid)} was cancelled`));
        });
      });
      await browser.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
      return done;
    },
    async stop() {
      // Closed as the browser closes itself, which ends every process of it.
      browser.send('Browser.close').catch(() => {});
      const [code] = await Promise.race([exited, sleep(5000).then(() => ['still running'])]);
      if (code === 'still running') {
        kill();
        await exited;
      }
      browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The calls a tab's page makes over its WebSocket to the program, as
// DevTools sees the frames go and come: `page.calls`, by id, each {op,
// answered}. A new socket (a reload, a reconnect) starts them again.
function watchCalls(page) {
  page.calls = new Map();
  const message = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };
  page.on('Network.webSocketCreated', () => page.calls.clear());
  page.on('Network.webSocketFrameSent', ({ response }) => {
    const m = message(response.payloadData);
    if (Number.isInteger(m?.call)) page.calls.set(m.call, { op: m.op, answered: false });
  });
  page.on('Network.webSocketFrameReceived', ({ response }) => {
    const m = message(response.payloadData);
    if (Number.isInteger(m?.answer) && page.calls.has(m.answer)) page.calls.get(m.answer).answered = true;
  });
}

// Until the page's bridge answers a call; a probe that hears nothing gives
// up after 2 s and tries again.
export async function bridgeAnswers(page, timeoutMs = 20000) {
  await waitFor('the bridge', () => page.eval(`(async () => {
    if (!window.vantrel || document.readyState !== 'complete') return false;
    const answer = await Promise.race([window.vantrel.get_status(), new Promise((r) => setTimeout(r, 2000))]);
    return typeof answer?.connected === 'boolean';
  })()`), timeoutMs);
}

// Until a page the browser shell serves (opened by `open`) has caught up
// with the program: the answer to its get_state has come, and to every
// other call it had made, before the bridge answers a probe of its own,
// which comes after them on the socket, so the page has taken them in by
// then. Until then a click may be undone by what the page shows of the
// program.
export async function pageCaughtUp(page) {
  await waitFor('the page catching up with the program', async () => {
    const calls = [...page.calls.values()];
    return calls.some((c) => c.op === 'get_state') && calls.every((c) => c.answered);
  });
  await bridgeAnswers(page);
}

// The browser shell's program alone: `command` (the program and its
// arguments, as words) in `env`. `address()` waits for the address it
// prints, `kill()` ends it if it has not ended.
export function startProgram(command, env) {
  const [program, ...args] = command;
  const proc = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const stdoutLines = [];
  proc.stderr.on('data', (d) => { output += d; });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    output += `${line}\n`;
    stdoutLines.push(line);
  });
  const exited = once(proc, 'exit');
  const running = () => proc.exitCode === null && proc.signalCode === null;
  return {
    proc, exited, running,
    output: () => output,
    stdoutLines: () => stdoutLines,
    // Under Wine the first start of a session takes a while.
    async address() {
      const url = await waitFor(`the address ${program} prints`, async () =>
        (running() ? stdoutLines.map((l) => /^Vantrel is at (http:\/\/\S+?)\s*$/.exec(l)?.[1]).find(Boolean) : 'ended'),
      60000);
      if (url === 'ended') throw new Error(`${program} ended (${proc.exitCode ?? proc.signalCode}) before giving its address`);
      return url;
    },
    async kill() {
      if (running()) proc.kill('SIGKILL');
      await exited;
    },
  };
}

// The browser shell: `command` started with a runtime folder of its own, so
// that its record of a running instance neither meets another run's nor
// outlives this one; then headless Chromium opened on the address it
// prints, until its page's bridge answers. `stop` ends both.
export async function startBrowserShell(command, chromiumBinary) {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-run-'));
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  const program = startProgram(command, env);
  const endProgram = async () => {
    await program.kill();
    fs.rmSync(runtime, { recursive: true, force: true });
  };
  let chromium = null;
  try {
    const url = await program.address();
    const address = new URL(url);
    chromium = await startChromium(chromiumBinary);
    const page = await chromium.open(url);
    await pageCaughtUp(page);
    return {
      ...program, page, url, chromium, command, env,
      origin: address.origin,
      port: Number(address.port),
      token: address.searchParams.get('token'),
      async stop() {
        await Promise.all([chromium.stop(), endProgram()]);
      },
    };
  } catch (e) {
    await Promise.all([chromium?.stop(), endProgram()]);
    e.message += `\n${program.output()}`;
    throw e;
  }
}

// Closes the window of `app` as the operator's click on its close button
// does, through the window manager. Found by its process, not its title: a
// window of an app ended just before may not have gone from the list yet.
export async function closeWindow(app, display) {
  const env = { ...process.env, DISPLAY: display };
  const id = await waitFor('the app\u2019s window', async () => execFileSync('wmctrl', ['-lp'], { env })
    .toString().split('\n').map((l) => l.split(/\s+/))
    .find((f) => f[2] === String(app.proc.pid))?.[0]);
  execFileSync('wmctrl', ['-i', '-c', id], { env });
}

// A peers program run with `args`: its first line, a record of the
// addresses it serves, spread into the result, then one line answering each
// command line.
export async function startPeerProcess(program, args) {
  const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const queue = [];
  const waiters = [];
  lines.on('line', (l) => (waiters.length ? waiters.shift()(l) : queue.push(l)));
  const next = () => new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiters.push(resolve)));
  const addresses = JSON.parse(await next());
  return {
    ...addresses,
    async command(line) {
      const answer = next();
      proc.stdin.write(`${line}\n`);
      return answer;
    },
    stop() { proc.stdin.end(); proc.kill(); },
  };
}

// The peers process (`peersPath`): fake switchers of every kind and `lights`
// fake lights.
export async function startPeers(peersPath, lights = 3) {
  const peers = await startPeerProcess(peersPath, [String(lights)]);
  peers.states = async () => JSON.parse(await peers.command('states'));
  return peers;
}

export const statusText = `document.getElementById('status').textContent`;

// Fills in a page field as typing would, so the page's own handlers run.
export const setField = (id, value) => `(() => {
  const field = document.getElementById(${JSON.stringify(id)});
  field.value = ${JSON.stringify(value)};
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new Event('change', { bubbles: true }));
})()`;
export const click = (selector) => `document.querySelector(${JSON.stringify(selector)}).click()`;

export async function addLight(page, ip, input, greenDisabled) {
  await page.eval(setField('new-light-ip', ip));
  await page.eval(setField('new-light-input', String(input)));
  if (greenDisabled) await page.eval(click('#new-light-green-disable'));
  await page.eval(click('#add-light'));
}

// Links the page to the switcher as the operator does, and waits for the link.
export async function link(page, type, address) {
  await page.eval(setField('switcher-type', type));
  await page.eval(setField('switcher-ip', address));
  await page.eval(click('#connect'));
  await waitFor('Connected', async () => (await page.eval(statusText)) === 'Connected');
}

// The tally of an eight-input switcher with inputs `program` and `preview`.
export function tally(program, preview) {
  const t = Array(8).fill('0');
  t[program - 1] = '1';
  t[preview - 1] = '2';
  return t.join('');
}
