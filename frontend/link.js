// The switcher link as the page follows it: its phase, and what the page
// does when the operator or the application says something about it. A pure
// function of (state, event), so every case can be run under Node without a
// DOM; the page carries out the outcome (the retry timer, bridge calls, the
// error box and the display).
(function (root) {
  'use strict';

  // Phases: idle | connecting | connected | disconnected | retrying.
  // Linked: the switcher fields are locked and Disconnect is offered.
  function isLinked(phase) {
    return phase === 'connected' || phase === 'connecting' || phase === 'retrying';
  }

  // The outcome of an event. `holding`: the operator asked for a link and has
  // not clicked Disconnect since. `retry`: 'schedule', 'cancel' or 'reset' the
  // pending retry, or null to leave it. `actions`, carried out in order:
  //   clear-error, show-error   the error box (show-error shows event.message)
  //   new-target                the switcher fields become the link's target
  //   default-target            the same, only when there is no target yet
  //                             (a link made before the page was loaded)
  //   state-target              the application's last link is the target
  //   render                    enter `phase` and show the link
  //   connect, disconnect       ask the application (the reply is another event)
  function outcome(link, changes) {
    return { phase: link.phase, holding: link.holding, retry: null, actions: [], ...changes };
  }

  // The link ended or an attempt failed: retry while the operator still
  // wants the link, else give up on it.
  function lost(link, event, actions = []) {
    if (link.holding && event.target && event.auto) {
      return outcome(link, { phase: 'retrying', retry: 'schedule', actions: [...actions, 'render'] });
    }
    return outcome(link, { phase: 'disconnected', holding: false, retry: 'cancel', actions: [...actions, 'render'] });
  }

  // link: {phase, holding}. event: {type, auto, target, ...}, where `auto` says
  // whether Reconnect automatically is on and `target` whether the page knows
  // where the link goes; `before` is the phase a connect attempt started from.
  function transition(link, event) {
    const phase = link.phase;
    switch (event.type) {
      // The operator pressed Connect (or Enter).
      case 'connect-clicked':
        if (phase === 'connected' || phase === 'connecting') return outcome(link, {});
        return outcome(link, {
          phase: 'connecting', holding: true, retry: 'reset',
          actions: ['clear-error', 'new-target', 'render', 'connect'],
        });

      // The wait before a retry is over.
      case 'retry-due':
        if (!link.holding || !event.auto || !event.target) {
          return phase === 'retrying' ? outcome(link, { phase: 'disconnected', actions: ['render'] }) : outcome(link, {});
        }
        return outcome(link, { phase: 'connecting', actions: ['render', 'connect'] });

      // The connect call itself failed (no bridge, a throw, an odd reply);
      // its error is already shown.
      case 'connect-call-failed':
        return outcome(link, {
          phase: event.before === 'retrying' ? 'disconnected' : event.before, holding: false, actions: ['render'],
        });

      // The application turned the attempt down at once (an empty address,
      // say). A retry would be turned down the same way.
      case 'connect-refused':
        return outcome(link, {
          phase: event.before === 'retrying' || event.before === 'connected' ? 'disconnected' : event.before,
          holding: false, retry: 'cancel', actions: ['show-error', 'render'],
        });

      // The application said "Already connected" and the page has asked for
      // its status since; still connecting means the link went down meanwhile.
      case 'already-connected-checked':
        return phase === 'connecting' ? lost(link, event) : outcome(link, {});

      case 'disconnect-clicked':
        return outcome(link, { holding: false, retry: 'reset', actions: ['disconnect'] });

      case 'disconnect-replied':
        return outcome(link, {
          phase: phase === 'idle' ? 'idle' : 'disconnected',
          actions: event.failed ? ['show-error', 'render'] : ['render'],
        });

      case 'auto-reconnect-changed':
        if (event.auto) return outcome(link, {});
        if (phase !== 'retrying') return outcome(link, { retry: 'reset' });
        return outcome(link, { phase: 'disconnected', holding: false, retry: 'reset', actions: ['render'] });

      // The application's status, asked for after "Already connected".
      case 'status-connected':
        return outcome(link, {
          phase: 'connected', holding: true, retry: 'reset', actions: ['default-target', 'render'],
        });
      case 'status-not-connected':
        return phase === 'connected' ? lost(link, event) : outcome(link, { actions: ['render'] });

      // The application's own account of the link (get_state: event.link),
      // on page load and after the page has been away, when it may have
      // missed notifications; `target` says whether the application named
      // the link's switcher. The page takes it as the operator's, and a link
      // that ended by itself goes on as any lost link does, since the page
      // holds the retries.
      case 'state-found':
        if (event.link === 'connected') {
          return outcome(link, {
            phase: 'connected', holding: true, retry: 'reset', actions: ['clear-error', 'state-target', 'render'],
          });
        }
        if (event.link === 'connecting') {
          return outcome(link, { phase: 'connecting', holding: true, retry: 'reset', actions: ['state-target', 'render'] });
        }
        if (event.link === 'ended') return lost({ phase, holding: true }, event, ['state-target']);
        return outcome(link, {
          phase: phase === 'idle' ? 'idle' : 'disconnected', holding: false, retry: 'reset', actions: ['render'],
        });

      // onStatusUpdate(text)
      case 'status-text':
        if (event.text === 'Connecting...' && phase !== 'connected') {
          return outcome(link, { phase: 'connecting', actions: ['render'] });
        }
        return outcome(link, {});

      // onConnected()
      case 'connected':
        return outcome(link, {
          phase: 'connected', holding: true, retry: 'reset', actions: ['clear-error', 'render'],
        });

      // onDisconnected(). A second report of the same end finds a retry
      // already pending or the page already disconnected, and changes nothing.
      case 'disconnected':
        if (phase === 'retrying') return outcome(link, {});
        if ((phase === 'disconnected' || phase === 'idle') && !link.holding) return outcome(link, {});
        return lost(link, event);

      // onError(message): always shown; it ends the link only while there is
      // one to end, and costs no second retry while one is pending.
      case 'error':
        if (phase === 'retrying') return outcome(link, { actions: ['show-error'] });
        if (!link.holding && phase !== 'connected' && phase !== 'connecting') {
          return outcome(link, { actions: ['show-error'] });
        }
        return lost(link, event, ['show-error']);

      default:
        throw new Error('Unknown link event: ' + event.type);
    }
  }

  const api = Object.freeze({ isLinked, transition });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VantrelLink = api;
})(typeof window !== 'undefined' ? window : globalThis);
