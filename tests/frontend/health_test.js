// Light health: the application's status reports as the rows show them.
const test = require('node:test');
const assert = require('node:assert');
const H = require('../../frontend/health.js');

const { inZone } = require('./time_zone.js');

// In a zone half an hour off UTC, so a time shown in UTC (or rounded to the hour) shows.
const AT = Date.UTC(2026, 11, 17, 8, 33, 7, 999);  // 14:03:07 in Kolkata

test('clockTime is local HH:MM:SS whatever the locale, and empty for what is no time', () => {
  inZone('Asia/Kolkata', () => {
    const cases = [
      [AT, '14:03:07'], [0, '05:30:00'], [Date.UTC(2026, 0, 1, 18, 30, 0), '00:00:00'],
      [Date.UTC(2026, 0, 1, 3, 34, 5), '09:04:05'],
      [NaN, ''], [Infinity, ''], [8.64e15 + 1, ''], ['0', ''], [null, ''], [undefined, ''], [new Date(0), ''],
    ];
    for (const [ms, want] of cases) assert.strictEqual(H.clockTime(ms), want, String(ms));
  });
});

test('a status report becomes the row\'s word, reason and tooltip', () => {
  const longReason = 'x'.repeat(100);
  const cases = [
    ['taken', { ok: true, state: 'red', at: AT },
      { kind: 'ok', word: 'OK', reason: '', title: 'Took \u201cred\u201d at 14:03:07' }],
    ['taken, no time', { ok: true, state: 'off' },
      { kind: 'ok', word: 'OK', reason: '', title: 'Took \u201coff\u201d' }],
    ['an HTTP error', { ok: false, state: 'green', at: AT, error: 'HTTP 500', detail: 'Error transferring - server replied: Internal Server Error' },
      { kind: 'failing', word: 'Not answering: ', reason: 'HTTP 500, 14:03:07',
        title: 'Error transferring - server replied: Internal Server Error\nDid not take \u201cgreen\u201d at 14:03:07' }],
    ['a detail that only repeats the reason', { ok: false, state: 'red', at: AT, error: 'timed out', detail: 'timed out' },
      { kind: 'failing', word: 'Not answering: ', reason: 'timed out, 14:03:07', title: 'Did not take \u201cred\u201d at 14:03:07' }],
    ['no time, no detail', { ok: false, state: 'off', error: 'refused' },
      { kind: 'failing', word: 'Not answering: ', reason: 'refused', title: 'Did not take \u201coff\u201d' }],
    // Only a boolean true counts as taken.
    ['ok as text', { ok: 'true', state: 'red', at: AT },
      { kind: 'failing', word: 'Not answering: ', reason: 'no reason given, 14:03:07', title: 'Did not take \u201cred\u201d at 14:03:07' }],
    ['ok missing, blank reason', { state: 'red', error: '   ' },
      { kind: 'failing', word: 'Not answering: ', reason: 'no reason given', title: 'Did not take \u201cred\u201d' }],
    ['a state that is none of the three', { ok: true, state: '<b>blue</b>', at: AT },
      { kind: 'ok', word: 'OK', reason: '', title: 'Took a command at 14:03:07' }],
    ['a time that is no time', { ok: true, state: 'red', at: '1700000000000' },
      { kind: 'ok', word: 'OK', reason: '', title: 'Took \u201cred\u201d' }],
    ['markup stays text', { ok: false, state: 'red', error: '<img src=x onerror=alert(1)>' },
      { kind: 'failing', word: 'Not answering: ', reason: '<img src=x onerror=alert(1)>', title: 'Did not take \u201cred\u201d' }],
    ['a long reason is cut', { ok: false, state: 'red', error: longReason, detail: longReason },
      { kind: 'failing', word: 'Not answering: ', reason: 'x'.repeat(H.MAX_REASON - 1) + '\u2026',
        title: longReason + '\nDid not take \u201cred\u201d' }],
    ['a long reason without a detail goes whole in the tooltip', { ok: false, state: 'off', error: longReason },
      { kind: 'failing', word: 'Not answering: ', reason: 'x'.repeat(H.MAX_REASON - 1) + '\u2026',
        title: longReason + '\nDid not take \u201coff\u201d' }],
    // A right-to-left override in the reason would turn the time after it around.
    ['control and bidi characters', { ok: false, state: 'red', at: AT, error: 'bad\u202Ereply\r\nX-Forged: 1\u2066', detail: 'a\u0000b' },
      { kind: 'failing', word: 'Not answering: ', reason: 'bad reply  X-Forged: 1, 14:03:07',
        title: 'a b\nDid not take \u201cred\u201d at 14:03:07' }],
    ['no report', null, { kind: 'none', word: H.NONE, reason: '', title: 'Nothing sent to this light yet' }],
  ];
  inZone('Asia/Kolkata', () => {
    for (const [name, record, want] of cases) {
      assert.deepStrictEqual(H.healthView(H.readStatus(record)), want, name);
    }
  });
});

test('a report that is not a record is no health at all', () => {
  for (const record of [null, undefined, 'ok', 5, true, [], [{ ok: true }]]) {
    assert.strictEqual(H.readStatus(record), null, JSON.stringify(record));
  }
});

test('outside text is bounded by characters, never splitting one', () => {
  const emoji = '\u{1F4A1}';
  const reasonOf = (error) => H.healthView(H.readStatus({ ok: false, error })).reason;
  const reason = reasonOf(emoji.repeat(100));
  assert.strictEqual(reason, emoji.repeat(H.MAX_REASON - 1) + '\u2026');
  assert.ok(!/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(reason), 'a lone high surrogate');
  // Exactly at the bound: kept whole.
  assert.strictEqual(reasonOf(emoji.repeat(H.MAX_REASON)), emoji.repeat(H.MAX_REASON));
  const huge = H.readStatus({ ok: false, error: 'e'.repeat(1e6), detail: 'd'.repeat(1e6) });
  assert.ok(huge.detail.length <= 400 && huge.error.length <= 400,
    `kept ${huge.error.length} characters of the reason and ${huge.detail.length} of the detail`);
});

test('the book keeps health per listed address and forgets an address that leaves', () => {
  const book = H.createBook();
  const red = { ok: true, state: 'red', at: AT };
  const failing = { ok: false, state: 'off', at: AT, error: 'timed out' };
  book.keep([{ ip: '10.0.0.1' }, { ip: 'Lamp.local:8080' }, { ip: 'lamp.LOCAL:8080' }]);

  const cases = [
    // [ip reported, record, stored under, then what each address reads]
    ['10.0.0.1', red, '10.0.0.1', { '10.0.0.1': true, 'lamp.local:8080': null }],
    // A found light being identified, not in the table.
    ['10.0.0.9', red, null, { '10.0.0.9': null }],
    // Two rows with one address (in any case) share one health.
    ['LAMP.local:8080', failing, 'lamp.local:8080', { 'Lamp.local:8080': false, 'lamp.LOCAL:8080': false }],
    // The newest report wins, whatever it says.
    ['10.0.0.1', failing, '10.0.0.1', { '10.0.0.1': false }],
    [42, red, null, {}],
    [null, red, null, {}],
    ['10.0.0.1', 'not a record', null, { '10.0.0.1': false }],
  ];
  for (const [ip, record, key, reads] of cases) {
    assert.strictEqual(book.record(ip, record), key, `report for ${ip}`);
    for (const [address, ok] of Object.entries(reads)) {
      const h = book.get(address);
      assert.strictEqual(h === null ? null : h.ok, ok, `${address} after the report for ${ip}`);
    }
  }

  // The table drawn again with the same lights: health stays.
  book.keep([{ ip: '10.0.0.1' }, { ip: 'Lamp.local:8080' }, { ip: 'lamp.LOCAL:8080' }]);
  assert.strictEqual(book.get('10.0.0.1').ok, false);
  // One of two rows for an address removed: the other keeps it.
  book.keep([{ ip: '10.0.0.1' }, { ip: 'Lamp.local:8080' }]);
  assert.strictEqual(book.get('lamp.local:8080').ok, false);
  // Removed and added again: no health.
  book.keep([{ ip: 'Lamp.local:8080' }]);
  assert.strictEqual(book.get('10.0.0.1'), null);
  assert.strictEqual(book.record('10.0.0.1', red), null, 'a report for a removed light was kept');
  book.keep([{ ip: 'Lamp.local:8080' }, { ip: '10.0.0.1' }]);
  assert.strictEqual(book.get('10.0.0.1'), null);
});

test('Send again words its outcome, and a reply it does not understand is no count', () => {
  const cases = [
    [{ success: true, lights: 8 }, 'Sent to 8 lights', 'ok'],
    [{ success: true, lights: 1 }, 'Sent to 1 light', 'ok'],
    [{ success: true, lights: 0 }, 'No lights to send to', 'ok'],
    [{ success: true }, 'Sent', 'ok'],
    [{ success: true, lights: '8' }, 'Sent', 'ok'],
    [{ success: true, lights: -1 }, 'Sent', 'ok'],
    [{ success: true, lights: 2.5 }, 'Sent', 'ok'],
    [{ success: false, error: 'No tally to send yet' }, 'No tally to send yet', 'error'],
    [{ success: false, error: '' }, 'Unknown error', 'error'],
    [{ success: false, error: { text: 'x' } }, 'Unknown error', 'error'],
    [{ success: 'true', lights: 3 }, 'Unknown error', 'error'],
    [null, 'Unknown error', 'error'],
  ];
  for (const [result, text, kind] of cases) {
    assert.deepStrictEqual(H.sentText(result), { text, kind }, JSON.stringify(result));
  }
});
