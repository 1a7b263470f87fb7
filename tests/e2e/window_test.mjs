// End to end: the real Vantrel window under Xvfb (with a window manager, so
// maximising is real), driven through its own page over the DevTools
// protocol as an operator would, against a fake vMix on loopback.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    app: { type: 'string' }, 'fake-vmix': { type: 'string' },
    'build-dir': { type: 'string' }, out: { type: 'string' },
  },
});
fs.mkdirSync(opt.out, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

// Xvfb on a display it picks itself, with openbox as window manager.
async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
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

class Page {
  static async open(port) {
    const target = await waitFor('the page target', async () => {
      const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
      return list.find((t) => t.type === 'page');
    });
    const page = new Page(target);
    page.ws = new WebSocket(target.webSocketDebuggerUrl);
    await once(page.ws, 'open');
    page.ws.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      page.waiting.get(m.id)?.(m);
      page.waiting.delete(m.id);
    });
    return page;
  }

  constructor(target) {
    this.target = target;
    this.next = 1;
    this.waiting = new Map();
  }

  send(method, params = {}) {
    return new Promise((resolve, reject) => {
      const id = this.next++;
      this.waiting.set(id, (m) => (m.error ? reject(new Error(m.error.message)) : resolve(m.result)));
      this.ws.send(JSON.stringify({ id, method, params }));
    });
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

async function startApp(app, display) {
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

function startFakeVmix() {
  const proc = spawn(opt['fake-vmix'], [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const next = () => new Promise((resolve) => lines.once('line', resolve));
  return {
    address: next(),
    command(line) { proc.stdin.write(`${line}\n`); },
    async received() { const l = next(); this.command('received'); return JSON.parse(await l); },
    stop() { proc.stdin.end(); proc.kill(); },
  };
}

const tallyCells = `[...document.querySelectorAll('#tally-strip [data-input]')]
  .map((c) => c.dataset.input + ':' + c.dataset.state).join(' ')`;

async function operatorConnectsAndSeesTheTally(display) {
  const vmix = startFakeVmix();
  const address = await vmix.address;
  vmix.command('tally 0120');
  const app = await startApp(opt.app, display);
  try {
    const { page } = app;
    // Opened at 900x700, then maximised shortly after the loop starts.
    await waitFor('the window to be maximised', () => page.eval('window.outerWidth >= 1200'));

    await page.eval(`(() => {
      const type = document.getElementById('switcher-type');
      type.value = 'vMix';
      type.dispatchEvent(new Event('change', { bubbles: true }));
      const ip = document.getElementById('switcher-ip');
      ip.focus();
      ip.value = ${JSON.stringify(address)};
      ip.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('connect').click();
    })()`);
    await waitFor('Connected', () => page.eval(`document.getElementById('status').textContent === 'Connected'`));
    const cells = await waitFor('the tally strip', async () => {
      const c = await page.eval(tallyCells);
      return c === '1:off 2:program 3:preview 4:off' && c;
    });
    vmix.command("tally 21'<b>x</b>");
    await waitFor('the second tally', () => page.eval(`${tallyCells}.startsWith('1:preview 2:program 3:off')`));
    check(await page.eval(`document.querySelector('#tally-strip b') === null`),
      'tally text was parsed as HTML');
    await page.screenshot(path.join(opt.out, 'window.png'));
    page.close();

    // Closing the window ends the program at once, sending nothing more to the switcher.
    execFileSync('wmctrl', ['-c', 'Vantrel'], { env: { ...process.env, DISPLAY: display } });
    const [code] = await Promise.race([app.exited, sleep(10000).then(() => ['still running'])]);
    check(code === 0, `exit status ${code}\n${app.output()}`);
    const received = await vmix.received();
    check(received === 'SUBSCRIBE TALLY\r\n', `the switcher received ${JSON.stringify(received)}`);
    return `tally ${cells}`;
  } finally {
    app.proc.kill('SIGKILL');
    vmix.stop();
  }
}

async function operatorLoadsAPresetThroughTheDialog(display) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-preset-'));
  const file = path.join(dir, 'show.txt');
  fs.writeFileSync(file, 'switcher_type:TriCaster\nip:127.0.0.44\nflash_mode:1\n' +
    'tally:127.0.0.61,2,0\ntally:127.0.0.62,5,1\n');
  const app = await startApp(opt.app, display);
  const xenv = { ...process.env, DISPLAY: display };
  try {
    const { page } = app;
    await page.eval(`document.getElementById('load-preset').click()`);
    // The dialog opens on the window's GUI thread and takes the keyboard focus.
    await waitFor('the open dialog', async () => {
      const windows = execFileSync('wmctrl', ['-l'], { env: xenv }).toString();
      return windows.split('\n').filter((l) => l.trim()).length >= 2;
    });
    await sleep(500);
    execFileSync('xdotool', ['type', '--delay', '20', file], { env: xenv });
    execFileSync('xdotool', ['key', 'Return'], { env: xenv });
    const rows = await waitFor('the preset lights in the table', async () => {
      const r = await page.eval(`[...document.querySelectorAll('#lights-body > tr')]
        .map((tr) => tr.dataset.ip + '/' + tr.dataset.input).join(' ')`);
      return r === '127.0.0.61/2 127.0.0.62/5' && r;
    });
    check(await page.eval(`document.getElementById('preset-status').textContent`) === 'Loaded',
      'preset status is not Loaded');
    check(await page.eval(`document.getElementById('flash-mode').checked`), 'flash mode not set');
    check(await page.eval(`document.getElementById('switcher-ip').value`) === '127.0.0.44',
      'address not filled in');
    await page.screenshot(path.join(opt.out, 'preset.png'));
    page.close();
    return rows;
  } finally {
    app.proc.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function installedUnderAnAwkwardPathLoadsThePage(display) {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel e2e Zoë '));
  try {
    execFileSync('cmake', ['--install', opt['build-dir'], '--prefix', prefix], { stdio: 'ignore' });
    const app = await startApp(path.join(prefix, 'lib/vantrel/vantrel'), display);
    try {
      const url = app.page.target.url;
      const expected = 'file://' + path.join(prefix, 'lib/vantrel/frontend/index.html')
        .split('/').map((s) => encodeURIComponent(s)).join('/');
      check(url === expected, `page URL ${url}, expected ${expected}`);
      check(await app.page.eval('document.title') === 'Vantrel', 'page did not load');
      app.page.close();
      return url;
    } finally {
      app.proc.kill('SIGKILL');
    }
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
}

const display = await startDisplay();
let passed = 0;
let failed = 0;
for (const scenario of [operatorConnectsAndSeesTheTally, operatorLoadsAPresetThroughTheDialog,
  installedUnderAnAwkwardPathLoadsThePage]) {
  try {
    const detail = await scenario(display.display);
    console.log(`PASS ${scenario.name}: ${detail}`);
    passed++;
  } catch (e) {
    console.log(`FAIL ${scenario.name}: ${e.stack}`);
    failed++;
  }
}
display.stop();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
