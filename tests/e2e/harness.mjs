// What the end-to-end suite and the page benchmark share: a display with a
// window manager, the real Vantrel window with its page reached over the
// DevTools protocol on loopback, the fake peers process, and the operator's
// clicks and typing on the page.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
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
      const id = this.next++;
      this.waiting.set(id, (m) => (m.error ? reject(new Error(m.error.message)) : resolve(m.result)));
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, handler) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(handler);
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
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
  return { proc, page, exited, output: () => output };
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

// The peers process (`peersPath`): fake switchers of every kind and `lights`
// fake lights.
export async function startPeers(peersPath, lights = 3) {
  const proc = spawn(peersPath, [String(lights)], { stdio: ['pipe', 'pipe', 'inherit'] });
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
    async states() { return JSON.parse(await this.command('states')); },
    stop() { proc.stdin.end(); proc.kill(); },
  };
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
