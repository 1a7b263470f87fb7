// The crew's phone pages: the picker (body data-page="picker") and one
// input's tally (data-page="tally"). The logic is in crew_state.js; this
// file only wires it to the page. Labels come from the network, so they
// reach the page as textContent only.
(function () {
  'use strict';

  const S = window.VantrelCrewState;
  const code = S.codeFrom(window.location.search);

  // Starts the socket and tries again at once when the network or the page comes back.
  function keepLive(onChange) {
    const live = S.createLive({ open: () => new WebSocket(S.liveUrl(window.location, code)), onChange });
    window.addEventListener('online', () => live.refresh());
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') live.refresh();
    });
    // Back from the back/forward cache: the socket did not come with the page.
    window.addEventListener('pageshow', (event) => {
      if (event.persisted) live.refresh();
    });
    live.start();
    return live;
  }

  // --- The picker ------------------------------------------------------------

  function picker() {
    const status = document.getElementById('status');
    const list = document.getElementById('inputs');

    function entry(input, state) {
      const show = S.shows(state, input.number, false);
      const link = document.createElement('a');
      link.className = `input is-${show}`;
      link.href = S.tallyUrl(input.number, code, false);
      const number = document.createElement('span');
      number.className = 'input-number';
      number.textContent = String(input.number);
      const label = document.createElement('span');
      label.className = 'input-label';
      label.textContent = input.label;
      link.append(number, label);
      if (show === 'program' || show === 'preview') {
        const word = document.createElement('span');
        word.className = 'input-word';
        word.textContent = S.WORDS[show];
        link.append(word);
      }
      const item = document.createElement('li');
      item.append(link);
      return item;
    }

    let shown = [];  // the inputs last listed, kept while Vantrel is away
    keepLive(({ status: socket, state }) => {
      if (state === null) {
        status.textContent = S.lostWords(socket);
      } else if (!state.linked) {
        status.textContent = 'Vantrel is running, but has no switcher';
      } else if (state.tally === null) {
        status.textContent = 'Vantrel is waiting for the switcher\u2019s tally';
      } else {
        status.textContent = state.inputs.length === 0 ? 'No inputs yet' : '';
      }
      status.hidden = status.textContent === '';
      if (state !== null) shown = state.inputs;
      // While away, the list stays (the links still work) but without colours.
      list.replaceChildren(...shown.map((input) => entry(input, state)));
    });
  }

  // --- One input's tally -----------------------------------------------------

  function tally() {
    const number = S.inputFromPath(window.location.pathname);
    const face = document.getElementById('face');
    const word = document.getElementById('word');
    const label = document.getElementById('label');
    const toggle = document.getElementById('program-only');
    document.getElementById('back').href = S.pickerUrl(code);

    if (number === null) {
      document.getElementById('number').textContent = '?';
      label.textContent = 'No such input';
      word.textContent = 'Go back and choose one';
      toggle.hidden = true;
      return;
    }
    document.getElementById('number').textContent = String(number);

    let programOnly = S.programOnlyFrom(window.location.search);
    let last = { status: 'connecting', state: null };
    let name = `Input ${number}`;  // kept while Vantrel is away: a name is never stale the way a colour is

    function render() {
      const show = S.shows(last.state, number, programOnly);
      if (last.state !== null) name = S.labelFor(last.state, number);
      face.className = `face is-${show}`;
      label.textContent = name;
      word.textContent = show === 'lost' ? S.lostWords(last.status) : S.WORDS[show];
      document.title = `${number} ${name} \u2013 ${word.textContent}`;
      toggle.setAttribute('aria-pressed', String(programOnly));
      toggle.textContent = programOnly ? 'Program only: on' : 'Program only: off';
    }

    toggle.addEventListener('click', () => {
      programOnly = !programOnly;
      // In the address, so a bookmark or a reload keeps the choice.
      window.history.replaceState(null, '', S.tallyUrl(number, code, programOnly));
      render();
    });

    render();
    keepLive((change) => {
      last = change;
      render();
    });
    keepAwake();
  }

  // --- Keeping the screen on -------------------------------------------------

  // The fallback video, awake.webm and awake.mp4: one black 16x16 frame a
  // second for two seconds, no sound, a few KB each, made once with Debian's
  // ffmpeg and kept in the repository:
  //   ffmpeg -f lavfi -i color=c=black:s=16x16:r=1 -t 2 -c:v libvpx -b:v 8k -an awake.webm
  //   ffmpeg -f lavfi -i color=c=black:s=16x16:r=1 -t 2 -c:v libx264 -pix_fmt yuv420p \
  //     -profile:v baseline -movflags +faststart -an awake.mp4
  function keepAwake() {
    const note = document.getElementById('wake-note');
    const tap = document.getElementById('wake-tap');
    const video = document.getElementById('awake');
    const canPlay = typeof video.canPlayType === 'function'
      && (video.canPlayType('video/webm') !== '' || video.canPlayType('video/mp4') !== '');
    let mode = S.wakeMode({
      secure: window.isSecureContext === true,
      wakeLock: Boolean(navigator.wakeLock),
      video: canPlay,
    });

    function say(next) {
      mode = next;
      note.textContent = S.WAKE_WORDS[next];
      tap.hidden = next !== 'tap';
      note.hidden = next === 'tap';
    }

    function requestLock() {
      navigator.wakeLock.request('screen').then(
        (lock) => {
          say('wake-lock');
          // Let go by the system while in view (a battery saver): ask again, or fall back.
          lock.addEventListener('release', () => {
            if (document.visibilityState === 'visible') requestLock();
          });
        },
        // Refused (a battery saver, a policy): the video may still do it.
        () => say(canPlay ? 'tap' : 'none'));
    }

    function playVideo() {
      if (video.childElementCount === 0) {
        for (const [name, type] of [['awake.webm', 'video/webm'], ['awake.mp4', 'video/mp4']]) {
          const source = document.createElement('source');
          source.src = S.fileUrl(name, code);
          source.type = type;
          video.append(source);
        }
        video.load();
      }
      // Chromium keeps the screen on for a muted video only while it fills a
      // good part of the view, so the video covers the page, under its colours.
      video.classList.add('is-playing');
      video.play().then(
        () => say('video'),
        (error) => {
          video.classList.remove('is-playing');
          say(error && error.name === 'NotAllowedError' ? 'tap' : 'none');
        });
    }

    // Any tap on the page will do, not only the button.
    document.addEventListener('click', () => {
      if (mode === 'tap') playVideo();
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState !== 'visible') return;
      // The browser drops a wake lock, and may pause the video, when the page is hidden.
      if (mode === 'wake-lock') requestLock();
      else if (mode === 'video' && video.paused) playVideo();
    });

    if (mode === 'wake-lock') {
      note.textContent = '';
      requestLock();
    } else {
      say(mode);
    }
  }

  if (document.body.dataset.page === 'picker') picker();
  else if (document.body.dataset.page === 'tally') tally();
})();
