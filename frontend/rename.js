// Renaming a light, from the lights table or from the scan's list: one form
// open at a time, its outcome noted next to the light. Made by app.js before
// the lists, which use it and register as its hosts (see host); it knows
// them only as that.
(function (root) {
  'use strict';

  // page: {request, errorText, button, keepFocus, setNote, announce}, shared
  // with the page.
  function create(page) {
    const { request, errorText, button, keepFocus, setNote, announce } = page;

    // The one open form: {scope, index, ip, value, busy, message, kind},
    // scope naming its host and index the entry it is on; or null.
    let current = null;
    // scope -> {list, render, idOf, renamed}, see host.
    const hosts = new Map();

    // A list a form may open in, as `scope`: the form goes on the entry at
    // its index among the children of `list`, drawn by `render` (which asks
    // formAt for it). Optional: `idOf(ip)`, the ID the list knows for an
    // address or null; `renamed(ip, id)`, told of a light renamed.
    function host(scope, parts) {
      hosts.set(scope, parts);
      wireRenameForms(parts.list);
    }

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
      hosts.get(scope).render();
    }

    // A new form for entry `index` of `scope` when the open one is there,
    // else null.
    function formAt(scope, index) {
      return current !== null && current.scope === scope && current.index === index ? renameForm(current) : null;
    }

    function focusRenameField() {
      const field = document.querySelector('.rename-form .rename-id');
      if (field) {
        field.focus();
        field.select();
      }
    }

    // What a new form starts from: the ID a list knows for the address (the
    // last scan's), or nothing.
    function knownId(ip) {
      for (const h of hosts.values()) {
        const id = h.idOf ? h.idOf(ip) : null;
        if (id !== null) return id;
      }
      return '';
    }

    // Opens the form on entry `index` of `scope`, the light at `ip`.
    function openRename(scope, index, ip) {
      const previous = current;
      if (previous && previous.scope === scope && previous.index === index) {
        focusRenameField();
        return;
      }
      current = {
        scope, index, ip, value: knownId(ip), busy: false, message: '', kind: '',
      };
      if (previous && previous.scope !== scope) renderRenameHost(previous.scope);
      renderRenameHost(scope);
      focusRenameField();
    }

    // Closes the form; the focus goes back to its Rename button when it was
    // in the form (or nowhere).
    function closeRename() {
      const r = current;
      if (!r) return;
      const form = document.querySelector('.rename-form');
      const hadFocus = form !== null && (form.contains(document.activeElement) || document.activeElement === document.body);
      current = null;
      if (hadFocus) renderRenameHost(r.scope);
      else keepFocus(() => renderRenameHost(r.scope));
      if (!hadFocus) return;
      const entry = hosts.get(r.scope).list.children[r.index];
      const target = entry && entry.querySelector('.rename-light');
      if (target) target.focus();
    }

    // Closes a form open in `scope` without drawing: its host is about to.
    function drop(scope) {
      if (current && current.scope === scope) current = null;
    }

    // Entry `index` of `scope` is gone: a form on it goes, one on a later
    // entry moves up with it.
    function removed(scope, index) {
      if (!current || current.scope !== scope) return;
      if (current.index === index) current = null;
      else if (current.index > index) current.index -= 1;
    }

    async function submitRename() {
      const r = current;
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
        for (const h of hosts.values()) if (h.renamed) h.renamed(r.ip, value);
        setNote(r.ip, 'Renamed to \u201c' + value + '\u201d', 'ok');
        announce('Light ' + r.ip + ' renamed');
      }
      if (current !== r) {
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
        if (event.target.classList.contains('rename-id') && current) current.value = event.target.value;
      });
      container.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape' || !event.target.closest('.rename-form')) return;
        event.preventDefault();
        event.stopPropagation();
        closeRename();
      });
    }

    return { host, formAt, open: openRename, close: closeRename, drop, removed };
  }

  const api = Object.freeze({ create });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelRename = api;
})(typeof window !== 'undefined' ? window : globalThis);
