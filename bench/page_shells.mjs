// The operator's page as the page benchmarks take it, in either shell: the
// Qt window maximised on a 1400x1000 Xvfb screen, or the browser shell
// (`vantrel --browser`) with its page in headless Chromium, whose window is
// sized so the page has the whole 1400x1000 (the window's page has that less
// the title bar, 19 px under openbox). Either way 8 lights on inputs 1-8,
// linked to the fake vMix, and a few cuts taken so every cell and row has
// been drawn once.
import {
  addLight, link, sleep, startApp, startBrowserShell, startPeers, tally, waitFor,
} from '../tests/e2e/harness.mjs';

export const SHELLS = ['window', 'browser'];
export const SCREEN = { width: 1400, height: 1000 };
export const LIGHTS = 8;

export const strip = `[...document.querySelectorAll('#tally-strip [data-input]')].map((c) => c.dataset.state).join(' ')`;
export const expectedStrip = (program, preview) => Array.from({ length: LIGHTS }, (_, i) =>
  (i + 1 === program ? 'program' : i + 1 === preview ? 'preview' : 'off')).join(' ');

// Cut i puts input i%8+1 on program and the next on preview.
export const cutAt = (i) => [i % 8 + 1, (i + 1) % 8 + 1];
export const tallyAt = (i) => tally(...cutAt(i));

// `shell`: 'window' or 'browser'. `app`: the vantrel program; `peers`: the
// peers program (the end-to-end suite's, or bench/page_peers_main.cpp's);
// `display`: the X display, for the window; `chromium`: the browser, for the
// browser shell.
export async function showPage(shell, { app, peers: peersProgram, display, chromium }) {
  if (!SHELLS.includes(shell)) throw new Error(`--shell window or browser, not ${shell}`);
  const peers = await startPeers(peersProgram, LIGHTS);
  let running;
  try {
    running = shell === 'window'
      ? await startApp(app, display)
      : await startBrowserShell([app, '--browser', '--no-open', '--port', '0'], chromium);
  } catch (e) {
    peers.stop();
    throw e;
  }
  const stop = async () => {
    if (shell === 'window') {
      running.page.close();
      running.proc.kill('SIGKILL');
    } else {
      await running.stop();
    }
    peers.stop();
  };
  try {
    const { page } = running;
    if (shell === 'browser') {
      // Headless Chromium keeps room for a tab strip and toolbar it does not draw.
      const { browser } = running.chromium;
      const { windowId } = await browser.send('Browser.getWindowForTarget', { targetId: page.target.id });
      const [outer, inner] = await page.eval('[window.outerHeight, window.innerHeight]');
      await browser.send('Browser.setWindowBounds',
        { windowId, bounds: { width: SCREEN.width, height: SCREEN.height + outer - inner } });
      await waitFor('the page at full size', () => page.eval(`window.innerHeight === ${SCREEN.height}`));
    }
    await waitFor('the window at full size', () => page.eval(`window.outerWidth >= ${SCREEN.width}`));
    for (let n = 0; n < LIGHTS; n += 1) await addLight(page, peers.lights[n], n + 1, false);
    await link(page, 'vMix', peers.vmix);
    for (let i = 0; i < 8; i += 1) {
      await peers.command(`tally ${tallyAt(i)}`);
      await sleep(100);
    }
    await waitFor('the warm-up cuts on the page', async () => (await page.eval(strip)) === expectedStrip(...cutAt(7)));
    await sleep(1000);
  } catch (e) {
    await stop();
    throw e;
  }
  const pid = running.proc.pid;
  return {
    shell, peers, app: running, page: running.page, stop,
    // Whose CPU is whose: the program's own threads, and the page's engine
    // (the window's descendants, or Chromium with every one of its own).
    cpu: shell === 'window'
      ? { main: pid, engine: { root: pid, withRoot: false } }
      : { main: pid, engine: { root: running.chromium.proc.pid, withRoot: true } },
    names: shell === 'window'
      ? { main: 'main', engine: 'engine', mainProcesses: 'main process', engineProcesses: 'engine processes' }
      : { main: 'vantrel', engine: 'Chromium', mainProcesses: 'vantrel process', engineProcesses: 'Chromium processes' },
  };
}
