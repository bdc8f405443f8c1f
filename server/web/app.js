// SPDX-License-Identifier: Apache-2.0
'use strict';

// The manager's page: join with the streamer's code, watch the session, ask for the
// shutdown. The token lives in an HttpOnly cookie; this script never sees it.
//
// One model holds what is known (the newest session view, whether the service answers, the
// last action's answer); derive() turns it into every sentence and control, and paint()
// writes that to the page. Handlers only change the model: nothing said by an earlier
// handler stays on screen once the model no longer says it.
(() => {
  const POLL_MS = 2000;
  const FETCH_TIMEOUT_MS = 8000;
  const TICK_MS = 250;
  const NAME_KEY = 'vantrel.managerName';
  const LEFT_KEY = 'vantrel.leftAt';
  const NAME_MAX = 40;

  const TEXT = {
    disconnected: '연결이 끊겼습니다 (스트리머가 새 코드를 발급했을 수 있습니다). 코드를 다시 입력하세요.',
    leftElsewhere: '이 기기의 다른 창에서 세션을 나갔습니다. 다시 참가하려면 스트리머에게 새 코드를 받으세요.',
    network: '서버에 연결할 수 없습니다. 인터넷 연결을 확인하고 다시 시도하세요.',
    unnamed: '(이름 없음)',
    online: '방송 프로그램 연결됨',
    offline: '방송 프로그램 연결 안 됨 — 요청이 전달되지 않을 수 있습니다',
    allowOn: '종료 허용: 켜짐',
    allowOff: '종료 허용: 꺼짐 — 지금은 요청할 수 없습니다',
    noRequest: '아직 보낸 요청이 없습니다.',
    sending: '요청을 보내는 중…',
    sent: '요청을 보냈습니다. 방송 프로그램이 받기를 기다리는 중…',
    delivered: '방송 프로그램이 요청을 받았습니다. 실행 확인을 기다리는 중…',
    expired: '전달되지 않음 — 방송 프로그램이 요청을 받지 못했습니다. 스트리머에게 직접 연락하세요.',
    cancelled: '요청이 취소되었습니다.',
    sendUnknown: '요청이 서버에 닿았는지 아직 모릅니다. 서버가 다시 응답하면 바로 확인합니다.',
    sendLost: '요청이 전달되지 않았습니다: 서버가 요청을 받지 못했습니다. 필요하면 다시 요청하세요.',
    reasonSending: '요청을 보내는 중입니다.',
    reasonChecking: '보낸 요청이 서버에 닿았는지 확인하는 중입니다.',
    reasonOutage: '서버에 연결되지 않아 지금은 요청할 수 없습니다. 다시 연결되면 바로 쓸 수 있습니다.',
    reasonAllowOff: '스트리머가 종료 허용을 꺼 두어 지금은 요청할 수 없습니다.',
    reasonPending: '보낸 요청이 아직 처리되는 중입니다.',
    reasonGone: '방송 프로그램이 연결되어 있지 않습니다. 방송 컴퓨터가 다시 켜져 방송 프로그램이 연결되면 요청할 수 있습니다.',
    leaveFailed: '나가지 못했습니다. 연결을 확인하고 다시 시도하세요.',
    left: '세션에서 나갔습니다.',
    leaveQuestion: '보낸 종료 요청이 아직 실행되지 않았습니다. 나가면 이 요청은 취소되어 방송 컴퓨터가 꺼지지 않습니다. 나갈까요?',
  };

  const $ = (id) => document.getElementById(id);
  const ui = {
    connection: $('connection'),
    views: { loading: $('loading-view'), join: $('join-view'), session: $('session-view') },
    headings: { loading: $('loading-heading'), join: $('join-heading'), session: $('session-heading') },
    joinAlert: $('join-alert'),
    joinForm: $('join-form'),
    code: $('code'),
    name: $('name'),
    joinButton: $('join-button'),
    streamerName: $('streamer-name'),
    factsNote: $('facts-note'),
    facts: $('facts'),
    factOnline: $('fact-online'),
    onlineText: $('online-text'),
    factAllow: $('fact-allow'),
    allowText: $('allow-text'),
    delayText: $('delay-text'),
    managerName: $('manager-name'),
    announce: $('announce'),
    requestArea: $('request-area'),
    requestButton: $('request-button'),
    requestReason: $('request-reason'),
    confirm: $('confirm'),
    confirmText: $('confirm-text'),
    confirmSend: $('confirm-send'),
    confirmCancel: $('confirm-cancel'),
    progressCard: document.querySelector('.progress-card'),
    progress: $('progress'),
    progressHeading: $('progress-heading'),
    progressText: $('progress-text'),
    progressDetail: $('progress-detail'),
    countdown: $('countdown'),
    leaveButton: $('leave-button'),
    leaveAlert: $('leave-alert'),
    leaveConfirm: $('leave-confirm'),
    leaveQuestion: $('leave-question'),
    leaveGo: $('leave-go'),
    leaveStay: $('leave-stay'),
    install: $('install'),
    installReady: $('install-ready'),
    installLink: $('install-link'),
    installCopy: $('install-copy'),
    installShare: $('install-share'),
    installCopied: $('install-copied'),
    installMissing: $('install-missing'),
    installMissingList: $('install-missing-list'),
    installFailed: $('install-failed'),
    installCli: $('install-cli'),
    installCommand: $('install-command'),
    installCommandCopy: $('install-command-copy'),
    installCommandCopied: $('install-command-copied'),
    installUrl: $('install-url'),
  };

  // ---- The model

  const model = {
    mode: 'loading',     // loading: the first look for a cookie; join: the form; session: joined
    session: null,       // the newest session view
    link: 'ok',          // ok | down: whether the service answered the last call
    probing: false,      // join view shown after a failed first look: keep looking
    joinedAt: 0,         // when this window joined or found its session (device clock)
    joining: false,
    joinMessage: null,   // {text, kind}
    retryUntil: 0,       // joining is refused until then (device clock, ms)
    confirm: false,      // the shutdown question is open
    send: null,          // the last send's answer: {phase, text, baseId, at}
    leaveAsk: false,     // the leave question is open
    leaving: false,
    leaveError: '',
  };
  let clockOffset = 0;   // server clock minus this device's clock, in ms
  let epoch = 0;         // bumped by every change this page makes; older poll answers are dropped
  let pollTimer = 0;
  let polling = false;
  let tickTimer = 0;

  // ---- HTTP

  async function call(method, path, body) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
    const init = {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { Accept: 'application/json' },
      signal: controller.signal,
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const sentAt = Date.now();
    try {
      const response = await fetch(path, init);
      let data = null;
      try {
        data = await response.json();
      } catch (_) {
        data = null;
      }
      return { status: response.status, ok: response.ok, data, headers: response.headers, sentAt, receivedAt: Date.now() };
    } catch (_) {
      return { status: 0, ok: false, data: null, headers: null, sentAt, receivedAt: Date.now() };
    } finally {
      clearTimeout(timer);
    }
  }

  function detailOf(result, fallback) {
    const detail = result.data && typeof result.data.detail === 'string' ? result.data.detail.trim() : '';
    return detail || fallback;
  }

  function isView(data) {
    return data !== null && typeof data === 'object' && typeof data.allow_shutdown === 'boolean';
  }

  // The server's time is read halfway through the round trip.
  function learnClock(view, result) {
    if (typeof view.server_time === 'number') {
      clockOffset = view.server_time - (result.sentAt + result.receivedAt) / 2;
    }
  }

  function serverNow() {
    return Date.now() + clockOffset;
  }

  // ---- Words

  // "오후 3:04:05"; a part {time, before, after} is painted as one unbreakable piece, with the
  // brackets or the particle that belong to it.
  function formatClock(ms) {
    return new Date(ms).toLocaleTimeString('ko-KR', { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  }

  function formatWait(seconds) {
    if (!Number.isFinite(seconds) || seconds <= 0) return '잠시';
    if (seconds < 60) return `${seconds}초`;
    const minutes = Math.floor(seconds / 60);
    const rest = seconds % 60;
    return rest ? `${minutes}분 ${rest}초` : `${minutes}분`;
  }

  function delayOf(view) {
    return Number.isFinite(view.shutdown_delay_sec) ? view.shutdown_delay_sec : 0;
  }

  function detailOfRequest(request) {
    return typeof request.detail === 'string' ? request.detail.trim() : '';
  }

  function requestPending(request) {
    return request !== null && (request.state === 'sent' || request.state === 'delivered');
  }

  function scheduledAt(request) {
    return request !== null && request.state === 'executed' && typeof request.shutdown_at === 'number'
      ? request.shutdown_at : null;
  }

  // ---- From the model to what the page says

  // Why nothing can be asked now; '' when the request button works.
  function blockReason(m, now) {
    const view = m.session;
    const request = view.request || null;
    if (m.send && m.send.phase === 'sending') return TEXT.reasonSending;
    if (m.send && m.send.phase === 'unknown') return m.link === 'down' ? TEXT.reasonOutage : TEXT.reasonChecking;
    if (m.link === 'down') return TEXT.reasonOutage;
    if (!view.allow_shutdown) return TEXT.reasonAllowOff;
    if (requestPending(request)) return TEXT.reasonPending;
    const at = scheduledAt(request);
    if (at !== null && at > now) return ['방송 프로그램이 이미 종료를 예약했습니다 ', { time: at, before: '(', after: ').' }];
    // After the scheduled time, with the streamer's program gone, the computer is most likely
    // off: a new request could only wait for it to come back.
    if (at !== null && !view.client_online) return TEXT.reasonGone;
    return '';
  }

  function progressOf(m, now) {
    const request = (m.session && m.session.request) || null;
    if (m.send) return { state: m.send.phase, text: m.send.text, detail: '' };
    if (!request) return { state: 'none', text: TEXT.noRequest, detail: '' };
    const serverDetail = detailOfRequest(request);
    const at = scheduledAt(request);
    const asked = typeof request.requested_at === 'number' ? [{ time: request.requested_at, after: '에' }, ' 보낸 요청: '] : [];
    switch (request.state) {
      case 'sent':
        return { state: 'sent', text: TEXT.sent, detail: '' };
      case 'delivered':
        return { state: 'delivered', text: serverDetail || TEXT.delivered, detail: '' };
      case 'executed':
        if (at === null) return { state: 'executed', text: serverDetail || '방송 프로그램이 종료를 예약했습니다.', detail: '' };
        if (at > now) {
          return { state: 'executed', text: ['방송 프로그램이 종료를 예약했습니다. 방송 컴퓨터가 ', { time: at, after: '에' }, ' 꺼집니다.'], detail: '' };
        }
        return {
          state: 'passed',
          text: ['예약된 종료 시각', { time: at, before: '(', after: ')이' }, ' 지났습니다.'],
          detail: m.session.client_online
            ? '방송 프로그램이 아직 연결되어 있습니다. 종료가 취소되었을 수 있으니 스트리머에게 확인하세요.'
            : '방송 프로그램의 연결이 끊겼습니다. 방송 컴퓨터가 꺼진 것으로 보입니다.',
        };
      case 'expired':
        return { state: 'expired', text: asked.concat(serverDetail || TEXT.expired), detail: '' };
      case 'cancelled':
        return { state: 'cancelled', text: asked.concat(serverDetail || TEXT.cancelled), detail: '' };
      default:
        return { state: 'other', text: serverDetail || TEXT.noRequest, detail: '' };
    }
  }

  function countdownOf(m, now) {
    if (m.send) return '';
    const at = scheduledAt((m.session && m.session.request) || null);
    if (at === null) return '';
    const left = Math.ceil((at - now) / 1000);
    return left > 0 ? `${left}초 후 종료` : ['종료 시각이 지났습니다 ', { time: at, before: '(', after: ')' }];
  }

  function questionOf(view) {
    const delay = delayOf(view);
    let question = delay > 0
      ? `정말 종료를 요청할까요? 방송 컴퓨터가 ${delay}초 후 강제로 꺼집니다.`
      : '정말 종료를 요청할까요? 방송 컴퓨터가 바로 강제로 꺼집니다.';
    if (!view.client_online) question += ' 방송 프로그램이 연결되어 있지 않아 요청이 전달되지 않을 수 있습니다.';
    return question;
  }

  // Whether leaving would withdraw something: a request on its way, or a send not yet answered.
  function leaveWithdraws(m) {
    if (m.send && (m.send.phase === 'sending' || m.send.phase === 'unknown')) return true;
    return requestPending((m.session && m.session.request) || null);
  }

  // Every text and control of the session view, from the model alone.
  function derive(m) {
    const now = serverNow();
    const view = m.session;
    const name = typeof view.streamer_name === 'string' ? view.streamer_name.trim() : '';
    const stale = m.link === 'down';
    const reason = blockReason(m, now);
    const delay = delayOf(view);
    return {
      banner: stale ? '연결 확인 중…' : '',
      streamerName: name || TEXT.unnamed,
      unnamed: !name,
      stale,
      factsNote: stale && typeof view.server_time === 'number'
        ? ['서버에 연결되지 않습니다. 아래는 ', { time: view.server_time, after: '에' }, ' 확인한 상태입니다.'] : '',
      online: { text: view.client_online ? TEXT.online : TEXT.offline, good: !!view.client_online },
      allow: { text: view.allow_shutdown ? TEXT.allowOn : TEXT.allowOff, good: !!view.allow_shutdown },
      delay: delay > 0 ? `종료 지연: ${delay}초` : '종료 지연: 없음 (바로 종료)',
      managerName: typeof view.manager_name === 'string' ? view.manager_name : '',
      confirm: m.confirm && !reason,
      reason,
      question: questionOf(view),
      progress: progressOf(m, now),
      countdown: countdownOf(m, now),
      leaveAsk: m.leaveAsk && leaveWithdraws(m),
      leaveBusy: m.leaving,
      leaveError: m.leaveError,
    };
  }

  // ---- Painting

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // Text made of strings and {time} parts; a time never breaks across lines.
  function setRich(node, parts) {
    const list = Array.isArray(parts) ? parts : [parts];
    const key = JSON.stringify(list);
    if (node.dataset.painted === key) return;
    node.dataset.painted = key;
    node.replaceChildren(...list.flatMap((part) => {
      if (typeof part === 'string') return [part];
      // "오전"/"오후" may go to the line before the clock: at 200 % text on a narrow phone
      // "(오전 11:42:37)이" in one piece is wider than the screen.
      const clock = formatClock(part.time);
      const space = clock.lastIndexOf(' ');
      const time = document.createElement('span');
      time.className = 'time';
      time.textContent = clock.slice(space + 1) + (part.after || '');
      return [(part.before || '') + clock.slice(0, space + 1), time];
    }));
  }

  function isEmpty(parts) {
    return parts === '' || (Array.isArray(parts) && parts.length === 0);
  }

  function setDisabled(button, disabled) {
    // aria-disabled keeps the button in the Tab order, where its reason is read with it.
    if (disabled) button.setAttribute('aria-disabled', 'true');
    else button.removeAttribute('aria-disabled');
  }

  function paintSession() {
    const d = derive(model);
    ui.streamerName.classList.toggle('unnamed', d.unnamed);
    setText(ui.streamerName, d.streamerName);
    ui.facts.classList.toggle('stale', d.stale);
    setRich(ui.factsNote, d.factsNote);
    ui.factsNote.hidden = isEmpty(d.factsNote);
    ui.factOnline.className = d.online.good ? 'fact good' : 'fact bad';
    setText(ui.onlineText, d.online.text);
    ui.factAllow.className = d.allow.good ? 'fact good' : 'fact bad';
    setText(ui.allowText, d.allow.text);
    setText(ui.delayText, d.delay);
    setText(ui.managerName, d.managerName);

    // The question closes when something makes it moot; focus goes with it to the button.
    if (model.confirm && !d.confirm) {
      const hadFocus = ui.confirm.contains(document.activeElement);
      model.confirm = false;
      ui.requestArea.hidden = false;
      ui.confirm.hidden = true;
      if (hadFocus) ui.requestButton.focus();
    }
    ui.requestArea.hidden = d.confirm;
    ui.confirm.hidden = !d.confirm;
    setDisabled(ui.requestButton, d.reason !== '');
    setRich(ui.requestReason, d.reason);
    ui.requestReason.hidden = isEmpty(d.reason);
    setText(ui.confirmText, d.question);

    ui.progress.className = `progress state-${d.progress.state}`;
    ui.progressCard.className = `card progress-card state-${d.progress.state}`;
    setRich(ui.progressText, d.progress.text);
    setText(ui.progressDetail, d.progress.detail);
    ui.progressDetail.hidden = d.progress.detail === '';
    setRich(ui.countdown, d.countdown);
    ui.countdown.classList.toggle('passed', Array.isArray(d.countdown));
    ui.countdown.hidden = isEmpty(d.countdown);

    if (model.leaveAsk && !d.leaveAsk) {
      const hadFocus = ui.leaveConfirm.contains(document.activeElement);
      model.leaveAsk = false;
      ui.leaveConfirm.hidden = true;
      ui.leaveButton.hidden = false;
      if (hadFocus) ui.leaveButton.focus();
    }
    ui.leaveConfirm.hidden = !d.leaveAsk;
    ui.leaveButton.hidden = d.leaveAsk;
    setDisabled(ui.leaveButton, d.leaveBusy);
    setDisabled(ui.leaveGo, d.leaveBusy);
    setText(ui.leaveAlert, d.leaveError);
    ui.leaveAlert.hidden = d.leaveError === '';
  }

  function paintJoin() {
    const message = model.joinMessage;
    ui.joinAlert.hidden = !message;
    ui.joinAlert.className = message && message.kind === 'note' ? 'alert note' : 'alert';
    setText(ui.joinAlert, message ? message.text : '');
    const wait = Math.ceil((model.retryUntil - Date.now()) / 1000);
    let label = '참가';
    if (model.joining) label = '참가하는 중…';
    else if (wait > 0) label = `참가 (${formatWait(wait)} 후 가능)`;
    setText(ui.joinButton, label);
    setDisabled(ui.joinButton, model.joining || wait > 0);
  }

  function paint() {
    ui.connection.hidden = model.link !== 'down';
    if (model.mode === 'session' && model.session) paintSession();
    if (model.mode === 'join') paintJoin();
    // Times move on by themselves: the countdown, the join wait.
    const moving = (model.mode === 'session' && model.session && scheduledAt(model.session.request || null) !== null) ||
      (model.mode === 'join' && model.retryUntil > Date.now());
    if (moving && !tickTimer) tickTimer = setInterval(paint, TICK_MS);
    if (!moving && tickTimer) {
      clearInterval(tickTimer);
      tickTimer = 0;
    }
  }

  // Changes of the streamer's settings, said once each to a screen reader (the facts
  // themselves are not a live region, or every poll would be read).
  function announceChanges(before, after) {
    if (!before) return;
    const said = [];
    if (before.client_online !== after.client_online) {
      said.push(after.client_online ? '방송 프로그램이 연결되었습니다.' : '방송 프로그램의 연결이 끊겼습니다.');
    }
    if (before.allow_shutdown !== after.allow_shutdown) {
      said.push(after.allow_shutdown ? '스트리머가 종료 허용을 켰습니다.' : '스트리머가 종료 허용을 껐습니다.');
    }
    if (delayOf(before) !== delayOf(after)) {
      const delay = delayOf(after);
      said.push(delay > 0 ? `종료 지연이 ${delay}초로 바뀌었습니다.` : '종료 지연이 없어졌습니다. 요청하면 바로 꺼집니다.');
    }
    if (said.length) ui.announce.textContent = said.join(' ');
  }

  // ---- Views and focus

  // Focus follows the user's own step (join, leave); otherwise only when the focused
  // element is about to vanish with its view.
  function showView(name, moveFocus) {
    const active = document.activeElement;
    const inOldView = Object.entries(ui.views).some(
      ([key, view]) => key !== name && !view.hidden && active && view.contains(active));
    for (const [key, view] of Object.entries(ui.views)) view.hidden = key !== name;
    if (moveFocus || inOldView) ui.headings[name].focus();
  }

  function toJoin(message, kind, moveFocus) {
    epoch += 1;
    model.mode = 'join';
    model.session = null;
    model.confirm = false;
    model.send = null;
    model.leaveAsk = false;
    model.leaveError = '';
    model.joinMessage = message ? { text: message, kind: kind || 'alert' } : null;
    ui.announce.textContent = '';
    if (!ui.name.value) ui.name.value = storedName();
    ui.code.value = '';
    paint();
    showView('join', moveFocus);
    schedulePoll(POLL_MS);
  }

  function toSession(view, moveFocus) {
    epoch += 1;
    model.mode = 'session';
    model.probing = false;
    model.joinMessage = null;
    model.joinedAt = Date.now();
    model.session = view;
    paint();
    showView('session', moveFocus);
    schedulePoll(POLL_MS);
  }

  // ---- What a new session view settles

  // The last send's answer stays while it is true: a refusal while asking is still refused,
  // an unanswered send until the service answers again.
  function settleSend(view) {
    const send = model.send;
    if (!send) return;
    const request = view.request || null;
    const newer = request !== null && request.id !== send.baseId;
    if (send.phase === 'unknown') {
      model.send = newer ? null : { phase: 'lost', text: TEXT.sendLost, baseId: send.baseId };
      return;
    }
    if (newer) {
      model.send = null;
      return;
    }
    // A refusal speaks of now ("지금은 요청할 수 없습니다"): it goes once asking would work.
    if (send.phase === 'refused') {
      const probe = Object.assign({}, model, { session: view, send: null });
      if (blockReason(probe, serverNow()) === '') model.send = null;
    }
  }

  function took(view) {
    const before = model.session;
    settleSend(view);
    model.session = view;
    announceChanges(before, view);
  }

  // ---- Polling

  function wantsPolling() {
    return model.mode === 'session' || model.mode === 'loading' || model.probing;
  }

  function schedulePoll(delay) {
    clearTimeout(pollTimer);
    pollTimer = 0;
    if (!wantsPolling() || document.visibilityState === 'hidden') return;
    pollTimer = setTimeout(poll, delay);
  }

  async function poll() {
    pollTimer = 0;
    if (polling) return;
    polling = true;
    const started = epoch;
    const result = await call('GET', '/api/manager/session');
    polling = false;
    if (started === epoch) handleSession(result);
    schedulePoll(POLL_MS);
  }

  function leftHereSince(time) {
    try {
      const left = Number(localStorage.getItem(LEFT_KEY));
      return Number.isFinite(left) && left >= time;
    } catch (_) {
      return false;
    }
  }

  function handleSession(result) {
    if (result.ok && isView(result.data)) {
      model.link = 'ok';
      learnClock(result.data, result);
      if (model.mode === 'session') {
        took(result.data);
        paint();
      } else {
        toSession(result.data);
      }
      return;
    }
    if (result.status === 401) {
      model.link = 'ok';
      model.probing = false;
      if (model.mode === 'session') {
        toJoin(leftHereSince(model.joinedAt) ? TEXT.leftElsewhere : TEXT.disconnected,
          leftHereSince(model.joinedAt) ? 'note' : 'alert');
      } else if (model.mode === 'loading') {
        toJoin('');
      } else {
        paint();
      }
      return;
    }
    // Unreachable or failing for now: keep what is known, say it is old, and keep trying.
    model.link = 'down';
    if (model.mode === 'loading') {
      model.probing = true;
      toJoin('');
      return;
    }
    paint();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      if (wantsPolling() && !polling) {
        clearTimeout(pollTimer);
        poll();
      }
    } else {
      clearTimeout(pollTimer);
      pollTimer = 0;
    }
  });

  window.addEventListener('pageshow', (event) => {
    if (event.persisted && wantsPolling() && !polling) poll();
  });

  // Another window of this browser left: this one shares its cookie, so it is out too.
  window.addEventListener('storage', (event) => {
    if (event.key === LEFT_KEY && model.mode === 'session') toJoin(TEXT.leftElsewhere, 'note');
  });

  // ---- Join

  function storedName() {
    try {
      return localStorage.getItem(NAME_KEY) || '';
    } catch (_) {
      return '';
    }
  }

  function storeName(name) {
    try {
      localStorage.setItem(NAME_KEY, name);
    } catch (_) {
      // Private browsing may refuse; the name is only a convenience.
    }
  }

  function joinError(text, field) {
    model.joinMessage = { text, kind: 'alert' };
    ui.code.removeAttribute('aria-invalid');
    ui.name.removeAttribute('aria-invalid');
    paint();
    if (field) {
      field.setAttribute('aria-invalid', 'true');
      field.focus();
    }
  }

  ui.joinForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (model.joining || Date.now() < model.retryUntil) return;
    const code = ui.code.value.trim();
    const name = ui.name.value.trim();
    if (!code.replace(/[\s-]/g, '')) {
      joinError('매니저 코드를 입력하세요.', ui.code);
      return;
    }
    if (!name) {
      joinError('이름을 입력하세요.', ui.name);
      return;
    }
    if ([...name].length > NAME_MAX) {
      joinError(`이름은 ${NAME_MAX}자까지 입력할 수 있습니다.`, ui.name);
      return;
    }

    model.joinMessage = null;
    model.joining = true;
    paint();
    const started = ++epoch;
    const result = await call('POST', '/api/manager/join', { manager_code: code, manager_name: name, use_cookie: true });
    model.joining = false;
    if (started !== epoch) {
      paint();
      return;
    }

    if (result.ok && result.data && isView(result.data.session)) {
      storeName(name);
      model.link = 'ok';
      learnClock(result.data.session, result);
      toSession(result.data.session, true);
      return;
    }
    switch (result.status) {
      case 0:
        joinError(TEXT.network);
        break;
      case 403:
        joinError(detailOf(result, '코드가 맞지 않거나 더 이상 쓸 수 없습니다. 스트리머에게 코드를 다시 확인하세요.'), ui.code);
        break;
      case 409:
        // A code that was right but is already spent: a new one from the streamer is the way on.
        joinError(detailOf(result, '이미 사용된 코드입니다. 스트리머에게 새 코드를 받으세요.'), ui.code);
        break;
      case 422:
        joinError(detailOf(result, '이름을 확인하세요 (1~40자).'), ui.name);
        break;
      case 429: {
        // The wait is said on the button, which counts it down and keeps the focus.
        const seconds = parseInt(result.headers.get('Retry-After') || '', 10);
        if (Number.isFinite(seconds) && seconds > 0) {
          model.retryUntil = Date.now() + seconds * 1000;
          joinError('시도가 너무 많습니다. 버튼에 표시된 시간이 지나면 다시 시도하세요.');
        } else {
          joinError(detailOf(result, '시도가 너무 많습니다. 잠시 후 다시 시도하세요.'));
        }
        if (document.activeElement === document.body || !document.activeElement) ui.joinButton.focus();
        break;
      }
      default:
        joinError(detailOf(result, `참가하지 못했습니다 (오류 ${result.status}). 잠시 후 다시 시도하세요.`));
    }
  });

  for (const field of [ui.code, ui.name]) {
    field.addEventListener('input', () => field.removeAttribute('aria-invalid'));
  }

  // ---- Request

  ui.requestButton.addEventListener('click', () => {
    if (!model.session || model.mode !== 'session') return;
    if (blockReason(model, serverNow())) return;  // its reason is beside it, and read with it
    // Only the question opens: the request's status says what it said before.
    model.confirm = true;
    paint();
    if (!ui.confirm.hidden) ui.confirmText.focus();
  });

  function closeConfirm() {
    if (!model.confirm) return;
    model.confirm = false;
    paint();
    ui.requestButton.focus();
  }

  ui.confirmCancel.addEventListener('click', closeConfirm);
  ui.confirm.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeConfirm();
  });

  ui.confirmSend.addEventListener('click', async () => {
    if (!model.confirm || !model.session || blockReason(model, serverNow())) return;
    const baseId = model.session.request ? model.session.request.id : null;
    model.confirm = false;
    model.send = { phase: 'sending', text: TEXT.sending, baseId };
    paint();
    ui.progressHeading.focus();

    epoch += 1;  // a poll already on its way may predate the request
    const result = await call('POST', '/api/manager/shutdown', {});
    if (model.mode !== 'session') return;
    if (result.status === 401) {
      toJoin(TEXT.disconnected);
      return;
    }
    if (result.ok && result.data && result.data.request) {
      model.send = null;
      // A poll answered meanwhile may be older than this; the request is the newest fact.
      model.session = Object.assign({}, model.session, { request: result.data.request });
    } else if (result.status === 409) {
      model.send = { phase: 'refused', text: detailOf(result, '지금은 요청할 수 없습니다.'), baseId };
    } else if (result.status === 0) {
      model.send = { phase: 'unknown', text: TEXT.sendUnknown, baseId };
      model.link = 'down';
    } else {
      model.send = { phase: 'failed', text: detailOf(result, `요청을 보내지 못했습니다 (오류 ${result.status}).`), baseId };
    }
    paint();
    // The answer may come from a change not yet seen here (the allow flag): look now.
    schedulePoll(0);
  });

  // ---- Leave

  async function leave() {
    if (model.leaving) return;
    model.leaving = true;
    model.leaveError = '';
    paint();
    epoch += 1;
    const result = await call('POST', '/api/manager/leave', {});
    model.leaving = false;
    if (model.mode !== 'session') return;
    if (result.ok || result.status === 401) {
      try {
        localStorage.setItem(LEFT_KEY, String(Date.now()));
      } catch (_) {
        // Other windows then learn it from their next poll.
      }
      model.link = 'ok';
      toJoin(TEXT.left, 'note', true);
      return;
    }
    model.leaveError = detailOf(result, TEXT.leaveFailed);
    if (result.status === 0) model.link = 'down';
    paint();
    schedulePoll(POLL_MS);
  }

  ui.leaveButton.addEventListener('click', () => {
    if (model.leaving) return;
    if (leaveWithdraws(model)) {
      model.leaveAsk = true;
      paint();
      ui.leaveQuestion.focus();
      return;
    }
    leave();
  });

  ui.leaveGo.addEventListener('click', () => {
    model.leaveAsk = false;
    leave();
  });

  function stay() {
    if (!model.leaveAsk) return;
    model.leaveAsk = false;
    paint();
    ui.leaveButton.focus();
  }

  ui.leaveStay.addEventListener('click', stay);
  ui.leaveConfirm.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') stay();
  });


  // ---- How a streamer installs a client for this service

  // What each setting the service still lacks is for, in the operator's terms.
  const MISSING = {
    '--client-installer': ['VANTREL_CLIENT_INSTALLER', '스트리머가 받을 Windows 설치 파일의 경로'],
    '--public-url': ['VANTREL_PUBLIC_URL', '이 서비스의 https:// 주소'],
  };

  let installLoaded = false;

  // An address wraps after a slash or before a dot, where a reader expects it, not mid-word.
  function showAddress(node, url) {
    const parts = url.split(/(?<=\/)(?!\/)|(?=\.)/);
    node.replaceChildren(...parts.flatMap((part, i) => (i ? [document.createElement('wbr'), part] : [part])));
  }

  function missingItem(setting) {
    const item = document.createElement('li');
    const flag = document.createElement('code');
    flag.textContent = setting;
    item.append(flag);
    const known = MISSING[setting];
    if (known) {
      const variable = document.createElement('code');
      variable.textContent = known[0];
      item.append(' (환경 변수 ', variable, `): ${known[1]}`);
    }
    return item;
  }

  async function loadInstall() {
    const result = await call('GET', '/api/client-install');
    const data = result.ok && result.data !== null && typeof result.data === 'object' ? result.data : null;
    installLoaded = data !== null;
    const link = data !== null && typeof data.install_page === 'string' && data.install_page ? data.install_page : '';
    const command = data !== null && typeof data.command === 'string' && typeof data.public_url === 'string';
    if (link) {
      showAddress(ui.installLink, link);
      ui.installLink.href = link;
    }
    if (data !== null && !link) {
      const missing = Array.isArray(data.missing) ? data.missing.filter((m) => typeof m === 'string') : [];
      ui.installMissingList.replaceChildren(...missing.map(missingItem));
    }
    if (command) {
      setText(ui.installCommand, data.command);
      setText(ui.installUrl, data.public_url);
    }
    ui.installReady.hidden = !link;
    ui.installMissing.hidden = data === null || link !== '';
    ui.installFailed.hidden = data !== null;
    ui.installCli.hidden = !command;
    // Phones have the system's share sheet; a desktop browser without it copies only.
    ui.installShare.hidden = typeof navigator.share !== 'function';
  }

  ui.install.addEventListener('toggle', () => {
    if (ui.install.open && !installLoaded) loadInstall();
  });

  async function copyText(source, status, failed) {
    try {
      await navigator.clipboard.writeText(source.textContent);
      setText(status, '복사했습니다.');
    } catch (_) {
      // No clipboard here (plain HTTP away from this machine, or refused): select the text
      // so that the phone's own copy is one tap away.
      const range = document.createRange();
      range.selectNodeContents(source);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      setText(status, failed);
    }
  }

  ui.installCopy.addEventListener('click', () =>
    copyText(ui.installLink, ui.installCopied, '복사하지 못했습니다. 선택된 링크를 직접 복사하세요.'));
  ui.installCommandCopy.addEventListener('click', () =>
    copyText(ui.installCommand, ui.installCommandCopied, '복사하지 못했습니다. 선택된 줄을 직접 복사하세요.'));

  ui.installShare.addEventListener('click', async () => {
    const url = ui.installLink.textContent;
    try {
      await navigator.share({
        title: '스트리머 프로그램 설치',
        text: '방송 컴퓨터에서 이 링크를 열어 스트리머 프로그램을 설치하세요.',
        url,
      });
      setText(ui.installCopied, '');
    } catch (error) {
      // Closing the share sheet is a choice, not a fault.
      if (error && error.name === 'AbortError') return;
      setText(ui.installCopied, '공유하지 못했습니다. "링크 복사"로 보내 주세요.');
    }
  });

  // ---- Start: the cookie may already be there.

  ui.leaveQuestion.textContent = TEXT.leaveQuestion;
  ui.name.value = storedName();
  poll();
  loadInstall();
})();
