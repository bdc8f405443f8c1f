'use strict';

// The manager's page: join with the streamer's code, watch the session, ask for the
// shutdown. The token lives in an HttpOnly cookie; this script never sees it.
(() => {
  const POLL_MS = 2000;
  const FETCH_TIMEOUT_MS = 8000;
  const NAME_KEY = 'vantrel.managerName';
  const NAME_MAX = 40;

  const TEXT = {
    disconnected: '연결이 끊겼습니다 (스트리머가 새 코드를 발급했을 수 있습니다). 코드를 다시 입력하세요.',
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
    sendUnknown: '요청이 전달됐는지 확인하지 못했습니다. 연결을 확인하는 중이며, 전달되지 않았다면 다시 요청하세요.',
    reasonSending: '요청을 보내는 중입니다.',
    reasonAllowOff: '스트리머가 종료 허용을 꺼 두어 지금은 요청할 수 없습니다.',
    reasonPending: '보낸 요청이 아직 처리되는 중입니다.',
    reasonScheduled: '종료가 이미 예약되어 있습니다.',
    leaveFailed: '나가지 못했습니다. 연결을 확인하고 다시 시도하세요.',
    left: '세션에서 나갔습니다.',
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
    factOnline: $('fact-online'),
    onlineText: $('online-text'),
    factAllow: $('fact-allow'),
    allowText: $('allow-text'),
    delayText: $('delay-text'),
    managerName: $('manager-name'),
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

  // loading: the first look for an existing cookie; join: the form; session: joined.
  let mode = 'loading';
  let session = null;        // the newest session view
  let clockOffset = 0;       // server clock minus this device's clock, in ms
  let epoch = 0;             // bumped by every change this page makes; older poll answers are dropped
  let pollTimer = 0;
  let polling = false;
  let probing = false;       // join view shown after a failed first look: keep looking
  let joining = false;
  let leaving = false;
  let sending = false;
  let confirmOpen = false;
  let outcome = null;        // {kind: 'refused'|'unknown'|'failed', text, baseId}: the last send's answer
  let retryUntil = 0;        // joining is blocked until then (device clock, ms)
  let retryTimer = 0;
  let countdownTimer = 0;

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

  // ---- Views and focus

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // Focus follows the user's own step (join, leave); otherwise only when the focused
  // element is about to vanish with its view.
  function showView(name, moveFocus) {
    const active = document.activeElement;
    const inOldView = Object.entries(ui.views).some(
      ([key, view]) => key !== name && !view.hidden && active && view.contains(active));
    for (const [key, view] of Object.entries(ui.views)) view.hidden = key !== name;
    if (moveFocus || inOldView) ui.headings[name].focus();
  }

  function setConnectionTrouble(trouble) {
    ui.connection.hidden = !trouble;
  }

  function showJoinMessage(text, kind) {
    if (!text) {
      ui.joinAlert.hidden = true;
      ui.joinAlert.textContent = '';
      return;
    }
    ui.joinAlert.className = kind === 'note' ? 'alert note' : 'alert';
    ui.joinAlert.textContent = text;
    ui.joinAlert.hidden = false;
  }

  function toJoin(message, kind, moveFocus) {
    epoch += 1;
    mode = 'join';
    session = null;
    sending = false;
    confirmOpen = false;
    outcome = null;
    stopCountdown();
    if (!ui.name.value) ui.name.value = storedName();
    ui.code.value = '';
    ui.leaveAlert.hidden = true;
    showJoinMessage(message, kind);
    showView('join', moveFocus);
    schedulePoll(POLL_MS);
  }

  function toSession(view, moveFocus) {
    epoch += 1;
    mode = 'session';
    probing = false;
    showJoinMessage('');
    render(view);
    showView('session', moveFocus);
    schedulePoll(POLL_MS);
  }

  // ---- Polling

  function wantsPolling() {
    return mode === 'session' || mode === 'loading' || probing;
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

  function handleSession(result) {
    if (result.ok && isView(result.data)) {
      setConnectionTrouble(false);
      learnClock(result.data, result);
      if (mode === 'session') render(result.data);
      else toSession(result.data);
      return;
    }
    if (result.status === 401) {
      setConnectionTrouble(false);
      probing = false;
      if (mode === 'session') toJoin(TEXT.disconnected);
      else if (mode === 'loading') toJoin('');
      return;
    }
    // Unreachable or failing for now: keep what is on screen and keep trying.
    setConnectionTrouble(true);
    if (mode === 'loading') {
      probing = true;
      toJoin('');
    }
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

  // ---- Session view

  function render(view) {
    session = view;
    const name = typeof view.streamer_name === 'string' ? view.streamer_name.trim() : '';
    setText(ui.streamerName, name || TEXT.unnamed);
    ui.streamerName.classList.toggle('unnamed', !name);

    ui.factOnline.className = view.client_online ? 'fact good' : 'fact bad';
    setText(ui.onlineText, view.client_online ? TEXT.online : TEXT.offline);
    ui.factAllow.className = view.allow_shutdown ? 'fact good' : 'fact bad';
    setText(ui.allowText, view.allow_shutdown ? TEXT.allowOn : TEXT.allowOff);
    setText(ui.delayText, `종료 지연: ${delayOf(view)}초`);
    setText(ui.managerName, typeof view.manager_name === 'string' ? view.manager_name : '');

    const request = view.request || null;
    if (outcome && request && request.id !== outcome.baseId) outcome = null;
    renderProgress();
    renderControls();
  }

  function delayOf(view) {
    return Number.isFinite(view.shutdown_delay_sec) ? view.shutdown_delay_sec : 0;
  }

  // "오후 3:04:05" kept on one line.
  function formatClock(ms) {
    return new Date(ms).toLocaleTimeString('ko-KR', { hour: 'numeric', minute: '2-digit', second: '2-digit' })
      .replace(/ /g, '\u00a0');
  }

  function requestPending(request) {
    return request !== null && (request.state === 'sent' || request.state === 'delivered');
  }

  function shutdownAhead(request) {
    return request !== null && request.state === 'executed' &&
      typeof request.shutdown_at === 'number' && request.shutdown_at > serverNow();
  }

  function blockReason() {
    if (!session) return TEXT.reasonSending;
    const request = session.request || null;
    if (sending) return TEXT.reasonSending;
    if (!session.allow_shutdown) return TEXT.reasonAllowOff;
    if (requestPending(request)) return TEXT.reasonPending;
    if (shutdownAhead(request)) return TEXT.reasonScheduled;
    return '';
  }

  function renderControls() {
    if (!session) return;
    const reason = blockReason();
    if (reason && confirmOpen) {
      const hadFocus = ui.confirm.contains(document.activeElement);
      confirmOpen = false;
      showControls(reason);
      if (hadFocus) ui.requestReason.focus();
      return;
    }
    showControls(reason);
  }

  function showControls(reason) {
    ui.requestArea.hidden = confirmOpen;
    ui.confirm.hidden = !confirmOpen;
    ui.requestButton.disabled = reason !== '';
    setText(ui.requestReason, reason);
    ui.requestReason.hidden = reason === '';
    const delay = delayOf(session);
    let question = delay > 0
      ? `정말 종료를 요청할까요? 방송 컴퓨터가 ${delay}초 후 강제로 꺼집니다.`
      : '정말 종료를 요청할까요? 방송 컴퓨터가 바로 강제로 꺼집니다.';
    if (!session.client_online) question += ' 방송 프로그램이 연결되어 있지 않아 요청이 전달되지 않을 수 있습니다.';
    setText(ui.confirmText, question);
  }

  // The live region holds the state sentences only; the countdown ticks outside it so
  // that a screen reader is not made to read every second.
  function renderProgress() {
    const request = session ? session.request || null : null;
    let state = 'none';
    let text = TEXT.noRequest;
    let detail = '';
    if (sending) {
      state = 'sending';
      text = TEXT.sending;
    } else if (outcome) {
      state = outcome.kind;
      text = outcome.text;
    } else if (request) {
      const serverDetail = typeof request.detail === 'string' ? request.detail.trim() : '';
      state = request.state;
      switch (request.state) {
        case 'sent':
          text = TEXT.sent;
          break;
        case 'delivered':
          text = serverDetail || TEXT.delivered;
          break;
        case 'executed':
          text = typeof request.executed_at === 'number'
            ? `종료가 실행되었습니다 (${formatClock(request.executed_at)}).`
            : '종료가 실행되었습니다.';
          break;
        case 'expired':
          // The server says which: never delivered, or delivered but never confirmed.
          text = serverDetail || TEXT.expired;
          break;
        case 'cancelled':
          text = serverDetail || TEXT.cancelled;
          break;
        default:
          state = 'other';
          text = serverDetail || TEXT.noRequest;
      }
      // The server's sentence adds to the outcomes; while waiting it only says the same again.
      if (serverDetail && serverDetail !== text && request.state !== 'sent') detail = serverDetail;
    }
    ui.progress.className = `progress state-${state}`;
    ui.progressCard.className = `card progress-card state-${state}`;
    setText(ui.progressText, text);
    setText(ui.progressDetail, detail);
    ui.progressDetail.hidden = detail === '';

    if (!sending && !outcome && request && request.state === 'executed' && typeof request.shutdown_at === 'number') {
      startCountdown();
    } else {
      stopCountdown();
    }
  }

  function startCountdown() {
    tick();
    if (!countdownTimer) countdownTimer = setInterval(tick, 250);
  }

  function stopCountdown() {
    clearInterval(countdownTimer);
    countdownTimer = 0;
    ui.countdown.hidden = true;
    ui.countdown.textContent = '';
  }

  function tick() {
    const request = session && session.request;
    if (!request || typeof request.shutdown_at !== 'number') {
      stopCountdown();
      return;
    }
    const left = Math.ceil((request.shutdown_at - serverNow()) / 1000);
    if (left > 0) {
      setText(ui.countdown, `${left}초 후 종료`);
    } else {
      setText(ui.countdown, `종료 시각이 지났습니다 (${formatClock(request.shutdown_at)}).`);
      clearInterval(countdownTimer);
      countdownTimer = 0;
      renderControls();
    }
    ui.countdown.hidden = false;
  }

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

  function formatWait(seconds) {
    if (!Number.isFinite(seconds) || seconds <= 0) return '잠시';
    if (seconds < 60) return `${seconds}초`;
    const minutes = Math.floor(seconds / 60);
    const rest = seconds % 60;
    return rest ? `${minutes}분 ${rest}초` : `${minutes}분`;
  }

  function joinError(text, field) {
    showJoinMessage(text);
    ui.code.removeAttribute('aria-invalid');
    ui.name.removeAttribute('aria-invalid');
    if (field) {
      field.setAttribute('aria-invalid', 'true');
      field.focus();
    }
  }

  function setJoinBusy(busy) {
    joining = busy;
    ui.joinButton.textContent = busy ? '참가하는 중…' : '참가';
    ui.joinButton.disabled = busy || Date.now() < retryUntil;
  }

  function blockJoinFor(seconds) {
    retryUntil = Date.now() + seconds * 1000;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(() => {
      retryUntil = 0;
      if (!joining) ui.joinButton.disabled = false;
    }, seconds * 1000);
  }

  ui.joinForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (joining || Date.now() < retryUntil) return;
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

    showJoinMessage('');
    setJoinBusy(true);
    const started = ++epoch;
    const result = await call('POST', '/api/manager/join', { manager_code: code, manager_name: name, use_cookie: true });
    setJoinBusy(false);
    if (started !== epoch) return;

    if (result.ok && result.data && isView(result.data.session)) {
      storeName(name);
      setConnectionTrouble(false);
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
      case 422:
        joinError(detailOf(result, '이름을 확인하세요 (1~40자).'), ui.name);
        break;
      case 429: {
        const seconds = parseInt(result.headers.get('Retry-After') || '', 10);
        const wait = formatWait(seconds);
        // The wait is said once, in the page's words, when the header gives it.
        joinError(Number.isFinite(seconds) && seconds > 0
          ? `시도가 너무 많습니다. ${wait} 후에 다시 시도하세요.`
          : detailOf(result, '시도가 너무 많습니다. 잠시 후 다시 시도하세요.'));
        if (Number.isFinite(seconds) && seconds > 0) {
          blockJoinFor(seconds);
          ui.joinButton.disabled = true;
        }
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
    if (!session || blockReason()) return;
    confirmOpen = true;
    outcome = null;
    renderProgress();
    renderControls();
    if (confirmOpen) ui.confirmText.focus();
  });

  function closeConfirm() {
    if (!confirmOpen) return;
    confirmOpen = false;
    renderControls();
    if (!ui.requestButton.disabled) ui.requestButton.focus();
  }

  ui.confirmCancel.addEventListener('click', closeConfirm);
  ui.confirm.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeConfirm();
  });

  ui.confirmSend.addEventListener('click', async () => {
    if (!confirmOpen || sending || !session) return;
    confirmOpen = false;
    sending = true;
    outcome = null;
    const baseId = session.request ? session.request.id : null;
    renderProgress();
    renderControls();
    ui.progressHeading.focus();

    const started = ++epoch;
    const result = await call('POST', '/api/manager/shutdown', {});
    sending = false;
    if (started !== epoch) {
      // Left or disconnected meanwhile; a poll brings the rest.
      if (mode === 'session' && session) render(session);
      return;
    }
    if (result.status === 401) {
      toJoin(TEXT.disconnected);
      return;
    }
    if (result.ok && result.data && result.data.request) {
      session = Object.assign({}, session, { request: result.data.request });
      render(session);
      return;
    }
    if (result.status === 409) {
      outcome = { kind: 'refused', text: detailOf(result, '지금은 요청할 수 없습니다.'), baseId };
    } else if (result.status === 0) {
      outcome = { kind: 'unknown', text: TEXT.sendUnknown, baseId };
      setConnectionTrouble(true);
    } else {
      outcome = { kind: 'failed', text: detailOf(result, `요청을 보내지 못했습니다 (오류 ${result.status}).`), baseId };
    }
    render(session);
    // The refusal may come from a change not yet seen here (the allow flag): look now.
    schedulePoll(0);
  });

  // ---- Leave

  ui.leaveButton.addEventListener('click', async () => {
    if (leaving) return;
    leaving = true;
    ui.leaveButton.disabled = true;
    ui.leaveAlert.hidden = true;
    const started = ++epoch;
    const result = await call('POST', '/api/manager/leave', {});
    leaving = false;
    ui.leaveButton.disabled = false;
    if (started !== epoch) return;
    if (result.ok || result.status === 401) {
      setConnectionTrouble(false);
      toJoin(TEXT.left, 'note', true);
      return;
    }
    ui.leaveAlert.textContent = detailOf(result, TEXT.leaveFailed);
    ui.leaveAlert.hidden = false;
    if (result.status === 0) setConnectionTrouble(true);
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

  ui.name.value = storedName();
  poll();
  loadInstall();
})();
