// The gateway's page: the link, the queue, the outbox, the inbox and a send form, over the same
// HTTP API any client uses, with the operator's token. Every text from the store (numbers, SMS,
// errors) goes into the page as text (textContent), never as markup, each in an element of its
// own direction (bdi, or unicode-bidi: isolate in the style).
'use strict';

(() => {
  const TokenKey = 'vk37-smsd.token';
  const ChannelName = 'vk37-smsd.page';
  const ListLength = 50;
  // A filter by number or by text looks among this many of the latest messages.
  const SearchLength = 1000;
  // How often the status and the outbox are asked whether they changed (a conditional request,
  // answered 304 in a few bytes when nothing did); a hidden tab asks less often.
  const StatusEveryMs = 5000;
  const HiddenStatusEveryMs = 30000;
  const WebhooksEveryMs = 30000; // what failing webhooks an admin is shown
  // The inbox is a long poll while the tab is seen; a hidden tab reads it now and then.
  const InboxWaitSeconds = 25;
  const HiddenInboxEveryMs = 30000;
  const MessageWaitSeconds = 30;
  // After a failed request, the next one waits 1, 2, 4 ... 30 s.
  const LongestBackoffMs = 30000;
  // A long text or raw frame in a list: its first lines, the rest behind 展开.
  const ShortUnits = 200;
  const ShortLines = 3;
  const ShortRaw = 96;

  // Cut as the gateway cuts a text: at most 70 code units a part, a surrogate pair never split,
  // at most ten parts.
  const PartLength = 70;
  const PartCount = 10;
  const LongestText = PartLength * PartCount;

  // The window's own texts.
  const LampOn = '网络状态：已连接';
  const LampOff = '网络状态：未连接';
  const MessageTooLong = '短信内容超过700字，无法发送！';
  // Within 700 code units, but more than ten parts (a surrogate pair moved a cut): as the API
  // says it.
  const TooManyParts = '短信内容需要超过10条才能发出（每条最多70个字符，换行算2个），无法发送。';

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
  const ScopeNames = {send: '发送', read: '读取', admin: '管理', metrics: '指标'};
  const PriorityNames = {normal: '普通', high: '优先'};

  // The page's words for the API's error codes; any other error is shown as the API wrote it.
  const ErrorTexts = {
    no_answer: '模块没有回应',
    link_lost: '发送途中与模块的连接断开',
    answer_garbled: '模块的回应无法识别',
    split_mismatch: '短信的分条与保存时不符',
    gateway_stopped: '发送途中网关停止了',
    lease_lapsed: '发送它的网关失去了联系',
  };
  // The same for the status's last error, which is the link's or the store's.
  const LastErrorTexts = {
    link_lost: '与模块的连接断开',
    store_failed: '存储出错',
  };

  const $ = (id) => document.getElementById(id);

  // ---- The text's rules, as the gateway applies them ---------------------------------------

  // Line breaks as they go out: CR LF, whether typed as LF, CR or CR LF (two code units each).
  function withWindowLineBreaks(text) {
    return text.replace(/\r\n|\r|\n|\u2028|\u2029/g, '\r\n');
  }

  const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;
  const isLowSurrogate = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

  // The parts of a text whose line breaks are CR LF; null beyond ten.
  function splitParts(text) {
    const parts = [];
    let start = 0;
    do {
      let length = Math.min(PartLength, text.length - start);
      const end = start + length;
      if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) &&
          isLowSurrogate(text.charCodeAt(end)))
        --length;
      if (parts.length === PartCount)
        return null;
      parts.push(text.slice(start, start + length));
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
    if (outgoing.length > LongestText)
      return ['text', MessageTooLong];
    if (splitParts(outgoing) === null)
      return ['text', TooManyParts];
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

  // How long since a time of the API: "3天2小时", "5分12秒".
  function durationSince(iso) {
    const t = new Date(iso).getTime();
    if (!iso || Number.isNaN(t))
      return '';
    let s = Math.max(0, Math.floor((Date.now() - t) / 1000));
    const d = Math.floor(s / 86400);
    s -= d * 86400;
    const h = Math.floor(s / 3600);
    s -= h * 3600;
    const m = Math.floor(s / 60);
    s -= m * 60;
    if (d)
      return `${d}天${h}小时`;
    if (h)
      return `${h}小时${m}分`;
    if (m)
      return `${m}分${s}秒`;
    return `${s}秒`;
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

  function button(className, text, label, onClick) {
    const b = element('button', className, text);
    b.type = 'button';
    if (label)
      b.setAttribute('aria-label', label);
    b.addEventListener('click', onClick);
    return b;
  }

  // The beginning of a long text: at most `units` code units (a surrogate pair kept whole) and
  // `lines` lines; null when the text is short enough to show whole.
  function shortened(text, units, lines) {
    let end = text.length;
    let at = -1;
    for (let n = 0; n < lines; ++n) {
      at = text.indexOf('\n', at + 1);
      if (at < 0)
        break;
      if (n === lines - 1)
        end = at;
    }
    end = Math.min(end, units);
    if (end >= text.length)
      return null;
    if (end > 0 && isHighSurrogate(text.charCodeAt(end - 1)))
      --end;
    return text.slice(0, end).replace(/\r$/, '');
  }

  // A text for a list: shown whole when short, otherwise its beginning and a 展开 button.
  function clipped(holder, text, {units = ShortUnits, lines = ShortLines, what}) {
    const short = shortened(text, units, lines);
    if (short === null) {
      holder.textContent = text;
      return;
    }
    holder.replaceChildren();
    const shown = element('span', 'full');
    shown.textContent = short + '…';
    holder.append(shown);
    const more = button('more', '展开', `展开${what}的全文`, () => {
      const open = more.getAttribute('aria-expanded') === 'true';
      shown.textContent = open ? short + '…' : text;
      more.textContent = open ? '展开' : '收起';
      more.setAttribute('aria-expanded', open ? 'false' : 'true');
    });
    more.setAttribute('aria-expanded', 'false');
    holder.append(more);
  }

  // A key for one submission (the same one again if its answer was lost), from the system's
  // random numbers; crypto.getRandomValues works on plain HTTP too.
  function newKey() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return 'page-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  const hidden = () => document.visibilityState === 'hidden';

  // The one live region: what an operator needs to hear (a new SMS, the state of the message
  // just sent, a lost link). Errors are said by their own alerts.
  function announce(text) {
    const announcer = $('announcer');
    // The same words again are a new event too: emptied first, then said.
    announcer.textContent = '';
    setTimeout(() => { announcer.textContent = text; }, 30);
  }

  // ---- The token in the tab, or in memory where the browser keeps no site data ---------------

  const tokenStore = {
    memory: null,
    usable: true,
    storage() {
      try {
        const storage = window.sessionStorage;
        storage.getItem(TokenKey);
        return storage;
      } catch (error) {
        this.usable = false;
        return null;
      }
    },
    get() {
      const storage = this.storage();
      try {
        return storage ? storage.getItem(TokenKey) : this.memory;
      } catch (error) {
        return this.memory;
      }
    },
    set(token) {
      this.memory = token;
      const storage = this.storage();
      try {
        if (storage)
          storage.setItem(TokenKey, token);
      } catch (error) {
        this.usable = false;
      }
    },
    clear() {
      this.memory = null;
      const storage = this.storage();
      try {
        if (storage)
          storage.removeItem(TokenKey);
      } catch (error) {
        // nothing kept there
      }
    },
  };

  // Every tab of the page, so that 忘记令牌 in one ends them all.
  let channel = null;
  try {
    channel = new BroadcastChannel(ChannelName);
  } catch (error) {
    channel = null;
  }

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
      this.scopes = new Set(['send', 'read', 'admin']); // until the gateway says
    }

    end() {
      this.live = false;
      this.controller.abort();
      this.wake();
    }

    may(scope) {
      return this.scopes.has(scope);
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

    // One call of the API with the token: {status, body, tag}. A 401 ends the session.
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
      if (response.status !== 304) {
        try {
          data = await response.json();
        } catch (error) {
          if (!this.live)
            throw new SessionOver();
        }
      }
      if (!this.live)
        throw new SessionOver();
      if (response.status === 401) {
        tokenRefused(this);
        throw new TokenRefused();
      }
      return {status: response.status, body: data, tag: response.headers.get('ETag')};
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
    $('storage-note').hidden = tokenStore.usable;
    setText($('token-error'), error || '');
    setLink('down', '请输入访问令牌。');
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
    tokenStore.clear();
    endSession();
    showLogin('令牌不正确，请重新输入。');
  }

  function forgetHere() {
    tokenStore.clear();
    endSession();
    showLogin('');
  }

  function forget() {
    forgetHere();
    if (channel)
      channel.postMessage({forget: true});
  }

  if (channel) {
    channel.addEventListener('message', (event) => {
      if (event.data && event.data.forget && (session || tokenStore.get()))
        forgetHere();
    });
  }

  // What the token may do, from the gateway; the controls it may not use are shut.
  async function readScopes(s) {
    try {
      const answer = await s.call('GET', '/v1/token');
      if (answer.status === 200 && answer.body && Array.isArray(answer.body.scopes))
        s.scopes = new Set(answer.body.scopes);
    } catch (error) {
      if (error instanceof TokenRefused || error instanceof SessionOver)
        throw error;
      // not answered: the gateway refuses what the token may not do anyway
    }
  }

  function applyScopes(s) {
    const maySend = s.may('send');
    $('send-fields').disabled = !maySend;
    $('send-denied').hidden = maySend;
    setText($('scopes'), Array.from(s.scopes, (scope) => ScopeNames[scope] || scope).join('、') || '无');
    for (const row of outboxRows.values())
      showActions(row);
    for (const item of $('inbox-list').children) {
      const reply = item.querySelector('.reply');
      if (reply)
        reply.hidden = !maySend;
    }
  }

  // A token typed at the prompt, or kept in the tab: checked by reading the status.
  async function begin(token, typed) {
    endSession();
    const s = new Session(token);
    session = s;
    let first;
    try {
      first = await s.call('GET', '/v1/status');
      if (first.status === 200)
        await readScopes(s);
    } catch (error) {
      if (error instanceof TokenRefused || error instanceof SessionOver)
        return;
      // The gateway cannot be reached: the token stays, and the board keeps trying.
      first = null;
    }
    if (first && first.status === 403) {
      tokenStore.clear();
      endSession();
      showLogin('这个令牌没有读取（read）权限，无法显示网关的状态。');
      return;
    }
    tokenStore.set(token);
    $('token').value = ''; // not left in the page while the board is shown
    $('login').hidden = true;
    $('board').hidden = false;
    $('forget').hidden = false;
    $('storage-note').hidden = tokenStore.usable;
    applyScopes(s);
    if (first && first.status === 200) {
      statusTag = first.tag;
      showStatus(first.body);
    }
    if (typed)
      $('status-title').focus();
    statusLoop(s, Boolean(first));
    inboxLoop(s);
  }

  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    // A line of the token file pasted whole: its first word is the token.
    const line = $('token').value.trim();
    const token = line.split(/\s+/)[0] || '';
    if (!isToken(token)) {
      showLogin(token ? (token.startsWith('#') ? '这一行是注释，不是令牌。' : '令牌不正确，请重新输入。')
                      : '请输入访问令牌。');
      return;
    }
    setText($('token-error'), '');
    begin(token, true);
  });

  $('forget').addEventListener('click', forget);

  // ---- The link, the queue and the rates ---------------------------------------------------

  let lastStatus = null;
  let statusTag = null;
  let shownLink = null;

  function setLink(link, text) {
    const lamp = $('lamp');
    const up = link === 'up';
    const picture = up ? '/lamp_on.svg' : '/lamp_off.svg';
    if (lamp.getAttribute('src') !== picture)
      lamp.setAttribute('src', picture);
    const alt = up ? LampOn : link === 'connecting' ? '网络状态：正在连接' : LampOff;
    if (lamp.alt !== alt)
      lamp.alt = alt;
    lamp.dataset.link = link;
    $('link').dataset.link = link;
    setText($('link-text'), text);
  }

  function errorText(code, text) {
    if (code === 'module_failed')
      return `模块报告发送失败：${text}`;
    return ErrorTexts[code] || text;
  }

  function showLinkStatus(status) {
    const link = LinkNames[status.link] ? status.link : 'down';
    const module = status.module || '—';
    setLink(link, link === 'up' ? `模块已连接：${module}` :
                  link === 'connecting' ? `模块未连接，正在连接：${module}` : `模块未连接：${module}`);
    const changed = status.link_changed;
    const since = changed ? `，自 ${localTime(changed)}（${durationSince(changed)}）` : '';
    setText($('link-since'), `${LinkNames[link]}${since}`);
    const alarm = $('link-alarm');
    alarm.hidden = link === 'up';
    if (link !== 'up')
      setText(alarm, `模块未连接，短信暂时不能发出${changed ? `（自 ${localTime(changed)}）` : ''}。`);
    if (shownLink !== null && shownLink !== link && (link === 'up' || shownLink === 'up'))
      announce(link === 'up' ? '模块已重新连接。' : '模块未连接，短信暂时不能发出。');
    shownLink = link;

    // The last error with its time; once the link came up after it, it is history.
    const error = $('last-error');
    if (!status.last_error) {
      setText(error, '无');
      error.classList.remove('aged');
      error.removeAttribute('title');
      return;
    }
    const at = status.last_error_at;
    const over = link === 'up' && at && changed && new Date(at) <= new Date(changed);
    setText(error, (LastErrorTexts[status.last_error_code] || status.last_error) +
        (at ? `（${localTime(at)}）` : '') + (over ? '，链路已恢复' : ''));
    error.title = status.last_error;
    error.classList.toggle('aged', Boolean(over));
  }

  function showFacts(status) {
    setText($('module'), status.module || '—');
    setText($('store'), status.store === 'up' ? '正常' : '无法写入');
    setText($('oldest'), status.oldest_queued ? localTime(status.oldest_queued) : '无');
    setText($('uptime'), status.since ? `自 ${localTime(status.since)}（${durationSince(status.since)}）` : '—');
    setText($('about'), `vk37-smsd ${status.version || ''}，启动于 ${localTime(status.since)}`);
  }

  function showQueue(status) {
    for (const item of $('queue').children) {
      const count = status.queue ? status.queue[item.dataset.state] : undefined;
      setText(item.querySelector('.count'), String(count ?? 0));
    }
  }

  function showRates(status) {
    const rates = status.rates || {};
    for (const [id, name] of [['sent-minute', 'sent_last_minute'], ['sent-hour', 'sent_last_hour'],
      ['received-minute', 'received_last_minute'], ['received-hour', 'received_last_hour']])
      setText($(id), String(rates[name] ?? '—'));
  }

  const ModuleStateNames = {
    idle: '空闲', sending: '发送中', paused: '已暂停', blocked: '连续失败，暂不使用',
    link_down: '未连接', at_limit: '已达限额', quiet: '等待应答超时后静默',
  };
  const WindowNames = {minute: '每分钟', hour: '每小时', day: '每天'};

  // A pool's modules (the status's list): a lamp and a row each; one module has the lamp above.
  function showModules(status) {
    const modules = Array.isArray(status.modules) ? status.modules : [];
    const section = $('modules');
    section.hidden = modules.length < 2;
    if (section.hidden)
      return;
    const rows = $('module-rows');
    const admin = session && session.may('admin');
    const wanted = modules.map((m) => m.name);
    for (const row of [...rows.children])
      if (!wanted.includes(row.dataset.module))
        row.remove();
    modules.forEach((m, index) => {
      let row = [...rows.children].find((r) => r.dataset.module === m.name);
      if (!row) {
        row = element('tr');
        row.dataset.module = m.name;
        for (let i = 0; i < 7; ++i)
          row.append(element(i === 0 ? 'th' : 'td'));
        row.firstChild.scope = 'row';
        const lamp = element('img', 'module-lamp');
        lamp.width = 16;
        lamp.height = 16;
        row.firstChild.append(lamp, element('span', 'module-name'), element('span', 'module-address'));
      }
      if (rows.children[index] !== row)
        rows.insertBefore(row, rows.children[index] || null);
      const up = m.link === 'up';
      const lamp = row.querySelector('.module-lamp');
      const picture = up ? '/lamp_on.svg' : '/lamp_off.svg';
      if (lamp.getAttribute('src') !== picture)
        lamp.setAttribute('src', picture);
      lamp.alt = `模块${m.name}：${LinkNames[m.link] || LinkNames.down}`;
      row.dataset.state = m.state;
      row.dataset.link = m.link;
      const cells = row.children;
      setText(row.querySelector('.module-name'), m.name);
      setText(row.querySelector('.module-address'), m.module);
      const flight = m.in_flight ? `（第${m.in_flight.id}号短信 第${m.in_flight.part}/${m.in_flight.parts}条）` : '';
      setText(cells[1], (ModuleStateNames[m.state] || m.state) + flight);
      const counts = (c) => c ? `${c.minute} / ${c.hour} / ${c.day}` : '—';
      setText(cells[2], counts(m.sent));
      setText(cells[3], counts(m.received));
      const limits = (m.limits || []).map((l) => `${WindowNames[l.window] || l.window} ${l.used}/${l.limit}`);
      const routes = (m.routes || []).length ? `；号段 ${m.routes.join(' ')}` : '';
      setText(cells[4], (limits.length ? limits.join('，') : '不限') + routes);
      setText(cells[5], m.last_error ? m.last_error + (m.last_error_at ? `（${localTime(m.last_error_at)}）` : '') : '无');
      const action = cells[6];
      const paused = m.state === 'paused' || m.state === 'blocked';
      const verb = paused ? 'resume' : 'pause';
      const current = action.firstChild;
      if (!admin) {
        action.replaceChildren();
      } else if (!current || current.dataset.verb !== verb) {
        const b = button(`module-${verb}`, paused ? '恢复' : '暂停', `${paused ? '恢复' : '暂停'}模块${m.name}`,
          () => moduleAction(m.name, verb));
        b.dataset.verb = verb;
        const hadFocus = current && document.activeElement === current;
        action.replaceChildren(b);
        if (hadFocus)
          b.focus();
      }
    });
  }

  async function moduleAction(name, verb) {
    const s = session;
    if (!s)
      return;
    const what = verb === 'pause' ? '暂停' : '恢复';
    try {
      const answer = await s.call('POST', `/v1/modules/${encodeURIComponent(name)}/${verb}`);
      if (answer.status === 200) {
        setText($('gateway-error'), '');
        announce(`模块${name}已${what}。`);
        statusTag = null;
        await readStatus(s);
      } else if (answer.status === 403) {
        setText($('gateway-error'), `这个令牌没有${what}模块的权限。`);
      } else {
        setText($('gateway-error'), `${what}模块${name}失败：${(answer.body && answer.body.error) || answer.status}`);
      }
    } catch (error) {
      if (!(error instanceof TokenRefused || error instanceof SessionOver))
        setText($('gateway-error'), `${what}模块${name}失败：网关没有回应。`);
    }
  }

  // The status's blocks, each shown from the same answer; a further block adds its function.
  const StatusViews = [showLinkStatus, showFacts, showQueue, showRates, showModules];

  function showStatus(status) {
    lastStatus = status;
    for (const view of StatusViews)
      view(status);
    setText($('gateway-error'), '');
  }

  // The webhooks that fail (GET /v1/webhooks, an admin's): read with the status, at most every
  // WebhooksEveryMs; a token without admin, or a gateway that cannot say, shows nothing.
  let webhooksReadAt = -Infinity;

  async function readWebhooks(s) {
    if (!s.may('admin') || performance.now() - webhooksReadAt < WebhooksEveryMs)
      return;
    webhooksReadAt = performance.now();
    const answer = await s.call('GET', '/v1/webhooks');
    if (answer.status !== 200 || !answer.body || !Array.isArray(answer.body.webhooks))
      return;
    showFailingWebhooks(answer.body.webhooks.filter((w) => w.failing && w.configured));
  }

  function showFailingWebhooks(failing) {
    const alarm = $('webhook-alarm');
    alarm.hidden = failing.length === 0;
    setText(alarm, failing.map((w) => {
      const failure = w.last_failure || {};
      const why = failure.status ? `HTTP ${failure.status}` : (failure.error || '');
      const when = failure.time ? `，${localTime(failure.time)}` : '';
      return `推送失败：${w.name}（${why}${when}；积压 ${w.backlog} 条）`;
    }).join('  '));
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
    setLink('down', '无法连接网关');
    setText($('gateway-error'), '网关没有回应，正在重试…');
  }

  async function readStatus(s) {
    const headers = statusTag ? {'If-None-Match': statusTag} : {};
    const answer = await s.call('GET', '/v1/status', {headers});
    if (answer.status === 304 && lastStatus) {
      showStatus(lastStatus); // the times since go on
      return true;
    }
    if (answer.status !== 200)
      return false;
    statusTag = answer.tag;
    showStatus(answer.body);
    return true;
  }

  async function statusLoop(s, readOnce) {
    const backoff = new Backoff();
    let skipStatus = readOnce; // begin() has just read it
    while (s.live) {
      let ok = true;
      try {
        if (!skipStatus)
          ok = await readStatus(s);
        skipStatus = false;
        await refreshOutbox(s);
        await readWebhooks(s);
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

  // What the outbox shows: a filter, and where in the list. `older` holds, for each page back
  // from the latest, the id it continues after (or, with a search, the page's number).
  const view = {
    states: '',
    to: '',
    search: '',
    older: [],
    tag: null,
    path: null,
    shown: [], // the messages shown, in order, as the API gave them
    more: false,
  };

  // A whole number is the API's filter (every page of it); a number with * for any digits, or a
  // text, is looked for among the latest messages.
  const wholeNumber = () => isPhoneNumber(view.to);
  const searching = () => (view.to !== '' && !wholeNumber()) || view.search !== '';
  const isLatest = () => view.older.length === 0 && !searching();

  function clearBoard() {
    webhooksReadAt = -Infinity;
    outboxRows.clear();
    $('outbox-rows').replaceChildren();
    $('outbox-empty').hidden = false;
    inboxEntries.clear();
    $('inbox-list').replaceChildren();
    $('inbox-empty').hidden = false;
    $('module-rows').replaceChildren();
    $('modules').hidden = true;
    lastInboxId = null;
    watched = null;
    lastStatus = null;
    statusTag = null;
    shownLink = null;
    view.tag = null;
    view.path = null;
    view.shown = [];
    for (const id of ['send-error', 'send-result', 'gateway-error', 'about', 'announcer'])
      setText($(id), '');
  }

  function newOutboxRow(m) {
    const row = element('tr');
    row.dataset.id = String(m.id);
    row.tabIndex = -1;
    const cells = {};
    // Each cell with its column's name, which a phone's card shows beside it.
    const names = Array.from(document.querySelectorAll('#outbox thead th'), (th) => th.textContent);
    [['id', 'id'], ['state', 'state'], ['to', 'number'], ['text', 'sms'], ['parts', 'parts'],
      ['attempts', 'attempts'], ['error', 'error'], ['times', 'times'], ['actions', 'actions'],
    ].forEach(([name, className], n) => {
      cells[name] = element('td', className);
      cells[name].dataset.label = names[n] || '';
      row.append(cells[name]);
    });
    cells.created = element('span', 'time');
    cells.updated = element('span', 'time');
    cells.times.append('提交 ', cells.created, element('br'), '更新 ', cells.updated);
    cells.state.append(element('span', 'state'));
    cells.state.dataset.state = '';
    cells.toText = element('bdi');
    cells.to.append(cells.toText);

    const id = () => Number(row.dataset.id);
    cells.actions.append(
        button('detail', '详情', `第${m.id}号短信的详情`, () => showDetail(id())),
        button('retry', '重试', `重试第${m.id}号短信`, () => retryMessage(id())),
        button('cancel', '取消', `取消第${m.id}号短信`, () => cancelMessage(id())));
    row.cells_ = cells;
    return row;
  }

  // The actions the message's state and the token allow.
  function showActions(row) {
    const m = row.message;
    if (!m)
      return;
    const c = row.cells_;
    const focused = row.contains(document.activeElement) ? document.activeElement : null;
    const may = (scope) => !session || session.may(scope);
    c.actions.querySelector('.retry').hidden =
        !((m.state === 'uncertain' || m.state === 'failed') && may('admin'));
    c.actions.querySelector('.cancel').hidden = !(m.state === 'queued' && may('send'));
    // The focused button went (a queued message began sending): the focus stays in its row.
    if (focused && focused.hidden)
      c.actions.querySelector('button:not([hidden])').focus();
  }

  function showMessage(row, m) {
    const c = row.cells_;
    const before = row.message;
    row.message = m;
    setText(c.id, String(m.id));
    setText(c.toText, m.to);
    if (!before || before.text !== m.text)
      clipped(c.text, m.text, {what: `第${m.id}号短信`});
    if (c.state.dataset.state !== m.state)
      c.state.dataset.state = m.state;
    row.dataset.state = m.state;
    const state = c.state.firstChild;
    setText(state, StateNames[m.state] || m.state);
    state.title = m.state;
    setText(c.parts, `${m.parts_acknowledged}/${m.parts}`);
    setText(c.attempts, String(m.attempts));
    setText(c.error, m.error ? errorText(m.error_code, m.error) : '');
    if (m.error)
      c.error.title = m.error;
    else
      c.error.removeAttribute('title');
    setText(c.created, shortTime(m.created));
    c.created.title = localTime(m.created);
    setText(c.updated, shortTime(m.updated));
    c.updated.title = localTime(m.updated);
    showActions(row);
  }

  const statesOf = () => (view.states ? view.states.split(',') : null);

  // One message as it is now: its row changes; a new one joins the latest page when it is
  // among those the filter shows.
  function updateMessage(m) {
    let row = outboxRows.get(m.id);
    if (!row) {
      const states = statesOf();
      const newest = view.shown.length ? view.shown[0].id : 0;
      if (!isLatest() || (states && !states.includes(m.state)) || m.id < newest)
        return;
      row = newOutboxRow(m);
      outboxRows.set(m.id, row);
      showMessage(row, m);
      view.shown = [m, ...view.shown.filter((shown) => shown.id !== m.id)].slice(0, ListLength);
      placeRows(view.shown.map((shown) => shown.id));
      return;
    }
    showMessage(row, m);
    view.shown = view.shown.map((shown) => (shown.id === m.id ? m : shown));
  }

  // The rows in this order; rows already in place stay where they are, so that a control that
  // has the focus keeps it. A row that goes with the focus hands it to the outbox's heading.
  function placeRows(ids) {
    const keep = new Set(ids);
    let focusLost = false;
    for (const [id, row] of outboxRows) {
      if (!keep.has(id)) {
        focusLost = focusLost || row.contains(document.activeElement);
        row.remove();
        outboxRows.delete(id);
      }
    }
    const body = $('outbox-rows');
    let next = body.firstChild;
    for (const id of ids) {
      const row = outboxRows.get(id);
      if (row === next)
        next = next.nextSibling;
      else
        body.insertBefore(row, next);
    }
    $('outbox-empty').hidden = outboxRows.size > 0;
    if (focusLost)
      $('outbox-title').focus();
  }

  function outboxPath() {
    const states = (view.states ? `&state=${view.states}` : '') +
        (wholeNumber() ? `&to=${encodeURIComponent(view.to)}` : '');
    if (searching())
      return `/v1/messages?order=desc&limit=${SearchLength}${states}`;
    const after = view.older.length ? `&after=${view.older[view.older.length - 1]}` : '';
    return `/v1/messages?order=desc&limit=${ListLength}${states}${after}`;
  }

  // "138*" as a test of a whole number: * stands for any digits.
  function numberPattern(text) {
    const parts = text.split('*').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    return new RegExp('^' + parts.join('[0-9]*') + '$');
  }

  function matchesSearch(m) {
    if (view.to && !wholeNumber() && !numberPattern(view.to).test(m.to))
      return false;
    return !view.search || m.text.toLowerCase().includes(view.search.toLowerCase());
  }

  function describeView(count) {
    const where = [];
    if (view.states)
      where.push('状态：' + view.states.split(',').map((s) => StateNames[s]).join('、'));
    if (view.to)
      where.push(`号码为${view.to}`);
    if (view.search)
      where.push(`内容含“${view.search}”`);
    const page = view.older.length ? `第${view.older.length + 1}页，` : '';
    if (searching())
      return `${page}${where.join('，')}：在最近的${SearchLength}条中找到${count}条，最新的在前。`;
    if (where.length)
      return `${page}${where.join('，')}，最新的在前。`;
    return view.older.length ? `${page}较早的短信，最新的在前。`
                             : '最近的50条，最新的在前。“不确定”表示模块没有回应，短信可能已经发出。';
  }

  async function refreshOutbox(s) {
    const path = outboxPath();
    const headers = view.path === path && view.tag ? {'If-None-Match': view.tag} : {};
    const answer = await s.call('GET', path, {headers});
    if (answer.status === 304)
      return;
    if (answer.status !== 200)
      throw new Error('the outbox could not be read');
    if (path !== outboxPath())
      return; // the view changed while it was read
    view.path = path;
    view.tag = answer.tag;
    let messages = answer.body.messages;
    let count = messages.length;
    if (searching()) {
      const found = messages.filter(matchesSearch);
      count = found.length;
      const page = view.older.length;
      messages = found.slice(page * ListLength, (page + 1) * ListLength);
      view.more = found.length > (page + 1) * ListLength;
    } else {
      // A full page may have more behind it (the cursor to go on from, whichever way the
      // gateway gives it on a page that is not full).
      view.more = messages.length === ListLength && answer.body.next !== null;
    }
    view.shown = messages;
    for (const m of messages) {
      let row = outboxRows.get(m.id);
      if (!row) {
        row = newOutboxRow(m);
        outboxRows.set(m.id, row);
      }
      showMessage(row, m);
    }
    placeRows(messages.map((m) => m.id));
    setText($('outbox-where'), describeView(count));
    $('older').disabled = !view.more;
    $('newer').disabled = view.older.length === 0;
    $('newest').disabled = view.older.length === 0;
  }

  // A new view of the outbox: read at once.
  function showView() {
    view.tag = null;
    const s = session;
    if (s)
      refreshOutbox(s).catch(() => {});
  }

  $('outbox-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    view.states = $('filter-state').value;
    view.to = $('filter-to').value.trim();
    view.search = $('filter-search').value;
    view.older = [];
    showView();
  });

  $('older').addEventListener('click', () => {
    if (!view.shown.length)
      return;
    view.older.push(searching() ? view.older.length + 1 : view.shown[view.shown.length - 1].id);
    showView();
  });
  $('newer').addEventListener('click', () => {
    view.older.pop();
    showView();
  });
  $('newest').addEventListener('click', () => {
    view.older = [];
    showView();
  });

  // ---- The list as CSV, made here from what the API gave ------------------------------------

  // A cell as a spreadsheet reads it: quoted, and text that would start a formula begins with
  // an apostrophe, so that it is shown and never run.
  function csvCell(value) {
    let text = value === null || value === undefined ? '' : String(value);
    if (/^[=+\-@\t\r]/.test(text))
      text = "'" + text;
    return '"' + text.replace(/"/g, '""') + '"';
  }

  const CsvColumns = [
    ['编号', (m) => m.id], ['对方号码', (m) => m.to], ['短信内容', (m) => m.text],
    ['状态', (m) => StateNames[m.state] || m.state], ['state', (m) => m.state],
    ['优先级', (m) => m.priority], ['分条', (m) => m.parts],
    ['已确认分条', (m) => m.parts_acknowledged], ['尝试', (m) => m.attempts],
    ['错误', (m) => m.error], ['error_code', (m) => m.error_code], ['提交', (m) => m.created],
    ['更新', (m) => m.updated], ['有效期至', (m) => m.expires],
  ];

  function outboxCsv(messages) {
    const lines = [CsvColumns.map(([name]) => csvCell(name)).join(',')];
    for (const m of messages)
      lines.push(CsvColumns.map(([, value]) => csvCell(value(m))).join(','));
    // UTF-8 with a byte order mark, so that spreadsheet programs read the Chinese as such.
    return '\ufeff' + lines.join('\r\n') + '\r\n';
  }

  $('export').addEventListener('click', () => {
    const blob = new Blob([outboxCsv(view.shown)], {type: 'text/csv;charset=utf-8'});
    const link = element('a');
    const t = new Date();
    link.download = `vk37-outbox-${t.getFullYear()}${pad(t.getMonth() + 1)}${pad(t.getDate())}-` +
        `${pad(t.getHours())}${pad(t.getMinutes())}${pad(t.getSeconds())}.csv`;
    link.href = URL.createObjectURL(blob);
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  });

  // ---- A message's detail ------------------------------------------------------------------

  let detailOpener = null;

  async function showDetail(id) {
    const s = session;
    if (!s)
      return;
    detailOpener = document.activeElement;
    let m = outboxRows.has(id) ? outboxRows.get(id).message : null;
    try {
      const answer = await s.call('GET', `/v1/messages/${id}`);
      if (answer.status === 200)
        m = answer.body;
    } catch (error) {
      if (error instanceof TokenRefused || error instanceof SessionOver)
        return;
    }
    if (!m)
      return;
    setText($('detail-title'), `第${m.id}号短信`);
    const facts = $('detail-facts');
    facts.replaceChildren();
    const fact = (name, value, title) => {
      const dd = element('dd');
      dd.append(element('bdi', '', value));
      if (title)
        dd.title = title;
      const div = element('div');
      div.append(element('dt', '', name), dd);
      facts.append(div);
    };
    fact('对方号码', m.to);
    fact('状态', StateNames[m.state] || m.state);
    fact('优先级', PriorityNames[m.priority] || m.priority);
    fact('分条', `已确认 ${m.parts_acknowledged}，共 ${m.parts} 条`);
    fact('尝试', `当前分条已尝试 ${m.attempts} 次`);
    if (m.error)
      fact('错误', `${errorText(m.error_code, m.error)}（${m.error}）`);
    fact('提交', localTime(m.created));
    fact('更新', localTime(m.updated));
    fact('有效期至', localTime(m.expires));
    if (m.module)
      fact('只由模块发送', m.module);
    const parts = $('detail-parts');
    parts.replaceChildren();
    (splitParts(m.text) || [m.text]).forEach((part, n) => {
      const item = element('li');
      const state = n < m.parts_acknowledged ? '已确认' :
          n === m.parts_acknowledged && m.state === 'sending' ? '发送中' :
          n === m.parts_acknowledged && m.state !== 'sent' && m.attempts > 0 ? `已尝试 ${m.attempts} 次` :
          '未发出';
      item.append(element('span', 'hint', `${state}：`), element('span', 'sms', part));
      parts.append(item);
    });
    $('detail').showModal();
    $('detail-close').focus();
  }

  $('detail-close').addEventListener('click', () => $('detail').close());
  $('detail').addEventListener('close', () => {
    if (detailOpener && detailOpener.isConnected && !detailOpener.hidden)
      detailOpener.focus();
    else
      $('outbox-title').focus();
    detailOpener = null;
  });

  // The message last sent or retried from this page, followed until it is final with the
  // message's own long poll (the outbox's refresh shows every other change); each change of
  // its state is said.
  let watched = null;
  let watchedState = null;

  async function watch(s, id, state) {
    watched = id;
    watchedState = state;
    const backoff = new Backoff();
    while (s.live && watched === id) {
      try {
        const answer = await s.call('GET', `/v1/messages/${id}?wait=${MessageWaitSeconds}`);
        if (answer.status !== 200)
          return;
        const m = answer.body;
        updateMessage(m);
        if (watched === id && m.state !== watchedState) {
          watchedState = m.state;
          announce(`第${id}号短信${StateNames[m.state] || m.state}` +
              (m.error ? `：${errorText(m.error_code, m.error)}` : '') + '。');
        }
        if (FinalStates.has(m.state))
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
    const opener = document.activeElement;
    return new Promise((resolve) => {
      confirming = (answer) => {
        if (opener && opener.isConnected && !opener.hidden)
          opener.focus();
        resolve(answer);
      };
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
          watch(s, id, answer.body.state);
      } else if (answer.status === 409) {
        setText($('gateway-error'), `第${id}号短信的状态已经变了，无法${verb}。`);
        view.tag = null;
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

  function reply(number) {
    $('to').value = number;
    $('send').scrollIntoView({block: 'nearest'});
    $('text').focus();
  }

  function inboxItem(entry) {
    const item = element('li');
    item.dataset.id = String(entry.id);
    item.dataset.kind = entry.kind;
    const head = element('p', 'head');
    if (entry.kind === 'sms') {
      head.append(element('bdi', 'from', entry.from));
      const when = element('span', 'when', '模块时间 ');
      when.append(element('bdi', '', entry.time || '—'));
      head.append(when);
    } else {
      head.append(element('span', 'from',
          entry.kind === 'undecodable' ? '无法解码的帧' : '无法识别的帧'));
    }
    const received = element('span', 'when', `收到 ${localTime(entry.received)}`);
    received.title = entry.received || '';
    head.append(received);
    if (entry.kind === 'sms' && isPhoneNumber(entry.from)) {
      const answer = button('reply', '回复', `回复${entry.from}`, () => reply(entry.from));
      answer.hidden = Boolean(session && !session.may('send'));
      head.append(answer);
    }
    item.append(head);
    const body = element('p', entry.kind === 'sms' ? 'sms' : 'sms raw');
    if (entry.kind === 'sms')
      clipped(body, entry.text, {what: `第${entry.id}条收到的短信`});
    else
      clipped(body, entry.raw || '', {units: ShortRaw, lines: 1, what: `第${entry.id}个帧`});
    item.append(body);
    return item;
  }

  function addInbox(entries, announceNew) {
    const list = $('inbox-list');
    const added = [];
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
      added.push(entry);
    }
    while (list.children.length > ListLength) {
      const oldest = list.lastChild;
      inboxEntries.delete(Number(oldest.dataset.id));
      oldest.remove();
    }
    $('inbox-empty').hidden = list.children.length > 0;
    const sms = added.filter((entry) => entry.kind === 'sms');
    if (announceNew && sms.length === 1)
      announce(`收到${sms[0].from}的短信：${shortened(sms[0].text, 60, 1) ?? sms[0].text}`);
    else if (announceNew && sms.length > 1)
      announce(`收到${sms.length}条新短信。`);
  }

  async function inboxLoop(s) {
    const backoff = new Backoff();
    while (s.live) {
      try {
        if (lastInboxId === null) {
          // The latest entries first (not said: they are not new), then every entry after them
          // as it is stored.
          const answer = await s.call('GET', `/v1/inbox?order=desc&limit=${ListLength}`);
          if (answer.status !== 200)
            throw new Error('the inbox could not be read');
          addInbox(answer.body.messages.slice().reverse(), false);
          if (lastInboxId === null)
            lastInboxId = 0;
        } else {
          const wait = hidden() ? 0 : InboxWaitSeconds;
          const answer = await s.call(
              'GET', `/v1/inbox?after=${lastInboxId}&limit=${ListLength}&wait=${wait}`);
          if (answer.status !== 200)
            throw new Error('the inbox could not be read');
          addInbox(answer.body.messages, true);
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

  // {key, to, text, priority, expiry, expires}: kept until answered, for a resend with the
  // same key and the same fields.
  let submission = null;

  function showCounter() {
    const outgoing = withWindowLineBreaks($('text').value);
    setText($('count'), String(outgoing.length));
    const parts = outgoing.length === 0 ? [] : splitParts(outgoing);
    setText($('parts'), parts === null ? '超过10条' : `共${parts.length}条`);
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
    if (!s || !s.may('send'))
      return;
    const to = $('to').value.trim();
    const text = $('text').value;
    const priority = $('priority').value;
    const expiry = $('expiry').value;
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
    if (text.trim() === '' &&
        !(await ask('短信内容只有空白字符，仍要发送吗？', '对方将收到一条看不到文字的短信。', '仍要发送')))
      return;
    if (!submission || submission.to !== to || submission.text !== text ||
        submission.priority !== priority || submission.expiry !== expiry) {
      const expires = expiry ? new Date(Date.now() + Number(expiry) * 1000).toISOString() : null;
      submission = {key: newKey(), to, text, priority, expiry, expires};
    }
    const body = {to, text, priority};
    if (submission.expires)
      body.expires = submission.expires;

    const sendButton = $('send-button');
    sendButton.disabled = true;
    try {
      const answer = await s.call('POST', '/v1/messages', {
        body,
        headers: {'Idempotency-Key': submission.key},
      });
      if (answer.status === 201 || answer.status === 200) {
        submission = null;
        updateMessage(answer.body);
        const said = `已提交，第${answer.body.id}号短信，共${answer.body.parts}条。`;
        setText($('send-result'), said);
        announce(said);
        $('text').value = '';
        showCounter();
        watch(s, answer.body.id, answer.body.state);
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
        else if (field === 'expires')
          why = '有效期已过，请重新选择。';
        setText($('send-error'), `没有发送：${why}`);
      }
    } catch (error) {
      if (!(error instanceof TokenRefused || error instanceof SessionOver))
        setText($('send-error'), '网关没有回应；再按“发送”不会重复发送同一条短信。');
    } finally {
      sendButton.disabled = false;
    }
  });

  // ---- Start -------------------------------------------------------------------------------

  showCounter();
  const kept = tokenStore.get();
  if (kept && isToken(kept))
    begin(kept, false);
  else
    showLogin('');
})();
