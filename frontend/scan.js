// Finding lights on the network: the scan with its progress, the list of
// lights it found, and adding one of them to the lights table. Made by
// app.js, which hands it what the page shares (see create).
(function (root) {
  'use strict';

  const SCAN_MS = 3000;        // how long a scan takes, roughly

  // page: {request, errorText, button, lists, renamer, table}, shared with
  // the page.
  function create(page) {
    const L = root.VantrelLights;
    const { request, errorText, button, lists, renamer, table } = page;
    const $ = (id) => document.getElementById(id);
    const el = {
      scan: $('scan'),
      scanProgress: $('scan-progress'),
      scanBar: $('scan-bar'),
      scanCountdown: $('scan-countdown'),
      scanStatus: $('scan-status'),
      scanResults: $('scan-results'),
    };

    let found = [];              // lights from the last scan (see VantrelLights.normaliseFound)
    let scanning = false;
    let scanTimer = null;

    function showScanProgress(startedMs) {
      const elapsed = Date.now() - startedMs;
      if (elapsed < SCAN_MS) {
        el.scanBar.value = Math.round((elapsed / SCAN_MS) * 100);
        el.scanCountdown.textContent = 'About ' + root.VantrelReconnect.secondsLeft(startedMs + SCAN_MS, Date.now()) + ' s left';
      } else {
        el.scanBar.removeAttribute('value');  // no end in sight: an indeterminate bar
        el.scanCountdown.textContent = 'Finishing\u2026';
      }
    }

    function setScanStatus(text, kind) {
      el.scanStatus.textContent = text;
      el.scanStatus.dataset.kind = kind;
      el.scanStatus.hidden = text === '';
    }

    async function scan() {
      if (scanning) return;
      scanning = true;
      const started = Date.now();
      el.scan.disabled = true;
      el.scan.textContent = 'Scanning\u2026';
      el.scanProgress.hidden = false;
      el.scanBar.value = 0;
      el.scanResults.classList.add('stale');
      setScanStatus('', '');
      showScanProgress(started);
      scanTimer = setInterval(() => showScanProgress(started), 100);

      const result = await request('discover_tally_lights');

      clearInterval(scanTimer);
      scanTimer = null;
      scanning = false;
      el.scan.disabled = false;
      el.scan.textContent = 'Scan';
      el.scanProgress.hidden = true;
      el.scanResults.classList.remove('stale');
      renamer.drop('found');

      if (result.success === true) {
        const devices = Array.isArray(result.devices) ? result.devices : [];
        found = devices.map(L.normaliseFound).filter((f) => f !== null);
        const n = found.length;
        let text = n === 0 ? 'No lights found' : n === 1 ? '1 light found' : n + ' lights found';
        const unusable = devices.length - n;
        if (unusable > 0) text += ' (' + unusable + ' without an address left out)';
        setScanStatus(text, n === 0 ? 'empty' : 'ok');
      } else {
        found = [];
        setScanStatus(errorText(result), 'error');
      }
      lists.keepFocus(renderScanResults);
      if (document.activeElement === document.body || document.activeElement === null) el.scan.focus();
      // In a short window the list starts below the fold; bring its top in.
      const first = el.scanResults.firstElementChild || el.scanStatus;
      first.scrollIntoView({ block: 'nearest' });
    }

    const FACTS = [
      ['Address', 'found-ip', (f) => f.ip],
      ['Input', 'found-input', (f) => f.input],
      ['ID', 'found-id', (f) => f.id],
      ['Firmware', 'found-firmware', (f) => f.firmware],
    ];

    // Outside text that may be long or odd: shown clipped, whole in a tooltip.
    function outsideText(tag, className, value) {
      const node = document.createElement(tag);
      node.className = className;
      node.textContent = L.shown(value);
      if (value !== null && value !== '') node.title = String(value);
      else node.classList.add('none');
      return node;
    }

    function renderScanResults() {
      const list = el.scanResults;
      list.replaceChildren();
      found.forEach((f, index) => {
        const li = document.createElement('li');
        li.className = 'found';
        li.dataset.index = String(index);
        li.dataset.ip = f.ip;

        const name = outsideText('p', 'found-name', f.name);
        const facts = document.createElement('dl');
        facts.className = 'found-facts';
        for (const [label, className, pick] of FACTS) {
          const pair = document.createElement('div');
          const dt = document.createElement('dt');
          dt.textContent = label;
          pair.append(dt, outsideText('dd', className, pick(f)));
          facts.append(pair);
        }

        const who = (f.name ? f.name + ' at ' : '') + f.ip;
        const head = document.createElement('div');
        head.className = 'found-head';
        head.append(name, button('Add', 'primary add-found', 'Add light ' + who));
        const actions = document.createElement('div');
        actions.className = 'found-actions';
        actions.append(...lists.buttons(f.ip));
        actions.querySelector('.identify-light').setAttribute('aria-label', 'Identify light ' + who + ' (it blinks)');
        actions.querySelector('.rename-light').setAttribute('aria-label', 'Rename light ' + who);

        li.append(head, facts, lists.noteSlot(), actions);
        const form = renamer.formAt('found', index);
        if (form !== null) {
          li.classList.add('renaming');
          li.append(form);
        }
        list.append(li);
      });
      list.hidden = found.length === 0;
      lists.refresh();
    }

    // The Add button of a found light, which the table may already hold.
    function paintAdd(li) {
      const add = li.querySelector('.add-found');
      const listed = table.has(li.dataset.ip);
      add.disabled = listed;
      add.textContent = listed ? 'In list' : 'Add';
    }

    function addFound(index) {
      const f = found[index];
      if (!f) return;
      const outcome = L.foundToEntry(f, table.list());
      if (outcome.kind === 'duplicate') {
        table.say('A light at ' + f.ip + ' is already in the list.');
        lists.refresh();
        return;
      }
      if (outcome.kind === 'ask-input') {
        table.askInput(f.ip);
        return;
      }
      table.say('');
      // Away from the Add button before it turns into a disabled "In list".
      const host = el.scanResults.children[index];
      const next = host && host.querySelector('.identify-light');
      if (next) next.focus();
      table.add(outcome.light);
      lists.announce('Added light ' + outcome.light.ip + ' on input ' + outcome.light.input);
    }

    // The ID the last scan saw at this address, or null.
    function idOf(ip) {
      const seen = found.find((f) => L.sameAddress(f.ip, ip) && f.id !== null);
      return seen ? seen.id : null;
    }

    // A light renamed: its entries here show the new ID.
    function renamed(ip, id) {
      const entries = found.filter((f) => L.sameAddress(f.ip, ip));
      for (const f of entries) f.id = id;
      if (entries.length > 0) lists.keepFocus(renderScanResults);
    }

    el.scanResults.addEventListener('click', (event) => {
      const b = event.target.closest('button');
      const host = b && b.closest('li[data-index]');
      if (!host) return;
      const index = Number(host.dataset.index);
      const f = found[index];
      if (!f) return;
      if (b.classList.contains('add-found')) addFound(index);
      else if (b.classList.contains('identify-light')) lists.identify(f.ip);
      else if (b.classList.contains('rename-light')) renamer.open('found', index, f.ip);
      else if (b.classList.contains('rename-cancel')) renamer.close();
    });
    el.scan.addEventListener('click', scan);

    lists.register(el.scanResults, paintAdd);
    renamer.host('found', { list: el.scanResults, render: renderScanResults, idOf, renamed });
    renderScanResults();
    setScanStatus('', '');
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelScan = api;
})(typeof window !== 'undefined' ? window : globalThis);
