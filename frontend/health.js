// Light health: what the last command to each light came to, as the
// application reports it after every command (onLightStatus), and how a row
// shows it. No DOM here, so the rules can be run under Node; the reports are
// untrusted data.
(function (root) {
  'use strict';

  const NONE = '\u2014';
  const STATES = ['red', 'green', 'off'];
  // A reason longer than this is cut in the row; the tooltip has it whole.
  const MAX_REASON = 40;
  const MAX_TEXT = 400;

  // Control and bidi-format characters would break the line or turn the
  // time after the reason around; each becomes a space.
  const UNPRINTABLE = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

  // Outside text made printable and cut to `max` characters.
  function cut(text, max) {
    // Sliced first, so a huge string is never split into characters whole.
    const chars = Array.from(text.slice(0, 2 * max + 2).replace(UNPRINTABLE, ' ').trim());
    return chars.length > max ? chars.slice(0, max - 1).join('') + '\u2026' : chars.join('');
  }

  const two = (n) => String(n).padStart(2, '0');

  // Local wall-clock time as HH:MM:SS, the same on every locale; '' for a
  // time that is not one.
  function clockTime(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
    const d = new Date(ms);
    if (Number.isNaN(d.getTime())) return '';
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // One status record as the page keeps it, or null when it is not a record.
  // Only ok === true counts as taken.
  function readStatus(record) {
    if (!record || typeof record !== 'object' || Array.isArray(record)) return null;
    const ok = record.ok === true;
    const health = {
      ok,
      state: STATES.includes(record.state) ? record.state : null,
      at: typeof record.at === 'number' && clockTime(record.at) !== '' ? record.at : null,
    };
    if (!ok) {
      const reason = typeof record.error === 'string' ? cut(record.error, MAX_TEXT) : '';
      health.error = reason === '' ? 'no reason given' : reason;
      health.detail = typeof record.detail === 'string' ? cut(record.detail, MAX_TEXT) : '';
    }
    return health;
  }

  // What a row shows for a light's health: `word` on the first line, `reason`
  // on the second, `title` as its tooltip. kind: none | ok | failing.
  function healthView(health) {
    if (!health) {
      return { kind: 'none', word: NONE, reason: '', title: 'Nothing sent to this light yet' };
    }
    const time = clockTime(health.at);
    const sent = (health.state ? '\u201c' + health.state + '\u201d' : 'a command') + (time ? ' at ' + time : '');
    if (health.ok) return { kind: 'ok', word: 'OK', reason: '', title: 'Took ' + sent };
    const reason = cut(health.error, MAX_REASON);
    // The tooltip adds the detail, or else the reason the row had to cut.
    const full = health.detail || health.error;
    const lines = full === reason ? [] : [full];
    lines.push('Did not take ' + sent);
    return {
      kind: 'failing',
      word: 'Not answering: ',
      reason: reason + (time ? ', ' + time : ''),
      title: lines.join('\n'),
    };
  }

  // Addresses are compared the way the lights table compares them.
  const keyOf = (ip) => String(ip).toLowerCase();

  // The health of each listed address. Rows that share an address share its
  // health; an address that leaves the list forgets it, so a light removed
  // and added again starts afresh. Reports for addresses not listed (a
  // found light being identified, say) are dropped.
  function createBook() {
    const byKey = new Map();
    let listed = new Set();
    return {
      // The addresses now in the table (each {ip}).
      keep(lights) {
        listed = new Set(lights.map((l) => keyOf(l.ip)));
        for (const key of byKey.keys()) if (!listed.has(key)) byKey.delete(key);
      },
      // Takes a report; returns the address's key when kept, else null.
      record(ip, record) {
        if (typeof ip !== 'string') return null;
        const key = keyOf(ip);
        const health = readStatus(record);
        if (health === null || !listed.has(key)) return null;
        byKey.set(key, health);
        return key;
      },
      get(ip) {
        return byKey.get(keyOf(ip)) || null;
      },
      keyOf,
    };
  }

  // The outcome of Send again as the page words it. kind: ok | error.
  function sentText(result) {
    if (!result || result.success !== true) {
      const error = result && typeof result.error === 'string' && result.error ? result.error : 'Unknown error';
      return { text: error, kind: 'error' };
    }
    const n = result.lights;
    if (!Number.isInteger(n) || n < 0) return { text: 'Sent', kind: 'ok' };
    if (n === 0) return { text: 'No lights to send to', kind: 'ok' };
    return { text: 'Sent to ' + n + (n === 1 ? ' light' : ' lights'), kind: 'ok' };
  }

  const api = Object.freeze({ NONE, MAX_REASON, cut, clockTime, readStatus, healthView, createBook, sentText });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelHealth = api;
})(typeof window !== 'undefined' ? window : globalThis);
