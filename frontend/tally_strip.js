// The live tally: the strip of inputs and the header's program and preview,
// as the switcher last reported them. Made by app.js, which hands it what
// the page shares (see create).
(function (root) {
  'use strict';

  const STATE_LABEL = { program: 'PGM', preview: 'PVW', off: '' };
  const STATE_WORD = { program: 'program', preview: 'preview', off: 'off' };
  const ON_AIR_LISTED = 4;     // the header lists this many inputs and counts the rest

  // page: {shownByState}, shared with the page.
  function create(page) {
    const L = root.VantrelLights;
    const { shownByState } = page;
    const $ = (id) => document.getElementById(id);
    const el = {
      strip: $('tally-strip'),
      more: $('tally-more'),
      empty: $('tally-empty'),
      onAir: $('on-air'),
      program: $('on-air-program'),
      preview: $('on-air-preview'),
    };

    let tally = '';
    let codes = [];              // characters of the inputs the strip shows
    let seen = false;            // a tally has come since the page started
    let names = [];              // the switcher's names of its inputs, where it gives them

    // A tally comes several times a second. Writing text or an attribute,
    // even the same again, has the engine lay out and paint that part anew,
    // so what a tally touches is written only when it differs.
    function setText(node, text) {
      if (node.textContent !== text) node.textContent = text;
    }

    function setHidden(node, hidden) {
      if (node.hidden !== hidden) node.hidden = hidden;
    }

    function makeCell(n) {
      const li = document.createElement('li');
      li.className = 'tally-cell';
      li.dataset.input = String(n);
      const num = document.createElement('span');
      num.className = 'tally-num';
      num.textContent = String(n);
      const name = document.createElement('span');
      name.className = 'tally-name';
      li.append(num, name, shownByState('tally-tag', STATE_LABEL));
      return li;
    }

    function render() {
      const strip = el.strip;
      // Cells are reused: tally updates come often and the count rarely changes.
      while (strip.children.length > codes.length) strip.lastElementChild.remove();
      const fragment = document.createDocumentFragment();
      for (let n = strip.children.length + 1; n <= codes.length; n += 1) fragment.append(makeCell(n));
      strip.append(fragment);

      for (let i = 0; i < codes.length; i += 1) {
        const s = L.tallyState(codes[i]);
        const cell = strip.children[i];
        const name = L.inputName(names, i + 1);
        const label = 'Input ' + (i + 1) + (name === '' ? '' : ' (' + name + ')') + ': ' + STATE_WORD[s];
        if (cell.dataset.state !== s) cell.dataset.state = s;
        if (cell.getAttribute('aria-label') !== label) {
          cell.setAttribute('aria-label', label);
          cell.title = name;
          setText(cell.querySelector('.tally-name'), name);
        }
      }

      const summary = L.tallySummary(tally, ON_AIR_LISTED);
      const more = L.moreInputsText(summary.count, codes.length);
      setText(el.more, more);
      setHidden(el.more, more === '');
      setHidden(el.empty, summary.count > 0);
      setText(el.empty, seen ? 'The switcher reports no inputs.' : 'No tally received yet.');
      setText(el.program, L.onAirText(summary.program, summary.programTotal));
      setText(el.preview, L.onAirText(summary.preview, summary.previewTotal));
    }

    // A tally from the switcher. The string is kept whole, as a light may
    // follow any input; only the characters of the shown inputs are read
    // out, once per update.
    function take(text) {
      tally = text;
      codes = L.tallyHead(text, L.SHOWN_INPUTS);
      seen = true;
      render();
    }

    // The tally character of 1-based input n; inputs past the strip are
    // read from the whole string.
    function codeOf(n) {
      if (n >= 1 && n <= codes.length) return codes[n - 1];
      return L.tallyCharAt(tally, n);
    }

    // Greyed while the tally shown is not the switcher's now.
    function showStale(stale) {
      el.strip.classList.toggle('stale', stale);
      el.onAir.classList.toggle('stale', stale);
    }

    // The switcher's names of its inputs (OBS's sources), input 1 first.
    function showNames(list) {
      names = L.readInputNames(list);
      render();
    }

    render();

    return { take, codeOf, showStale, showNames, names: () => names, seen: () => seen, inputs: () => codes.length };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelTallyStrip = api;
})(typeof window !== 'undefined' ? window : globalThis);
