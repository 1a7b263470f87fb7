// The installed program, end to end (scripts/package_test.sh runs it once
// the Debian package is in, scripts/windows_installer_test.sh once the
// Windows installer has run): the browser shell serves the page it was
// installed with over HTTP, and the window, where there is one, comes up on
// it under Xvfb, each page showing the package's version. With --hide, the
// source tree's page is hidden from the browser shell (a mount namespace of
// its own, with an empty folder over it), so a program that found no
// installed page and took the tree's would serve an empty one. With
// --marker, the served page must carry that text, which the caller wrote
// into the installed copy alone (the tree's copy is the same page).
//
//   node --experimental-websocket tests/e2e/installed_test.mjs
//     --command "/usr/bin/vantrel --browser --no-open --port 0" [--hide frontend]
//     [--window /usr/bin/vantrel] --page /usr/share/vantrel/frontend [--marker TEXT]
//     --version VERSION
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { check, splitCommand, startApp, startBrowserShell, startDisplay, waitFor } from './harness.mjs';

const { values: opt } = parseArgs({
  options: {
    command: { type: 'string' }, window: { type: 'string' }, page: { type: 'string' },
    version: { type: 'string' }, hide: { type: 'string' }, marker: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
const versionLine = `document.getElementById('about-version').textContent`;
const expected = `Vantrel ${opt.version}`;

async function browserShellServesTheInstalledPage() {
  let command = splitCommand(opt.command);
  if (opt.hide) {
    // A mount namespace needs root, or a user namespace of its own to be root in.
    const unshare = process.getuid() === 0 ? ['unshare', '--mount'] : ['unshare', '--user', '--map-root-user', '--mount'];
    command = [...unshare, '--', 'sh', '-c', 'mount -t tmpfs tmpfs "$1" && shift && exec "$@"',
      'sh', path.resolve(opt.hide), ...command];
  }
  const shell = await startBrowserShell(command, opt.chromium);
  try {
    // The address's token is taken for a cookie, with which the page is served.
    const first = await fetch(shell.url, { redirect: 'manual' });
    check(first.status === 303, `the address answered ${first.status}, not 303`);
    const cookie = first.headers.get('set-cookie')?.split(';')[0];
    check(cookie, 'the address set no cookie');
    const page = await fetch(`${shell.origin}/`, { headers: { cookie } });
    const body = await page.text();
    check(page.status === 200, `the page answered ${page.status}`);
    check(!opt.marker || body.includes(opt.marker), `the page served lacks the installed copy's "${opt.marker}"`);
    check(body === fs.readFileSync(path.join(opt.page, 'index.html'), 'utf8'),
      `the page served is not ${opt.page}/index.html:\n${body.slice(0, 200)}`);
    const shown = await waitFor('the version line', () => shell.page.eval(versionLine));
    check(shown === expected, `the page says "${shown}", not "${expected}"`);
    return `${shell.url.replace(/token=.*/, 'token=...')}, ${body.length} bytes, "${shown}"`;
  } finally {
    await shell.stop();
  }
}

async function windowComesUpOnTheInstalledPage() {
  const display = await startDisplay();
  let app = null;
  try {
    app = await startApp(opt.window, display.display);
    const href = await app.page.eval('location.href');
    const want = `file://${path.join(opt.page, 'index.html')}`;
    check(href === want, `the window shows ${href}, not ${want}`);
    const shown = await waitFor('the version line', () => app.page.eval(versionLine));
    check(shown === expected, `the window says "${shown}", not "${expected}"`);
    return `${href}, "${shown}"`;
  } catch (e) {
    if (app) e.message += `\n${app.output()}`;
    throw e;
  } finally {
    await app?.stop();
    display.stop();
  }
}

let failed = 0;
const checks = [browserShellServesTheInstalledPage, ...(opt.window ? [windowComesUpOnTheInstalledPage] : [])];
for (const run of checks) {
  try {
    console.log(`PASS ${run.name}: ${await run()}`);
  } catch (e) {
    console.log(`FAIL ${run.name}: ${e.stack}`);
    failed++;
  }
}
process.exit(failed ? 1 : 0);
