// The two programs the scenarios drive, behind one face: `start()` gives the
// running program with its page (`proc`, `page`, `exited`, `output()`,
// `stop()`); `savePreset` and `loadPreset` answer the page's Save and Load
// the way that shell asks for a file; `endings` are the ways an operator ends
// the program.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { check, click, closeWindow, sleep, startApp, startBrowserShell, waitFor } from './harness.mjs';

// Answers the native file dialog the page has asked for, as an operator types.
async function answerFileDialog(display, file) {
  const xenv = { ...process.env, DISPLAY: display };
  await waitFor('the file dialog', async () => {
    const windows = execFileSync('wmctrl', ['-l'], { env: xenv }).toString();
    return windows.split('\n').filter((l) => l.trim()).length >= 2;
  });
  await sleep(500);  // until it has the keyboard focus
  execFileSync('xdotool', ['key', 'ctrl+a'], { env: xenv });
  execFileSync('xdotool', ['type', '--delay', '20', file], { env: xenv });
  execFileSync('xdotool', ['key', 'Return'], { env: xenv });
}

// The Qt window (`program`) on `display`.
export function windowShell({ program, display, peers, out, buildDir }) {
  return {
    name: 'window', peers, out, display, buildDir,
    start: () => startApp(program, display),
    async savePreset(app, file) {
      await app.page.eval(click('#save-preset'));
      await answerFileDialog(display, file);
    },
    async loadPreset(app, file) {
      await app.page.eval(click('#load-preset'));
      await answerFileDialog(display, file);
    },
    endings: [{
      key: 'closingTheWindow',
      name: 'the close',
      async end(app) {
        app.page.close();
        await closeWindow(app, display);
      },
    }],
  };
}

// What a page shows the operator outside its panels: the notices.
export const pageText = 'document.body.innerText';

// The WebSockets a tab opens from now on, as DevTools sees them (the page's
// own code is left as it is).
export async function socketsOpened(page) {
  const urls = [];
  page.on('Network.webSocketCreated', ({ url }) => urls.push(url));
  await page.send('Network.enable');
  return urls;
}

// The browser shell's first line says where it is; the diagnostic lines of
// the links and lights follow it.
function saidWhereItIs(app) {
  const lines = app.stdoutLines();
  check(/^Vantrel is at http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32,}$/.test(lines[0] ?? ''),
    `the program's first line: ${JSON.stringify(lines[0])}`);
}

// The browser shell (`command`: the program and its arguments as words), its
// page in headless Chromium (`chromium`).
export function browserShell({ command, chromium, peers, out }) {
  return {
    name: 'browser', peers, out,
    start: () => startBrowserShell(command, chromium),
    // The download goes to a folder of its own, so the browser never renames
    // it for a file already there; returns the name the page gave it.
    async savePreset(app, file) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-download-'));
      try {
        const downloaded = app.chromium.download(dir);
        await app.page.eval(click('#save-preset'), { userGesture: true });
        const name = await Promise.race([downloaded, sleep(20000).then(() => null)]);
        check(name !== null, 'no download within 20 s of Save preset');
        fs.copyFileSync(path.join(dir, name), file);
        return name;
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
    // The page's file picker, taken over so no dialog shows: the file goes
    // into the input the page opened.
    async loadPreset(app, file) {
      const { page } = app;
      await page.send('Page.setInterceptFileChooserDialog', { enabled: true });
      const opened = page.nextEvent('Page.fileChooserOpened');
      await page.eval(click('#load-preset'), { userGesture: true });
      const { backendNodeId } = await opened;
      await page.send('DOM.setFileInputFiles', { files: [file], backendNodeId });
    },
    endings: [
      {
        key: 'quit',
        name: 'Quit',
        // The page's Quit button; the operation itself where the page has none yet.
        async end(app) {
          const sockets = await socketsOpened(app.page);
          const button = await app.page.eval(`!!document.querySelector('#quit')`);
          await app.page.eval(button ? click('#quit') : 'window.vantrel.quit(), true');
          return { sockets, button };
        },
        // The page says so, and does not try to reconnect (its tries would
        // start within 3.5 s).
        async afterExit(app, { sockets, button }) {
          saidWhereItIs(app);
          await waitFor('the page saying Vantrel has ended', async () =>
            (await app.page.eval(pageText)).includes('Vantrel has ended'));
          await sleep(4000);
          check(sockets.length === 0, `the page opened ${sockets.length} connections after Quit`);
          return `${button ? 'the Quit button' : 'no #quit on the page, the quit operation'}; ` +
            'the page says Vantrel has ended and does not reconnect';
        },
      },
      {
        key: 'sigint',
        name: 'SIGINT',
        async end(app) {
          app.proc.kill('SIGINT');
        },
        async afterExit(app) {
          saidWhereItIs(app);
          // What the page says then is not promised; shown for the record.
          const notice = await waitFor('a notice on the page', async () =>
            (await app.page.eval(pageText)).match(/Vantrel has ended|Reconnecting to Vantrel/)?.[0], 3000).catch(() => null);
          return `the page shows ${notice ? `\u201c${notice}\u201d` : 'neither notice'}`;
        },
      },
    ],
  };
}
