// Renaming a light, from the lights table or from the scan's list: one form
// open at a time, its outcome noted next to the light. Page code kept apart
// from app.js, which hands it what the page shares (see create).
(function (root) {
  'use strict';

  // page: {state, el, request, errorText, button, keepFocus, setNote,
  // announce, renderLights, renderScanResults}.
  function create(page) {
    const L = root.VantrelLights;
    const { state, el, request, errorText, button, keepFocus, setNote, announce } = page;
    const { renderLights, renderScanResults } = page;

    function renameForm(r) {
      const form = document.createElement('form');
      form.className = 'rename-form';
      form.noValidate = true;
      form.autocomplete = 'off';
      const field = document.createElement('input');
      field.type = 'text';
      field.className = 'rename-id';
      field.spellcheck = false;
      field.value = r.value;
      field.setAttribute('aria-label', 'New ID for light ' + r.ip);
      const save = button('Save', 'primary rename-save');
      save.type = 'submit';
      const cancel = button('Cancel', 'ghost rename-cancel');
      const status = document.createElement('p');
      status.className = 'rename-status';
      status.setAttribute('role', 'status');
      const buttons = document.createElement('div');
      buttons.className = 'rename-buttons';
      buttons.append(save, cancel);
      const row = document.createElement('div');
      row.className = 'rename-row';
      row.append(field, buttons);
      form.append(row, status);
      showRenameState(form, r);
      return form;
    }

    function showRenameState(form, r) {
      const field = form.querySelector('.rename-id');
      const save = form.querySelector('.rename-save');
      field.readOnly = r.busy;
      save.textContent = r.busy ? 'Saving\u2026' : 'Save';
      save.setAttribute('aria-disabled', String(r.busy));
      form.classList.toggle('busy', r.busy);
      const status = form.querySelector('.rename-status');
      status.textContent = r.message;
      status.dataset.kind = r.kind;
      status.hidden = r.message === '';
      field.setAttribute('aria-invalid', String(r.kind === 'error'));
    }

    function renderRenameHost(scope) {
      if (scope === 'table') renderLights();
      else renderScanResults();
    }

    function focusRenameField() {
      const field = document.querySelector('.rename-form .rename-id');
      if (field) {
        field.focus();
        field.select();
      }
    }

    function openRename(scope, index) {
      const previous = state.rename;
      if (previous && previous.scope === scope && previous.index === index) {
        focusRenameField();
        return;
      }
      const ip = scope === 'table' ? state.lights[index].ip : state.found[index].ip;
      if (scope === 'table') state.editing = -1;
      // Start from the ID the last scan saw for this address, if any.
      const seen = state.found.find((f) => L.sameAddress(f.ip, ip) && f.id !== null);
      state.rename = {
        scope, index, ip, value: seen ? seen.id : '', busy: false, message: '', kind: '',
      };
      if (previous && previous.scope !== scope) renderRenameHost(previous.scope);
      renderRenameHost(scope);
      focusRenameField();
    }

    // Closes the form; the focus goes back to its Rename button when it was
    // in the form (or nowhere).
    function closeRename() {
      const r = state.rename;
      if (!r) return;
      const form = document.querySelector('.rename-form');
      const hadFocus = form !== null && (form.contains(document.activeElement) || document.activeElement === document.body);
      state.rename = null;
      if (hadFocus) renderRenameHost(r.scope);
      else keepFocus(() => renderRenameHost(r.scope));
      if (!hadFocus) return;
      const host = r.scope === 'table' ? el.lightsBody.rows[r.index] : el.scanResults.children[r.index];
      const target = host && host.querySelector('.rename-light');
      if (target) target.focus();
    }

    async function submitRename() {
      const r = state.rename;
      if (!r || r.busy) return;
      const form = document.querySelector('.rename-form');
      // The ID goes to the light exactly as typed; only an empty one is held back.
      const value = form ? form.querySelector('.rename-id').value : r.value;
      r.value = value;
      if (value === '') {
        r.message = 'Enter the new ID.';
        r.kind = 'error';
        if (form) showRenameState(form, r);
        return;
      }
      r.busy = true;
      r.message = 'Renaming\u2026';
      r.kind = 'busy';
      if (form) showRenameState(form, r);
      setNote(r.ip, '', '');

      const result = await request('rename_tally_light', r.ip, value);
      const ok = result.success === true;
      if (ok) {
        for (const f of state.found) if (L.sameAddress(f.ip, r.ip)) f.id = value;
        if (state.found.some((f) => L.sameAddress(f.ip, r.ip))) keepFocus(renderScanResults);
        setNote(r.ip, 'Renamed to \u201c' + value + '\u201d', 'ok');
        announce('Light ' + r.ip + ' renamed');
      }
      if (state.rename !== r) {
        // The form was closed meanwhile; the outcome still belongs to the light.
        if (!ok) setNote(r.ip, 'Rename failed: ' + errorText(result), 'error');
        return;
      }
      if (ok) {
        closeRename();
        return;
      }
      r.busy = false;
      r.message = errorText(result);
      r.kind = 'error';
      const now = document.querySelector('.rename-form');
      if (now) {
        showRenameState(now, r);
        if (now.contains(document.activeElement) || document.activeElement === document.body) focusRenameField();
      }
    }

    // Clicks, Enter and Escape for the rename forms in either list.
    function wireRenameForms(container) {
      container.addEventListener('submit', (event) => {
        if (!event.target.classList.contains('rename-form')) return;
        event.preventDefault();
        submitRename();
      });
      container.addEventListener('input', (event) => {
        if (event.target.classList.contains('rename-id') && state.rename) state.rename.value = event.target.value;
      });
      container.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape' || !event.target.closest('.rename-form')) return;
        event.preventDefault();
        event.stopPropagation();
        closeRename();
      });
    }

    return { form: renameForm, open: openRename, close: closeRename, wire: wireRenameForms };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelRename = api;
})(typeof window !== 'undefined' ? window : globalThis);
