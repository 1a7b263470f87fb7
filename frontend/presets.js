// Presets: saving the set-up to a file and loading one back into the page,
// through the application's file dialogs. A switcher from a preset loaded
// while linked waits for the link to end. The application's own set-up
// (get_state) is shown the same way. Made by app.js, which hands it what
// the page shares (see create).
(function (root) {
  'use strict';

  // page: {request, call, failed, errorText, showError, isLinked,
  // switcherTypes, fields: the link's type and ip and the flashMode switch,
  // table: the lights table, lightSettings: {read, show, apply}, outputSettings:
  // {read, fromPreset, apply}}, shared with the page.
  function create(page) {
    const L = root.VantrelLights;
    const { request, call, failed, errorText, showError, isLinked, switcherTypes: SWITCHER_TYPES } = page;
    const { fields, table, lightSettings, outputSettings } = page;
    const $ = (id) => document.getElementById(id);
    const el = {
      ...fields,
      savePreset: $('save-preset'),
      loadPreset: $('load-preset'),
      presetStatus: $('preset-status'),
      presetNote: $('preset-note'),
    };

    let busy = false;
    // Switcher type and address from a preset loaded while linked; they go
    // into the (then locked) fields once the link ends.
    let pendingLink = null;

    function setPresetStatus(text, kind) {
      el.presetStatus.textContent = text;
      el.presetStatus.dataset.kind = kind;
    }

    function setPresetNote(lines) {
      el.presetNote.textContent = lines.join('\n');
      el.presetNote.hidden = lines.length === 0;
    }

    // The native dialog is up while a preset call runs; the buttons wait.
    async function presetCall(pressed, waitingText, op, ...args) {
      if (busy) return null;
      busy = true;
      el.savePreset.disabled = true;
      el.loadPreset.disabled = true;
      setPresetStatus(waitingText, 'busy');
      const result = await request(op, ...args);
      busy = false;
      el.savePreset.disabled = false;
      el.loadPreset.disabled = false;
      if (document.activeElement === document.body || document.activeElement === null) pressed.focus();
      if (result.success !== true) {
        if (result.error === 'Cancelled') setPresetStatus('Cancelled', 'quiet');
        else setPresetStatus(errorText(result), 'error');
        return null;
      }
      return result;
    }

    async function savePreset() {
      const result = await presetCall(el.savePreset, 'Choose where to save\u2026', 'save_preset',
        el.type.value, el.ip.value.trim(), L.lightsForBridge(table.list()), el.flashMode.checked,
        { ...lightSettings.read(), outputs: outputSettings.read() });
      if (result) {
        setPresetNote([]);
        setPresetStatus('Saved', 'ok');
      }
    }

    function describeLink(link) {
      if (link.type === null) return 'address ' + link.ip;
      return link.ip ? link.type + ' at ' + link.ip : link.type;
    }

    // Fills the switcher type and address; an unknown type stays selectable
    // as an extra option so saving again keeps it.
    function fillLinkFields(link) {
      for (const option of el.type.querySelectorAll('option.extra-type')) {
        if (option.value !== link.type) option.remove();
      }
      if (link.type !== null) {
        if (!link.typeKnown && ![...el.type.options].some((o) => o.value === link.type)) {
          const option = document.createElement('option');
          option.className = 'extra-type';
          option.value = link.type;
          option.textContent = link.type + ' (unknown type)';
          el.type.append(option);
        }
        el.type.value = link.type;
        // What follows the type (the password field) follows it here too.
        el.type.dispatchEvent(new Event('change'));
      }
      if (link.ip !== null) el.ip.value = link.ip;
    }

    // The link has ended: a switcher waiting from a preset goes in now.
    function linkEnded() {
      const link = pendingLink;
      if (link === null) return;
      pendingLink = null;
      fillLinkFields(link);
      setPresetNote(['The preset\u2019s switcher is now filled in: ' + describeLink(link) + '.']);
    }

    async function loadPreset() {
      const result = await presetCall(el.loadPreset, 'Choose a preset\u2026', 'load_preset');
      if (!result) return;
      const page = L.presetToPage(result.data, SWITCHER_TYPES);
      if (page.error) {
        setPresetStatus(page.error, 'error');
        return;
      }

      const lines = [];
      const link = { type: page.type, typeKnown: page.typeKnown, ip: page.ip };
      const hasLink = link.type !== null || link.ip !== null;
      if (hasLink && isLinked()) {
        pendingLink = link;
        lines.push('Switcher ' + describeLink(link) + ' from the preset will be filled in after you disconnect.');
      } else {
        pendingLink = null;
        if (hasLink) fillLinkFields(link);
      }
      if (link.type !== null && !link.typeKnown) {
        lines.push('\u201c' + link.type + '\u201d is not a switcher type Vantrel knows; choose '
          + SWITCHER_TYPES.join(', ') + ' before connecting.');
      }
      if (page.skipped.length > 0) {
        const which = page.skipped.map((s) => L.shown(s.ip) + ' (input ' + L.shown(s.input) + ')').join(', ');
        lines.push('Left out ' + page.skipped.length + (page.skipped.length === 1 ? ' light' : ' lights')
          + ' without a usable address or input: ' + which + '.');
      }
      const outputs = outputSettings.fromPreset(result.data.outputs);
      lines.push(...outputs.lines);

      const previousFlash = el.flashMode.checked;
      showSetUp(page);
      setPresetStatus('Loaded', 'ok');
      setPresetNote(lines);

      await table.send();
      const flash = await call('set_flash_mode', page.flashMode);
      if (flash === null || failed(flash)) {
        if (flash) showError(errorText(flash));
        el.flashMode.checked = previousFlash;
      }
      await lightSettings.apply({ refreshSeconds: page.refreshSeconds, lightsOffOnLinkEnd: page.lightsOffOnLinkEnd });
      await outputSettings.apply(outputs.settings);
    }

    // The lights, flash mode and light settings of a set-up read by
    // presetToPage, on the page only. The table is left as it is when it
    // holds the same lights, so a row being edited stays open.
    function showSetUp(page) {
      const same = JSON.stringify(L.lightsForBridge(page.lights)) === JSON.stringify(L.lightsForBridge(table.list()));
      if (!same) table.replace(page.lights);
      el.flashMode.checked = page.flashMode;
      lightSettings.show({ refreshSeconds: page.refreshSeconds, lightsOffOnLinkEnd: page.lightsOffOnLinkEnd });
    }

    // The application's set-up (get_state, which names its parts as a preset
    // does), shown and not handed back: the application holds it already.
    // The switcher fields take its last link's, unless it has had none or,
    // with `keepTypedLink`, the operator has typed an address.
    function showState(record, { keepTypedLink }) {
      const page = L.presetToPage(record, SWITCHER_TYPES);
      if (page.error) return;
      const typed = el.ip.value.trim() !== '';
      if (page.ip && !(keepTypedLink && typed)) {
        fillLinkFields({ type: page.type, typeKnown: page.typeKnown, ip: page.ip });
      }
      showSetUp(page);
    }

    el.savePreset.addEventListener('click', savePreset);
    el.loadPreset.addEventListener('click', loadPreset);

    return { linkEnded, showState };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelPresets = api;
})(typeof window !== 'undefined' ? window : globalThis);
