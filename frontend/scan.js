// Finding lights on the network: the scan with its progress, the list of
// lights it found, and adding one of them to the lights table. Page code kept
// apart from app.js, which hands it what the page shares (see create).
(function (root) {
  'use strict';

  const SCAN_MS = 3000;        // how long a scan takes, roughly

  // page: {state, el, request, errorText, button, lists, setFormMessage,
  // renderLights, sendLights, renameForm}.
  function create(page) {
    const L = root.VantrelLights;
    const { state, el, request, errorText, button, lists } = page;
    const { setFormMessage, renderLights, sendLights, renameForm } = page;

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
      if (state.scanning) return;
      state.scanning = true;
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
      state.scanning = false;
      el.scan.disabled = false;
      el.scan.textContent = 'Scan';
      el.scanProgress.hidden = true;
      el.scanResults.classList.remove('stale');
      if (state.rename && state.rename.scope === 'found') state.rename = null;

      if (result.success === true) {
        const devices = Array.isArray(result.devices) ? result.devices : [];
        state.found = devices.map(L.normaliseFound).filter((f) => f !== null);
        const n = state.found.length;
        let text = n === 0 ? 'No lights found' : n === 1 ? '1 light found' : n + ' lights found';
        const unusable = devices.length - n;
        if (unusable > 0) text += ' (' + unusable + ' without an address left out)';
        setScanStatus(text, n === 0 ? 'empty' : 'ok');
      } else {
        state.found = [];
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
      const r = state.rename;
      state.found.forEach((f, index) => {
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
        if (r !== null && r.scope === 'found' && r.index === index) {
          li.classList.add('renaming');
          li.append(renameForm(r));
        }
        list.append(li);
      });
      list.hidden = state.found.length === 0;
      lists.refresh();
    }

    // The Add button of a found light, which the table may already hold.
    function paintAdd(li) {
      const add = li.querySelector('.add-found');
      const listed = state.lights.some((l) => L.sameAddress(l.ip, li.dataset.ip));
      add.disabled = listed;
      add.textContent = listed ? 'In list' : 'Add';
    }

    function addFound(index) {
      const f = state.found[index];
      if (!f) return;
      const outcome = L.foundToEntry(f, state.lights);
      if (outcome.kind === 'duplicate') {
        setFormMessage('A light at ' + f.ip + ' is already in the list.');
        lists.refresh();
        return;
      }
      if (outcome.kind === 'ask-input') {
        el.newIp.value = f.ip;
        el.newInput.value = '';
        setFormMessage('Enter the input for ' + f.ip + ' (the light reports none), then Add light.', true);
        el.newInput.focus();
        return;
      }
      setFormMessage('');
      state.lights.push(outcome.light);
      // Away from the Add button before it turns into a disabled "In list".
      const host = el.scanResults.children[index];
      const next = host && host.querySelector('.identify-light');
      if (next) next.focus();
      renderLights();
      sendLights();
      lists.announce('Added light ' + outcome.light.ip + ' on input ' + outcome.light.input);
    }

    lists.register(el.scanResults, paintAdd);

    return { scan, renderResults: renderScanResults, setStatus: setScanStatus, add: addFound };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelScan = api;
})(typeof window !== 'undefined' ? window : globalThis);
