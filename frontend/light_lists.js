// What the two lists of lights, the lights table and the scan's found
// lights, share: each entry's Identify and Rename buttons and the note
// beside them, the blinking an Identify starts, the announcements of what
// was done to a light, and keeping the focus where it was across a
// re-render. Made by app.js before the lists, which register with it (see
// register).
(function (root) {
  'use strict';

  const BLINK_MS = 5000;       // how long a light blinks when identified
  const NOTE_MS = 8000;        // how long a good outcome stays next to a light

  // The controls an entry may hold, for keepFocus to find the same again.
  const CONTROLS = ['identify-light', 'rename-light', 'add-found', 'edit-light', 'remove-light',
    'light-green-disable', 'rename-id', 'rename-save', 'rename-cancel'];

  // page: {request, errorText, button}, shared with the page.
  function create(page) {
    const { request, errorText, button } = page;
    const live = document.getElementById('lights-live');
    const blinking = new Map();  // address key -> timer
    const notes = new Map();     // address key -> {text, kind, timer}
    const lists = [];            // {container, paint}, see register

    const addrKey = (ip) => String(ip).toLowerCase();

    function announce(text) {
      live.textContent = text;
    }

    // A list of lights: each child of `container` is an entry, its address
    // in data-ip. `paint(entry)`, if given, marks what is the list's own.
    function register(container, paint) {
      lists.push({ container, paint });
    }

    // Identify and Rename, the same for a table row and a found light.
    function buttons(ip) {
      const identify = button('Identify', 'ghost identify-light', 'Identify light ' + ip + ' (it blinks)');
      const rename = button('Rename', 'ghost rename-light', 'Rename light ' + ip);
      rename.setAttribute('aria-expanded', 'false');
      return [identify, rename];
    }

    function noteSlot() {
      const note = document.createElement('span');
      note.className = 'light-note';
      note.hidden = true;
      return note;
    }

    // Updated in place, so a light that blinks or a note that fades does not
    // re-render a list under the operator's hands.
    function refresh() {
      for (const { container, paint } of lists) {
        for (const entry of container.children) {
          const key = addrKey(entry.dataset.ip);
          const identify = entry.querySelector('.identify-light');
          if (identify) {
            const on = blinking.has(key);
            const text = on ? 'Blinking\u2026' : 'Identify';
            if (identify.textContent !== text) identify.textContent = text;
            identify.classList.toggle('active', on);
          }
          const slot = entry.querySelector('.light-note');
          if (slot) {
            const note = notes.get(key);
            slot.textContent = note ? note.text : '';
            slot.dataset.kind = note ? note.kind : '';
            slot.hidden = !note;
          }
          const rename = entry.querySelector('.rename-light');
          if (rename) rename.setAttribute('aria-expanded', String(entry.querySelector('.rename-form') !== null));
          if (paint) paint(entry);
        }
      }
    }

    // A short line next to every entry for this address; good news fades,
    // a failure stays until the next action on the light.
    function setNote(ip, text, kind) {
      const key = addrKey(ip);
      const old = notes.get(key);
      if (old && old.timer) clearTimeout(old.timer);
      if (text === '') {
        notes.delete(key);
      } else {
        const note = { text, kind, timer: null };
        if (kind !== 'error') {
          note.timer = setTimeout(() => {
            if (notes.get(key) === note) notes.delete(key);
            refresh();
          }, NOTE_MS);
        }
        notes.set(key, note);
      }
      refresh();
    }

    async function identify(ip) {
      setNote(ip, '', '');
      const result = await request('detect_tally_light', ip);
      if (result.success !== true) {
        setNote(ip, 'Identify failed: ' + errorText(result), 'error');
        announce('Identify failed for ' + ip);
        return;
      }
      const key = addrKey(ip);
      clearTimeout(blinking.get(key));
      blinking.set(key, setTimeout(() => {
        blinking.delete(key);
        refresh();
      }, BLINK_MS));
      refresh();
      announce('Light ' + ip + ' is blinking');
    }

    // Re-renders through `render` and puts the focus back on the same control
    // of the same entry, for re-renders the operator did not ask for.
    function keepFocus(render) {
      const active = document.activeElement;
      const list = active && lists.find((l) => l.container !== active && l.container.contains(active));
      if (!list) {
        render();
        return;
      }
      const container = list.container;
      const position = [...container.children].findIndex((entry) => entry.contains(active));
      const cls = CONTROLS.find((c) => active.classList.contains(c));
      render();
      const again = container.children[position];
      const target = again && ((cls && again.querySelector('.' + cls)) || again.querySelector('button'));
      if (target) target.focus();
    }

    return { register, buttons, noteSlot, refresh, setNote, identify, announce, keepFocus };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelLightLists = api;
})(typeof window !== 'undefined' ? window : globalThis);
