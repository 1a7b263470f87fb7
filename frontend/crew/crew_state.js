// What the crew's phone pages make of Vantrel's live state: the record read
// as untrusted data, what one input shows, the picker's list, the links
// (which carry the access code), and the socket kept up by itself. No DOM
// here, so it can be run under Node with a fake socket and clock.
(function (root) {
  'use strict';

  const MAX_INPUT = 1000;        // the highest input the server serves a page for
  const MAX_LABEL_CHARS = 200;   // far more than a screen shows; the rest is never drawn
  // The server repeats the state every 5 s; two missed and a half is a dead socket.
  const SILENCE_LIMIT_MS = 12000;

  const FIRST_DELAYS_MS = [500, 1000, 2000];
  const STEADY_DELAY_MS = 3000;

  // Words beside each colour, so the state reads without telling red from green.
  const WORDS = Object.freeze({
    program: 'ON AIR',
    preview: 'PREVIEW',
    off: 'off',
    'no-switcher': 'No switcher',
    waiting: 'Waiting for the switcher',
    lost: 'Lost Vantrel \u2013 trying again\u2026',
  });
  const CONNECTING = 'Connecting to Vantrel\u2026';

  const WAKE_WORDS = Object.freeze({
    'wake-lock': 'Screen kept awake',
    tap: 'Tap to keep the screen awake',
    video: 'Screen kept awake while this page is open',
    none: 'This browser may let the screen sleep',
  });

  const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isInput = (n) => Number.isInteger(n) && n >= 1 && n <= MAX_INPUT;

  // Control characters would draw as boxes or move the text about.
  const CONTROLS = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g;

  function readLabel(label, number) {
    const text = typeof label === 'string' ? label.replace(CONTROLS, ' ').trim() : '';
    if (text === '') return `Input ${number}`;
    const chars = Array.from(text);  // by code point, so no surrogate pair is cut in half
    return chars.length > MAX_LABEL_CHARS ? chars.slice(0, MAX_LABEL_CHARS).join('') : text;
  }

  // The inputs in number order, one entry per number (the first given wins).
  function readInputs(list) {
    if (!Array.isArray(list)) return [];
    const seen = new Map();
    for (const entry of list) {
      if (!isRecord(entry) || !isInput(entry.number) || seen.has(entry.number)) continue;
      seen.set(entry.number, { number: entry.number, label: readLabel(entry.label, entry.number) });
      if (seen.size === MAX_INPUT) break;
    }
    return [...seen.values()].sort((a, b) => a.number - b.number);
  }

  // A frame from /live (its text, or the record already parsed) as
  // {linked, tally, inputs}. Never throws. A frame whose tally cannot be read
  // counts as unlinked: grey says "unknown", where dark would say "not on air".
  // A link whose first tally has not come yet is sent with a null tally,
  // kept as null: unknown as well.
  function readState(frame) {
    let record = frame;
    if (typeof frame === 'string') {
      try {
        record = JSON.parse(frame);
      } catch (e) {
        record = null;
      }
    }
    if (!isRecord(record)) return { linked: false, tally: '', inputs: [] };
    if (record.linked === true && record.tally === null) {
      return { linked: true, tally: null, inputs: readInputs(record.inputs) };
    }
    const tally = typeof record.tally === 'string' ? record.tally.slice(0, MAX_INPUT) : null;
    return {
      linked: record.linked === true && tally !== null,
      tally: tally === null ? '' : tally,
      inputs: readInputs(record.inputs),
    };
  }

  // 'program' | 'preview' | 'off' | 'no-switcher' | 'waiting' | 'lost' for input `number`.
  // `state` is readState's record, or null while there is none to trust (the
  // socket is down or has sent nothing yet). With programOnly, preview shows
  // as off: talent must never see green.
  function shows(state, number, programOnly) {
    if (!isRecord(state)) return 'lost';
    if (state.linked !== true) return 'no-switcher';
    if (state.tally === null) return 'waiting';
    const mark = isInput(number) && typeof state.tally === 'string' ? state.tally.charAt(number - 1) : '';
    if (mark === '1') return 'program';
    if (mark === '2') return programOnly === true ? 'off' : 'preview';
    return 'off';
  }

  // What the socket's status says while there is no state to show.
  function lostWords(status) {
    return status === 'connecting' ? CONNECTING : WORDS.lost;
  }

  function labelFor(state, number) {
    const inputs = isRecord(state) && Array.isArray(state.inputs) ? state.inputs : [];
    const found = inputs.find((input) => input.number === number);
    return found ? found.label : `Input ${number}`;
  }

  // Milliseconds before reconnect number `attempt` (0 = the first).
  function retryDelay(attempt) {
    if (!Number.isInteger(attempt) || attempt < 0) attempt = 0;
    return attempt < FIRST_DELAYS_MS.length ? FIRST_DELAYS_MS[attempt] : STEADY_DELAY_MS;
  }

  // --- Where the pages are ---------------------------------------------------

  // The access code the page was opened with, '' when none.
  function codeFrom(search) {
    const code = new URLSearchParams(typeof search === 'string' ? search : '').get('code');
    return code === null ? '' : code;
  }

  function programOnlyFrom(search) {
    return new URLSearchParams(typeof search === 'string' ? search : '').get('view') === 'program';
  }

  // The input a tally page is for (/tally/N), or null.
  function inputFromPath(pathname) {
    const match = /^\/tally\/(\d{1,4})$/.exec(typeof pathname === 'string' ? pathname : '');
    const number = match ? Number(match[1]) : NaN;
    return isInput(number) ? number : null;
  }

  // `path` with the code (when there is one) and any other query fields.
  // The server turns away every request without the code, bookmarks included.
  function withQuery(path, code, extra) {
    const query = new URLSearchParams();
    if (typeof code === 'string' && code !== '') query.set('code', code);
    for (const [key, value] of Object.entries(extra || {})) query.set(key, value);
    const text = query.toString();
    return text === '' ? path : `${path}?${text}`;
  }

  const pickerUrl = (code) => withQuery('/', code);
  const tallyUrl = (number, code, programOnly) =>
    withQuery(`/tally/${number}`, code, programOnly === true ? { view: 'program' } : {});
  const fileUrl = (name, code) => withQuery(`/${name}`, code);

  // The socket's address for a page at `location` ({protocol, host}).
  function liveUrl(location, code) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return withQuery(`${scheme}//${location.host}/live`, code);
  }

  // How the screen is kept awake: the browser's wake lock where it offers
  // one (secure pages only), else a looping video started by a tap.
  function wakeMode(options) {
    if (options.secure === true && options.wakeLock === true) return 'wake-lock';
    return options.video === true ? 'tap' : 'none';
  }

  // --- The socket ------------------------------------------------------------

  // Keeps a socket to /live up and hands on each state it sends.
  // options: {
  //   open(): a new WebSocket (or one shaped like it),
  //   onChange({status, state}): status 'connecting' | 'live' | 'lost';
  //     state is readState's record while 'live', else null,
  //   timers: {setTimeout, clearTimeout} (optional),
  // }
  // Nothing is ever sent: the server ends a socket that speaks.
  function createLive(options) {
    const timers = options.timers || {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    };
    let socket = null;
    let retryTimer = null;
    let silenceTimer = null;
    let attempt = 0;  // tries since a state last came
    let status = 'connecting';
    let state = null;
    let started = false;

    function report() {
      options.onChange({ status, state });
    }

    // The server sends the state every few seconds even when nothing
    // changes: a socket that has been silent for longer is dead, though a
    // network gone away may never tell the browser so.
    function listen(s) {
      if (silenceTimer !== null) timers.clearTimeout(silenceTimer);
      silenceTimer = timers.setTimeout(() => {
        silenceTimer = null;
        if (socket !== s) return;
        drop();
        lost();
      }, SILENCE_LIMIT_MS);
    }

    function drop() {
      if (retryTimer !== null) timers.clearTimeout(retryTimer);
      retryTimer = null;
      if (silenceTimer !== null) timers.clearTimeout(silenceTimer);
      silenceTimer = null;
      if (socket === null) return;
      const s = socket;
      socket = null;
      s.onmessage = null;
      s.onclose = null;
      try {
        s.close();
      } catch (e) {
        // Already closing; it is out of our hands either way.
      }
    }

    function connect() {
      retryTimer = null;
      let s = null;
      try {
        s = options.open();
      } catch (e) {
        s = null;
      }
      if (!s) {
        lost();
        return;
      }
      socket = s;
      listen(s);
      // A socket given up for a newer one may still report; only the current one counts.
      s.onmessage = (event) => {
        if (socket !== s) return;
        listen(s);
        attempt = 0;
        status = 'live';
        state = readState(event ? event.data : null);
        report();
      };
      s.onclose = () => {
        if (socket !== s) return;
        drop();
        lost();
      };
    }

    function lost() {
      status = 'lost';
      state = null;
      report();
      retryTimer = timers.setTimeout(connect, retryDelay(attempt));
      attempt += 1;
    }

    return {
      start() {
        if (started) return;
        started = true;
        connect();
      },
      // The network is back or the page is in view again: try at once rather
      // than wait out the back-off. A socket that was up is replaced too: one
      // from before a sleep or a change of network can be dead without the
      // browser knowing, and a stale colour is the worst thing to show.
      refresh() {
        if (!started) return;
        drop();
        if (status === 'live') {
          status = 'connecting';
          state = null;
          report();
        }
        connect();
      },
      status: () => status,
    };
  }

  const api = Object.freeze({
    MAX_INPUT, MAX_LABEL_CHARS, WORDS, WAKE_WORDS, SILENCE_LIMIT_MS,
    readState, shows, lostWords, labelFor, retryDelay,
    codeFrom, programOnlyFrom, inputFromPath, pickerUrl, tallyUrl, fileUrl, liveUrl,
    wakeMode, createLive,
  });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelCrewState = api;
})(typeof window !== 'undefined' ? window : globalThis);
