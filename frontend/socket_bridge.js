// The bridge over a WebSocket, for the page served by the browser shell:
// calls and their answers, the application's notifications, and getting the
// socket back after it drops. No DOM here (bridge.js shows the notices and
// makes the socket), so it can be run under Node with a fake socket and
// clock.
(function (root) {
  'use strict';

  // Close codes the application gives on purpose: the program has quit, or
  // a newer page has taken over. Neither is reconnected by itself.
  const ENDED = 4000;
  const TAKEN_OVER = 4001;

  const LOST = 'Lost the connection to Vantrel';
  const FIRST_DELAYS_MS = [500, 1000, 2000];
  const STEADY_DELAY_MS = 3000;

  // A page handler's name, so a frame can reach only the page's on... handlers.
  const HANDLER_NAME = /^on[A-Z][A-Za-z]*$/;

  // Milliseconds before reconnect number `attempt` (0 = the first).
  function retryDelay(attempt) {
    if (!Number.isInteger(attempt) || attempt < 0) attempt = 0;
    return attempt < FIRST_DELAYS_MS.length ? FIRST_DELAYS_MS[attempt] : STEADY_DELAY_MS;
  }

  const lostRecord = () => ({ success: false, error: LOST });

  // The raw bytes of a file as base64, and back; never read as text, so a
  // file goes both ways byte for byte whatever its encoding.
  function toBase64(bytes) {
    let binary = '';
    const CHUNK = 0x8000;  // what one fromCharCode call takes comfortably
    for (let i = 0; i < bytes.length; i += CHUNK) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    }
    return btoa(binary);
  }

  // null when `text` is not base64.
  function fromBase64(text) {
    let binary;
    try {
      binary = atob(text);
    } catch (e) {
      return null;
    }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Runs a notify frame's list in order. Each handler runs in a guard of its
  // own: one that throws is rethrown later, so the others still run.
  function runNotifications(list, call, rethrow) {
    if (!Array.isArray(list)) return;
    for (const entry of list) {
      if (!entry || typeof entry.name !== 'string' || !HANDLER_NAME.test(entry.name)) continue;
      const args = Array.isArray(entry.args) ? entry.args : [];
      try {
        call(entry.name, args);
      } catch (e) {
        rethrow(e);
      }
    }
  }

  // options: {
  //   operations: the names of the bridge's operations,
  //   open(): a new WebSocket (or one shaped like it) to the application,
  //   notify(name, args): runs the page's handler `name`,
  //   onOpen(first): the socket is up; `first` the first time only,
  //   onState(state): 'connecting' | 'open' | 'reconnecting' | 'elsewhere' | 'ended',
  //   timers: {setTimeout, clearTimeout} (optional),
  //   rethrow(error): reports a handler's throw (optional),
  // }
  // Returns {api, start, useHere, state}; api has one function per operation.
  function createSession(options) {
    const timers = options.timers || {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    };
    const rethrow = options.rethrow || ((e) => timers.setTimeout(() => { throw e; }, 0));

    let socket = null;       // the socket while it is opening or open
    let state = 'connecting';
    let attempt = 0;         // reconnects since the socket was last up
    let retryTimer = null;
    let everOpen = false;
    let nextId = 1;
    const pending = new Map();

    function setState(next) {
      if (state === next) return;
      state = next;
      if (options.onState) options.onState(next);
    }

    // The program ending is what a quit under way asked for, whether or
    // not its answer got out first; every other call is lost.
    function failPending(code) {
      const waiting = [...pending.values()];
      pending.clear();
      for (const { op, resolve } of waiting) resolve(code === ENDED && op === 'quit' ? { success: true } : lostRecord());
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
        closed(null);
        return;
      }
      socket = s;
      // A socket given up for a newer one may still report; only the current one counts.
      s.onopen = () => {
        if (socket !== s) return;
        attempt = 0;
        setState('open');
        const first = !everOpen;
        everOpen = true;
        options.onOpen(first);
      };
      s.onmessage = (event) => {
        if (socket === s) take(event.data);
      };
      s.onclose = (event) => {
        if (socket !== s) return;
        socket = null;
        closed(event ? event.code : null);
      };
    }

    function closed(code) {
      failPending(code);
      if (code === ENDED) {
        setState('ended');
      } else if (code === TAKEN_OVER) {
        setState('elsewhere');
      } else {
        setState('reconnecting');
        retryTimer = timers.setTimeout(connect, retryDelay(attempt));
        attempt += 1;
      }
    }

    function send(message) {
      if (socket !== null && state === 'open') socket.send(JSON.stringify(message));
    }

    function take(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if ('notify' in message) {
        runNotifications(message.notify, options.notify, rethrow);
        // The application sends the next frame only once it hears this.
        send({ done: true });
        return;
      }
      if (Number.isInteger(message.answer) && pending.has(message.answer)) {
        const { resolve } = pending.get(message.answer);
        pending.delete(message.answer);
        resolve(message.result);
      }
    }

    function call(op, args) {
      return new Promise((resolve) => {
        if (socket === null || state !== 'open') {
          resolve(lostRecord());
          return;
        }
        const id = nextId++;
        const text = JSON.stringify({ call: id, op, args });
        pending.set(id, { op, resolve });
        socket.send(text);
      });
    }

    const api = {};
    for (const op of options.operations) api[op] = (...args) => call(op, args);

    return {
      api,
      start() {
        if (socket === null && retryTimer === null && state === 'connecting') connect();
      },
      // The operator takes the application back from the page that took it over.
      useHere() {
        if (state !== 'elsewhere') return;
        setState('connecting');
        connect();
      },
      state: () => state,
    };
  }

  const api = Object.freeze({
    ENDED, TAKEN_OVER, LOST, retryDelay, toBase64, fromBase64, runNotifications, createSession,
  });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelSocketBridge = api;
})(typeof window !== 'undefined' ? window : globalThis);
