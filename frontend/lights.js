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
  function lightsForBridge(lights) {
    return lights.map((l) => ({ ip: l.ip, input_num: String(l.input), green_disable: l.greenDisable === true }));
  }

  // A loaded preset as page state. Lights the table cannot hold (no address,
  // no usable input) are left out and listed in `skipped`; repeated
  // addresses are kept, as the application accepts them. type is null when
  // the file names none; typeKnown says whether it is one of `knownTypes`
  // (matched regardless of case, and then spelt the known way).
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
      lights.push({ ip, input, greenDisable: entry.green_disable === true });
    }

    return {
      type,
      typeKnown,
      ip: typeof data.ip === 'string' ? data.ip.trim() : null,
      flashMode: data.flash_mode === true,
      lights,
      skipped,
    };
  }

  const api = Object.freeze({
    MAX_INPUT, NONE, parseInput, sameAddress, cleanAddress, shown,
    normaliseFound, foundToEntry, lightsForBridge, presetToPage,
  });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelLights = api;
})(typeof window !== 'undefined' ? window : globalThis);
