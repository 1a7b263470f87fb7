// What only the Qt window has: drawing nothing while nothing changes, and
// the installed copy's page.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  addLight, check, link, sleep, startApp, startPeers as startPeersAt, tally, waitFor,
} from './harness.mjs';
import { tallyCells } from './operator_scenarios.mjs';

const startPeers = (shell) => startPeersAt(shell.peers, 3);

// With the link live and nothing changing, the window draws nothing: no
// blinking cursor, no animation. Without a GPU every frame costs the
// machine the switcher may run on a share of a core. The engine's screencast
// sends a frame only when the page was drawn anew.
export async function nothingChangingDrawsNothing(shell) {
  const peers = await startPeers(shell);
  const app = await shell.start();
  const { page } = app;
  try {
    await addLight(page, peers.lights[0], 1, false);
    await link(page, 'vMix', peers.vmix);
    await peers.command(`tally ${tally(1, 2)}`);
    await waitFor('the tally on the page', async () => (await page.eval(tallyCells)).startsWith('1:program 2:preview'));
    // A text cursor in a field, as after adding a light.
    await page.eval(`document.getElementById('new-light-ip').focus()`);
    check(await page.eval('document.hasFocus()'), 'the page does not have the focus');
    await sleep(1000);
    const frames = [];
    page.on('Page.screencastFrame', ({ sessionId }) => {
      frames.push(performance.now());
      page.send('Page.screencastFrameAck', { sessionId });
    });
    await page.send('Page.startScreencast', { format: 'png', maxWidth: 320, maxHeight: 240 });
    await sleep(3000);
    // The first frame is the page as it stood; any other was drawn since.
    const drawnIdle = frames.length - 1;
    // A cut is drawn, and the screencast shows it.
    await peers.command(`tally ${tally(2, 1)}`);
    await waitFor('a frame showing the cut', async () => frames.length > drawnIdle + 1, 5000);
    await page.send('Page.stopScreencast');
    check(drawnIdle === 0, `${drawnIdle} frames drawn in 3 s with nothing changing`);
    return 'no frame in 3 s with the cursor in a field; the next cut drawn';
  } finally {
    page.close();
    app.proc.kill('SIGKILL');
    peers.stop();
  }
}

export async function installedUnderAnAwkwardPathLoadsThePage(shell) {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel e2e Zoë '));
  try {
    execFileSync('cmake', ['--install', shell.buildDir, '--prefix', prefix], { stdio: 'ignore' });
    const app = await startApp(path.join(prefix, 'bin/vantrel'), shell.display);
    try {
      const url = app.page.target.url;
      const expected = 'file://' + path.join(prefix, 'share/vantrel/frontend/index.html')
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
