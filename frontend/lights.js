// Turning what the application hands over (found lights, preset files) into
// the page's light entries, and back. No DOM here, so the rules can be run
// under Node; everything from outside is treated as untrusted data.
(function (root) {
  'use strict';

  const MAX_INPUT = 9999;
  const NONE = '\u2014';

  // A switcher input as the operator types it or a light reports it: a whole
  // number from 1 to 9999, surrounding blanks allowed. Anything else is null.
  function parseInput(value) {
    let text;
    if (typeof value === 'number') text = String(value);
    else if (typeof value === 'string') text = value.trim();
    else return null;
    if (!/^[0-9]{1,9}$/.test(text)) return null;
    const n = Number(text);
    return n >= 1 && n <= MAX_INPUT ? n : null;
  }

  // Addresses are compared the way the add-light form compares them.
  function sameAddress(a, b) {
    return String(a).toLowerCase() === String(b).toLowerCase();
  }

  // An address the lights table can hold: no blanks inside, none around.
  function cleanAddress(value) {
    if (typeof value !== 'string') return null;
    const ip = value.trim();
    return ip === '' || /\s/.test(ip) ? null : ip;
  }

  function textOrNull(value) {
    if (typeof value === 'string') return value;
    if (typeof value === 'number' && Number.isFinite(value)) return String(value);
    return null;
  }

  // A refresh interval the application takes: whole seconds from 0 (off) to
  // 3600. Anything else is null.
  const MAX_REFRESH_SECONDS = 3600;
  function readRefreshSeconds(value) {
    return Number.isInteger(value) && value >= 0 && value <= MAX_REFRESH_SECONDS ? value : null;
  }

  // What to show for a value the light may not have reported.
  function shown(value) {
    return value === null || value === undefined || value === '' ? NONE : String(value);
  }

  // One entry of a scan, or null when it has no usable address.
  function normaliseFound(device) {
    if (!device || typeof device !== 'object') return null;
    const ip = cleanAddress(device.ip);
    if (ip === null) return null;
    return {
      name: textOrNull(device.name),
      ip,
      port: Number.isInteger(device.port) ? device.port : null,
      input: textOrNull(device.input_num),
      id: textOrNull(device.device_id),
      firmware: textOrNull(device.firmware),
    };
  }

  // What the Add action of a found light does: add it at once, or (when the
  // light does not report a usable input) ask the operator for the input.
  function foundToEntry(found, lights) {
    if (lights.some((l) => sameAddress(l.ip, found.ip))) return { kind: 'duplicate', ip: found.ip };
    const input = parseInput(found.input);
    if (input === null) return { kind: 'ask-input', ip: found.ip };
    return { kind: 'add', light: { ip: found.ip, input, greenDisable: false } };
  }

  // The lights list in the shape the application takes (and presets hold).
  // `inputName`, the switcher's name of the light's input where it names
  // them, lets the application keep the light on that input when the
  // numbers move; the page only passes it on, never makes one up.
  function lightsForBridge(lights) {
    return lights.map((l) => {
      const light = { ip: l.ip, input_num: String(l.input), green_disable: l.greenDisable === true };
      if (typeof l.inputName === 'string' && l.inputName !== '') light.input_name = l.inputName;
      return light;
    });
  }

  // The address and input of a light as the operator typed them, for entry
  // `index` of `lights` (-1: a new light); returns {ip, input} or {error,
  // field}. A row being edited may keep an address it shares with another
  // row (a preset may hold such pairs); only a new address must be free.
  function readLight(ipText, inputText, lights, index) {
    const ip = ipText.trim();
    if (ip === '') return { error: 'Enter the light\u2019s address.', field: 'ip' };
    if (/\s/.test(ip)) return { error: 'An address cannot contain spaces.', field: 'ip' };
    const input = parseInput(String(inputText));
    if (input === null) {
      return { error: 'The input must be a whole number from 1 to ' + MAX_INPUT + '.', field: 'input' };
    }
    const unchanged = index >= 0 && sameAddress(lights[index].ip, ip);
    const clash = !unchanged && lights.some((l, i) => i !== index && sameAddress(l.ip, ip));
    if (clash) return { error: 'A light at ' + ip + ' is already in the list.', field: 'ip' };
    return { ip, input };
  }

  // A loaded preset as page state. Lights the table cannot hold (no address,
  // no usable input) are left out and listed in `skipped`; repeated
  // addresses are kept, as the application accepts them. type is null when
  // the file names none; typeKnown says whether it is one of `knownTypes`
  // (matched regardless of case, and then spelt the known way). A light
  // setting the file does not hold, or holds in a form the application would
  // not take, is its default: refresh off, lights left as they are.
  function presetToPage(data, knownTypes) {
    if (!data || typeof data !== 'object' || Array.isArray(data)) return { error: 'The preset holds no settings.' };
    const rawLights = data.tally_lights === undefined || data.tally_lights === null ? [] : data.tally_lights;
    if (!Array.isArray(rawLights)) return { error: 'The preset\u2019s lights are not a list.' };

    let type = null;
    let typeKnown = false;
    if (typeof data.switcher_type === 'string' && data.switcher_type.trim() !== '') {
      const wanted = data.switcher_type.trim();
      const known = knownTypes.find((t) => t.toLowerCase() === wanted.toLowerCase());
      type = known || data.switcher_type;
      typeKnown = Boolean(known);
    }

    const lights = [];
    const skipped = [];
    for (const raw of rawLights) {
      const entry = raw && typeof raw === 'object' ? raw : {};
      const ip = cleanAddress(entry.ip);
      const input = parseInput(entry.input_num);
      if (ip === null || input === null) {
        skipped.push({ ip: textOrNull(entry.ip), input: textOrNull(entry.input_num) });
        continue;
      }
      const light = { ip, input, greenDisable: entry.green_disable === true };
      if (typeof entry.input_name === 'string' && entry.input_name !== '') light.inputName = entry.input_name;
      lights.push(light);
    }

    return {
      type,
      typeKnown,
      ip: typeof data.ip === 'string' ? data.ip.trim() : null,
      flashMode: data.flash_mode === true,
      refreshSeconds: readRefreshSeconds(data.refresh_seconds) ?? 0,
      lightsOffOnLinkEnd: data.lights_off_on_link_end === true,
      lights,
      skipped,
    };
  }

  // ---- Tally strings --------------------------------------------------------
  // One character per switcher input, input 1 first. A character is a code
  // point, not a UTF-16 unit: a surrogate pair is one input, and so is a
  // lone surrogate (which reads as off, like any other unknown character).
  // Strings come from the switcher and may be huge, so nothing here splits
  // a whole string into pieces; only tallySummary reads to the end (once,
  // without copying), the other walks stop when they have what they need.

  // The strip shows at most this many inputs, well above any real switcher,
  // so a hostile string of a million characters cannot freeze the page.
  const SHOWN_INPUTS = 1000;

  // The UTF-16 index just past the character that starts at index i.
  function charEnd(tally, i) {
    const c = tally.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < tally.length) {
      const d = tally.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) return i + 2;
    }
    return i + 1;
  }

  function tallyState(ch) {
    if (ch === '1') return 'program';
    if (ch === '2') return 'preview';
    return 'off';
  }

  // The character of 1-based input n, or '' when the string has no such
  // input. Work grows with n, not with the string.
  function tallyCharAt(tally, n) {
    if (!Number.isInteger(n) || n < 1) return '';
    let i = 0;
    for (let k = 1; k < n && i < tally.length; k += 1) i = charEnd(tally, i);
    return i < tally.length ? tally.slice(i, charEnd(tally, i)) : '';
  }

  // The characters of the first k inputs (fewer when the string is shorter).
  function tallyHead(tally, k) {
    const head = [];
    for (let i = 0; i < tally.length && head.length < k;) {
      const end = charEnd(tally, i);
      head.push(tally.slice(i, end));
      i = end;
    }
    return head;
  }

  // One pass over the whole string: how many inputs it has, and which are on
  // program and preview (the first `keep` of each, and how many in all).
  function tallySummary(tally, keep) {
    const program = [];
    const preview = [];
    let count = 0;
    let programTotal = 0;
    let previewTotal = 0;
    for (let i = 0; i < tally.length; i = charEnd(tally, i)) {
      count += 1;
      const c = tally.charCodeAt(i);
      if (c === 0x31) {
        programTotal += 1;
        if (program.length < keep) program.push(count);
      } else if (c === 0x32) {
        previewTotal += 1;
        if (preview.length < keep) preview.push(count);
      }
    }
    return { count, program, programTotal, preview, previewTotal };
  }

  // 12345 -> "12,345", the same on every locale.
  function grouped(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // The line under a cut-off strip, or '' when every input is shown.
  function moreInputsText(count, shown) {
    const more = count - shown;
    if (!(more > 0)) return '';
    return '\u2026 and ' + grouped(more) + (more === 1 ? ' more input' : ' more inputs') + ' (not shown)';
  }

  // The header's inputs on program (or preview): the `listed` ones of
  // `total`, with a count of the rest; a dash for none.
  function onAirText(listed, total) {
    if (total === 0) return '\u2013';
    const shown = listed.join(', ');
    return total > listed.length ? shown + ' +' + (total - listed.length) : shown;
  }

  // The colour a light shows for its input's tally character.
  function lightColour(ch, greenDisable) {
    const s = tallyState(ch);
    if (s === 'program') return 'red';
    if (s === 'preview' && !greenDisable) return 'green';
    return 'off';
  }

  // The switcher's names of its inputs (OBS's sources), input 1 first, as
  // untrusted data: at most MAX_INPUT, each text cut to MAX_NAME characters,
  // anything else an input with no name ('').
  const MAX_NAME = 80;
  function readInputNames(list) {
    if (!Array.isArray(list)) return [];
    return list.slice(0, MAX_INPUT).map((name) => (typeof name === 'string' ? [...name].slice(0, MAX_NAME).join('') : ''));
  }
  const inputName = (names, n) => (Number.isInteger(n) && n >= 1 && n <= names.length ? names[n - 1] : '');

  const api = Object.freeze({
    MAX_INPUT, NONE, MAX_NAME, readInputNames, inputName, parseInput, sameAddress, cleanAddress, shown, readRefreshSeconds,
    normaliseFound, foundToEntry, readLight, lightsForBridge, presetToPage,
    SHOWN_INPUTS, tallyState, tallyCharAt, tallyHead, tallySummary, moreInputsText, onAirText, lightColour,
  });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelLights = api;
})(typeof window !== 'undefined' ? window : globalThis);
