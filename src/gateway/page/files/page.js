// The gateway's page: the link, the queue, the outbox, the inbox and a send form, over the same
// HTTP API any client uses, with the operator's token. Every text from the store (numbers, SMS,
// errors) goes into the page as text (textContent), never as markup.
'use strict';

(() => {
  const TokenKey = 'vk37-smsd.token';
  const ListLength = 50;
  // How often the status and the outbox are read: a hidden tab asks less often.
  const StatusEveryMs = 2000;
  const HiddenStatusEveryMs = 30000;
  // The inbox is a long poll while the tab is seen; a hidden tab reads it now and then.
  const InboxWaitSeconds = 25;
  const HiddenInboxEveryMs = 30000;
  const MessageWaitSeconds = 30;
  // After a failed request, the next one waits 1, 2, 4 ... 30 s.
  const LongestBackoffMs = 30000;

  // Cut as the gateway cuts a text: at most 70 code units a part, a surrogate pair never split,
  // at most ten parts.
  const PartLength = 70;
  const PartCount = 10;

  // The window's own texts.
  const LampOn = '网络状态：已连接';
  const LampOff = '网络状态：未连接';
  const MessageTooLong = '短信内容超过700字，无法发送！';

  const StateNames = {
    queued: '排队中',
    sending: '发送中',
    sent: '已发送',
    failed: '失败',
    uncertain: '不确定',
    cancelled: '已取消',
    expired: '已过期',
  };
  const FinalStates = new Set(['sent', 'failed', 'uncertain', 'cancelled', 'expired']);
  const LinkNames = {up: '已连接', down: '未连接', connecting: '正在连接'};

  const $ = (id) => document.getElementById(id);

  // ---- The text's rules, as the gateway applies them ---------------------------------------

  // Line breaks as they go out: CR LF, whether typed as LF, CR or CR LF (two code units each).
  function withWindowLineBreaks(text) {
    return text.replace(/\r\n|\r|\n|\u2028|\u2029/g, '\r\n');
  }

  const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;
  const isLowSurrogate = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

  // How many parts the text needs once its line breaks are CR LF; null beyond ten.
  function partsOf(text) {
    let parts = 0;
    let start = 0;
    do {
      let length = Math.min(PartLength, text.length - start);
      const end = start + length;
      if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) &&
          isLowSurrogate(text.charCodeAt(end)))
        --length;
      if (parts === PartCount)
        return null;
      ++parts;
      start += length;
    } while (start < text.length);
    return parts;
  }

  const isPhoneNumber = (text) => /^\+?[0-9]{1,20}$/.test(text);

  // What the gateway would refuse of a submission, before it is sent: [field, text] or null.
  function refusalOf(to, text) {
    if (!isPhoneNumber(to))
      return ['to', '对方号码必须是1到20位数字，可以“+”开头。'];
    const outgoing = withWindowLineBreaks(text);
    if (outgoing.length === 0)
      return ['text', '短信内容不能为空。'];
    if (partsOf(outgoing) === null)
      return ['text', MessageTooLong];
    return null;
  }

  // ---- Small helpers -----------------------------------------------------------------------

  const pad = (n) => String(n).padStart(2, '0');

  // A time of the API (UTC) in the browser's local time, as the module writes its own.
  function localTime(iso) {
    if (!iso)
      return '—';
    const t = new Date(iso);
    if (Number.isNaN(t.getTime()))
      return iso;
    return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ` +
        `${pad(t.getHours())}:${pad(t.getMinutes())}:${pad(t.getSeconds())}`;
  }

  // The same without the year, where a table has little room (the full time is its title).
  function shortTime(iso) {
    const full = localTime(iso);
    return /^\d{4}-/.test(full) ? full.slice(5) : full;
  }

  function setText(element, text) {
    if (element.textContent !== text)
      element.textContent = text;
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className)
      e.className = className;
    if (text !== undefined)
      e.textContent = text;
    return e;
  }

  // A key for one submission (the same one again if its answer was lost), from the system's
  // random numbers; crypto.getRandomValues works on plain HTTP too.
  function newKey() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return 'page-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  const hidden = () => document.visibilityState === 'hidden';

  // ---- A session: the token and everything that runs with it --------------------------------

  // The token is refused: the session ends and the prompt says so.
  class TokenRefused extends Error {}
  // The session ended (forgotten, refused): whatever ran for it stops quietly.
  class SessionOver extends Error {}

  class Session {
    constructor(token) {
      this.token = token;
      this.live = true;
      this.controller = new AbortController();
      this.wakers = new Set();
    }

    end() {
      this.live = false;
      this.controller.abort();
      this.wake();
    }

    // Sleeps `ms`, or until the tab is shown again or the session ends.
    sleep(ms) {
      return new Promise((resolve) => {
        const done = () => {
          clearTimeout(timer);
          this.wakers.delete(done);
          resolve();
        };
        const timer = setTimeout(done, ms);
        this.wakers.add(done);
      });
    }

    wake() {
      for (const waker of Array.from(this.wakers))
        waker();
    }

    // One call of the API with the token: {status, body}. A 401 ends the session.
    async call(method, path, {body, headers = {}} = {}) {
      if (!this.live)
        throw new SessionOver();
      const init = {
        method,
        headers: {Authorization: 'Bearer ' + this.token, Accept: 'application/json', ...headers},
        signal: this.controller.signal,
        cache: 'no-store',
        credentials: 'omit',
        referrerPolicy: 'no-referrer',
      };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      let response;
      try {
        response = await fetch(path, init);
      } catch (error) {
        if (!this.live)
          throw new SessionOver();
        throw error;
      }
      let data = null;
      try {
        data = await response.json();
      } catch (error) {
        if (!this.live)
          throw new SessionOver();
      }
      if (!this.live)
        throw new SessionOver();
      if (response.status === 401) {
        tokenRefused(this);
        throw new TokenRefused();
      }
      return {status: response.status, body: data};
    }
  }

  let session = null;

  // ---- The token ---------------------------------------------------------------------------

  // What a bearer token may hold (RFC 6750's token68); anything else is no token of ours.
  const isToken = (text) => /^[A-Za-z0-9\-._~+/]+=*$/.test(text);

  function showLogin(error) {
    $('board').hidden = true;
    $('forget').hidden = true;
    $('login').hidden = false;
    setText($('token-error'), error || '');
    setLink('down', null, '请输入访问令牌。');
    const input = $('token');
    input.value = '';
    input.setAttribute('aria-invalid', error ? 'true' : 'false');
    input.focus();
  }

  function endSession() {
    if (session)
      session.end();
    session = null;
    clearBoard();
  }

  function tokenRefused(refused) {
    if (session !== refused)
      return;
    sessionStorage.removeItem(TokenKey);
    endSession();
    showLogin('令牌不正确，请重新输入。');
  }

  function forget() {
    sessionStorage.removeItem(TokenKey);
    endSession();
    showLogin('');
  }

  // A token typed at the prompt, or kept in the tab: checked by reading the status.
  async function begin(token) {
    endSession();
    const s = new Session(token);
    session = s;
    let first;
    try {
      first = await s.call('GET', '/v1/status');
    } catch (error) {
      if (error instanceof TokenRefused || error instanceof SessionOver)
        return;
      // The gateway cannot be reached: the token stays, and the board keeps trying.
      first = null;
    }
    if (first && first.status === 403) {
      sessionStorage.removeItem(TokenKey);
      endSession();
      showLogin('这个令牌没有读取（read）权限，无法显示网关的状态。');
      return;
    }
    sessionStorage.setItem(TokenKey, token);
    $('login').hidden = true;
    $('board').hidden = false;
    $('forget').hidden = false;
    if (first && first.status === 200)
      showStatus(first.body);
    statusLoop(s, Boolean(first));
    inboxLoop(s);
  }

  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const token = $('token').value.trim();
    if (!isToken(token)) {
      showLogin(token ? '令牌不正确，请重新输入。' : '请输入访问令牌。');
      return;
    }
    setText($('token-error'), '');
    begin(token);
  });

  $('forget').addEventListener('click', forget);

  // ---- The link and the queue --------------------------------------------------------------

  function setLink(link, status, text) {
    const lamp = $('lamp');
    const up = link === 'up';
    const picture = up ? '/lamp_on.svg' : '/lamp_off.svg';
    if (lamp.getAttribute('src') !== picture)
      lamp.setAttribute('src', picture);
    const alt = up ? LampOn : link === 'connecting' ? '网络状态：正在连接' : LampOff;
    if (lamp.alt !== alt)
      lamp.alt = alt;
    lamp.dataset.link = link;
    setText($('link-text'), text);
  }

  function showStatus(status) {
    const link = LinkNames[status.link] ? status.link : 'down';
    setLink(link, status, `模块${LinkNames[link]}：${status.module || '—'}`);
    setText($('module'), status.module || '—');
    setText($('store'), status.store === 'up' ? '正常' : '无法写入');
    setText($('oldest'), status.oldest_queued ? localTime(status.oldest_queued) : '无');
    setText($('last-error'), status.last_error || '无');
    for (const item of $('queue').children) {
      const count = status.queue ? status.queue[item.dataset.state] : undefined;
      setText(item.querySelector('output'), String(count ?? 0));
    }
    setText($('gateway-error'), '');
    setText($('about'), `vk37-smsd ${status.version || ''}，启动于 ${localTime(status.since)}`);
  }

  // The wait after a failure before the next try: 1, 2, 4 … 30 s, and 1 s again after a success.
  class Backoff {
    constructor() {
      this.reset();
    }
    reset() {
      this.ms = 1000;
    }
    async wait(s) {
      await s.sleep(this.ms);
      this.ms = Math.min(this.ms * 2, LongestBackoffMs);
    }
  }

  function gatewayUnreachable() {
    setLink('down', null, '无法连接网关');
    setText($('gateway-error'), '网关没有回应，正在重试…');
  }

  async function statusLoop(s, readOnce) {
    const backoff = new Backoff();
    let skipStatus = readOnce; // begin() has just read it
    while (s.live) {
      let ok = true;
      try {
        if (!skipStatus) {
          const answer = await s.call('GET', '/v1/status');
          if (answer.status === 200)
            showStatus(answer.body);
          else
            ok = false;
        }
        skipStatus = false;
        await refreshOutbox(s);
      } catch (error) {
        if (error instanceof TokenRefused || error instanceof SessionOver)
          return;
        ok = false;
      }
      if (!s.live)
        return;
      if (ok) {
        backoff.reset();
        await s.sleep(hidden() ? HiddenStatusEveryMs : StatusEveryMs);
      } else {
        gatewayUnreachable();
        await backoff.wait(s);
      }
    }
  }

  document.addEventListener('visibilitychange', () => {
    if (!hidden() && session)
      session.wake(); // shown again: read now, not at the end of the hidden tab's wait
  });

  // ---- The outbox --------------------------------------------------------------------------

  const outboxRows = new Map(); // id -> the row showing it

  function clearBoard() {
    outboxRows.clear();
    $('outbox-rows').replaceChildren();
    $('outbox-empty').hidden = false;
    inboxEntries.clear();
    $('inbox-list').replaceChildren();
    $('inbox-empty').hidden = false;
    lastInboxId = null;
    watched = null;
    for (const id of ['send-error', 'send-result', 'gateway-error', 'about'])
      setText($(id), '');
  }

  function newOutboxRow(m) {
    const row = element('tr');
    row.dataset.id = String(m.id);
    const cells = {};
    for (const [name, className] of [['id', 'number'], ['to', 'number'], ['text', 'sms'],
      ['state', 'state'], ['parts', 'parts'], ['attempts', 'attempts'], ['error', 'error'],
      ['times', 'times'], ['actions', 'actions']]) {
      cells[name] = element('td', className);
      row.append(cells[name]);
    }
    cells.created = element('span', 'time');
    cells.updated = element('span', 'time');
    cells.times.append('提交 ', cells.created, element('br'), '更新 ', cells.updated);
    cells.state.append(element('span', 'state'));
    cells.state.dataset.state = '';

    const retry = element('button', 'retry', '重试');
    retry.type = 'button';
    retry.setAttribute('aria-label', `重试第${m.id}号短信`);
    retry.addEventListener('click', () => retryMessage(Number(row.dataset.id)));
    const cancel = element('button', 'cancel', '取消');
    cancel.type = 'button';
    cancel.setAttribute('aria-label', `取消第${m.id}号短信`);
    cancel.addEventListener('click', () => cancelMessage(Number(row.dataset.id)));
    cells.actions.append(retry, cancel);
    row.cells_ = cells;
    return row;
  }

  function showMessage(row, m) {
    const c = row.cells_;
    row.message = m;
    setText(c.id, String(m.id));
    setText(c.to, m.to);
    setText(c.text, m.text);
    if (c.state.dataset.state !== m.state)
      c.state.dataset.state = m.state;
    row.dataset.state = m.state;
    const state = c.state.firstChild;
    setText(state, StateNames[m.state] || m.state);
    state.title = m.state;
    setText(c.parts, `${m.parts_acknowledged}/${m.parts}`);
    setText(c.attempts, String(m.attempts));
    setText(c.error, m.error || '');
    setText(c.created, shortTime(m.created));
    c.created.title = localTime(m.created);
    setText(c.updated, shortTime(m.updated));
    c.updated.title = localTime(m.updated);
    const retry = c.actions.querySelector('.retry');
    const cancel = c.actions.querySelector('.cancel');
    retry.hidden = !(m.state === 'uncertain' || m.state === 'failed');
    cancel.hidden = m.state !== 'queued';
  }

  // One message as it is now, wherever it is in the list.
  function updateMessage(m) {
    let row = outboxRows.get(m.id);
    if (!row) {
      row = newOutboxRow(m);
      outboxRows.set(m.id, row);
      placeRows();
    }
    showMessage(row, m);
  }

  // The rows newest first, the oldest beyond the list's length dropped. Rows already in place
  // stay where they are, so a control that has the focus keeps it.
  function placeRows() {
    const ids = Array.from(outboxRows.keys()).sort((a, b) => b - a);
    for (const id of ids.slice(ListLength)) {
      outboxRows.get(id).remove();
      outboxRows.delete(id);
    }
    const body = $('outbox-rows');
    let next = body.firstChild;
    for (const id of ids.slice(0, ListLength)) {
      const row = outboxRows.get(id);
      if (row === next) {
        next = next.nextSibling;
      } else {
        body.insertBefore(row, next);
      }
    }
    $('outbox-empty').hidden = outboxRows.size > 0;
  }

  async function refreshOutbox(s) {
    const answer = await s.call('GET', `/v1/messages?order=desc&limit=${ListLength}`);
    if (answer.status !== 200)
      throw new Error('the outbox could not be read');
    const seen = new Set();
    for (const m of answer.body.messages) {
      seen.add(m.id);
      let row = outboxRows.get(m.id);
      if (!row) {
        row = newOutboxRow(m);
        outboxRows.set(m.id, row);
      }
      showMessage(row, m);
    }
    // Rows no longer among the latest (pushed out, or deleted by --keep) go; a row newer than
    // the list (submitted while it was read) stays.
    const newestListed = answer.body.messages.length ? answer.body.messages[0].id : Infinity;
    for (const [id, row] of outboxRows) {
      if (!seen.has(id) && id <= newestListed) {
        row.remove();
        outboxRows.delete(id);
      }
    }
    placeRows();
  }

  // The message last sent or retried from this page, followed until it is final with the
  // message's own long poll (the outbox's refresh shows every other change).
  let watched = null;

  async function watch(s, id) {
    watched = id;
    const backoff = new Backoff();
    while (s.live && watched === id) {
      try {
        const answer = await s.call('GET', `/v1/messages/${id}?wait=${MessageWaitSeconds}`);
        if (answer.status !== 200)
          return;
        if (watched === id || outboxRows.has(id))
          updateMessage(answer.body);
        if (FinalStates.has(answer.body.state))
          return;
        backoff.reset();
      } catch (error) {
        if (error instanceof TokenRefused || error instanceof SessionOver)
          return;
        await backoff.wait(s);
      }
    }
  }

  // ---- Retry and cancel, each asked once ----------------------------------------------------

  let confirming = null; // the answer's resolver while the dialog is open

  function ask(question, note, yes) {
    const dialog = $('confirm');
    setText($('confirm-text'), question);
    setText($('confirm-note'), note);
    setText($('confirm-yes'), yes);
    return new Promise((resolve) => {
      confirming = resolve;
      dialog.showModal();
      $('confirm-no').focus();
    });
  }

  function answered(yes) {
    const dialog = $('confirm');
    const resolve = confirming;
    confirming = null;
    if (dialog.open)
      dialog.close();
    if (resolve)
      resolve(yes);
  }

  $('confirm-yes').addEventListener('click', () => answered(true));
  $('confirm-no').addEventListener('click', () => answered(false));
  $('confirm').addEventListener('close', () => answered(false)); // Escape closes it too

  async function act(id, method, path, verb) {
    const s = session;
    if (!s)
      return;
    const row = outboxRows.get(id);
    const pressed = row ? row.querySelector(verb === '重试' ? '.retry' : '.cancel') : null;
    const hadFocus = pressed !== null && document.activeElement === pressed;
    try {
      const answer = await s.call(method, path);
      if (answer.status === 200) {
        updateMessage(answer.body);
        setText($('gateway-error'), '');
        if (method === 'POST')
          watch(s, id);
      } else if (answer.status === 409) {
        setText($('gateway-error'), `第${id}号短信的状态已经变了，无法${verb}。`);
        refreshOutbox(s).catch(() => {});
      } else if (answer.status === 403) {
        setText($('gateway-error'), `这个令牌没有${verb}短信的权限。`);
      } else {
        setText($('gateway-error'), `${verb}失败：${(answer.body && answer.body.error) || answer.status}`);
      }
    } catch (error) {
      if (!(error instanceof TokenRefused || error instanceof SessionOver))
        setText($('gateway-error'), `${verb}失败：网关没有回应。`);
    }
    // The button pressed may be gone (a retried message has none): the focus goes to the
    // message's row, not to the top of the page.
    if (hadFocus && (pressed.hidden || !pressed.isConnected)) {
      const other = row.isConnected ? row.querySelector('button:not([hidden])') : null;
      (other || $('outbox-title')).focus();
    }
  }

  async function retryMessage(id) {
    const row = outboxRows.get(id);
    const uncertain = row && row.message && row.message.state === 'uncertain';
    const yes = await ask(`重新发送第${id}号短信吗？`,
        uncertain ? '模块没有回应这条短信，它可能已经发出；重新发送后对方可能收到两次。'
                  : '将从第一条未确认的分条开始重新发送。', '重新发送');
    if (yes)
      act(id, 'POST', `/v1/messages/${id}/retry`, '重试');
  }

  async function cancelMessage(id) {
    const yes = await ask(`取消第${id}号短信吗？`, '取消后这条短信不会再发送。', '取消发送');
    if (yes)
      act(id, 'DELETE', `/v1/messages/${id}`, '取消');
  }

  // ---- The inbox ---------------------------------------------------------------------------

  const inboxEntries = new Map();
  let lastInboxId = null;

  function inboxItem(entry) {
    const item = element('li');
    item.dataset.id = String(entry.id);
    item.dataset.kind = entry.kind;
    const head = element('p', 'head');
    if (entry.kind === 'sms') {
      head.append(element('span', 'from', entry.from));
      head.append(element('span', 'when', `模块时间 ${entry.time || '—'}`));
    } else {
      head.append(element('span', 'from',
          entry.kind === 'undecodable' ? '无法解码的帧' : '无法识别的帧'));
    }
    const received = element('span', 'when', `收到 ${localTime(entry.received)}`);
    received.title = entry.received || '';
    head.append(received);
    item.append(head);
    if (entry.kind === 'sms')
      item.append(element('p', 'sms', entry.text));
    else
      item.append(element('p', 'sms raw', entry.raw || ''));
    return item;
  }

  function addInbox(entries) {
    const list = $('inbox-list');
    for (const entry of entries) {
      if (inboxEntries.has(entry.id))
        continue;
      const item = inboxItem(entry);
      inboxEntries.set(entry.id, item);
      // Newest first: before the first entry older than it.
      let before = list.firstChild;
      while (before && Number(before.dataset.id) > entry.id)
        before = before.nextSibling;
      list.insertBefore(item, before);
      if (lastInboxId === null || entry.id > lastInboxId)
        lastInboxId = entry.id;
    }
    while (list.children.length > ListLength) {
      const oldest = list.lastChild;
      inboxEntries.delete(Number(oldest.dataset.id));
      oldest.remove();
    }
    $('inbox-empty').hidden = list.children.length > 0;
  }

  async function inboxLoop(s) {
    const backoff = new Backoff();
    while (s.live) {
      try {
        if (lastInboxId === null) {
          // The latest entries first, then every entry after them as it is stored.
          const answer = await s.call('GET', `/v1/inbox?order=desc&limit=${ListLength}`);
          if (answer.status !== 200)
            throw new Error('the inbox could not be read');
          addInbox(answer.body.messages.slice().reverse());
          if (lastInboxId === null)
            lastInboxId = 0;
        } else {
          const wait = hidden() ? 0 : InboxWaitSeconds;
          const answer = await s.call(
              'GET', `/v1/inbox?after=${lastInboxId}&limit=${ListLength}&wait=${wait}`);
          if (answer.status !== 200)
            throw new Error('the inbox could not be read');
          addInbox(answer.body.messages);
          if (hidden() && answer.body.messages.length === 0)
            await s.sleep(HiddenInboxEveryMs);
        }
        backoff.reset();
      } catch (error) {
        if (error instanceof TokenRefused || error instanceof SessionOver)
          return;
        await backoff.wait(s);
      }
    }
  }

  // ---- The send form -----------------------------------------------------------------------

  let submission = null; // {key, to, text, priority}: kept until answered, for a resend

  function showCounter() {
    const outgoing = withWindowLineBreaks($('text').value);
    setText($('count'), String(outgoing.length));
    const parts = partsOf(outgoing);
    setText($('parts'), parts === null ? '超过10条' : `共${parts}条`);
    $('parts').classList.toggle('error', parts === null);
  }

  $('text').addEventListener('input', showCounter);

  function markField(field) {
    for (const id of ['to', 'text'])
      $(id).setAttribute('aria-invalid', id === field ? 'true' : 'false');
  }

  $('send-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const s = session;
    if (!s)
      return;
    const to = $('to').value.trim();
    const text = $('text').value;
    const priority = $('priority').value;
    setText($('send-result'), '');
    const refusal = refusalOf(to, text);
    if (refusal) {
      markField(refusal[0]);
      setText($('send-error'), refusal[1]);
      $(refusal[0]).focus();
      return;
    }
    markField(null);
    setText($('send-error'), '');
    if (!submission || submission.to !== to || submission.text !== text ||
        submission.priority !== priority)
      submission = {key: newKey(), to, text, priority};

    const button = $('send-button');
    button.disabled = true;
    try {
      const answer = await s.call('POST', '/v1/messages', {
        body: {to, text, priority},
        headers: {'Idempotency-Key': submission.key},
      });
      if (answer.status === 201 || answer.status === 200) {
        submission = null;
        updateMessage(answer.body);
        setText($('send-result'), `已提交，第${answer.body.id}号短信，共${answer.body.parts}条。`);
        $('text').value = '';
        showCounter();
        watch(s, answer.body.id);
      } else {
        const field = answer.body && answer.body.field;
        if (field === 'to' || field === 'text')
          markField(field);
        let why = (answer.body && answer.body.error) || String(answer.status);
        if (answer.status === 429)
          why = '队列已满，请稍后再发。';
        else if (answer.status === 503)
          why = '网关现在无法保存短信，请稍后再发。';
        else if (answer.status === 403)
          why = '这个令牌没有发送（send）权限。';
        setText($('send-error'), `没有发送：${why}`);
      }
    } catch (error) {
      if (!(error instanceof TokenRefused || error instanceof SessionOver))
        setText($('send-error'), '网关没有回应；再按“发送”不会重复发送同一条短信。');
    } finally {
      button.disabled = false;
    }
  });

  // ---- Start -------------------------------------------------------------------------------

  showCounter();
  const kept = sessionStorage.getItem(TokenKey);
  if (kept && isToken(kept))
    begin(kept);
  else
    showLogin('');
})();
