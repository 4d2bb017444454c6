// The station's dashboard: a tile per slot, the operator's actions, the run's counters, the last
// records and the day's chart, kept live from the station's event stream.
//
// Every text that comes from the station (labels, ports, service names, hosts, reasons, serials,
// image names) is data from outside: it goes into the page through textContent (or an SVG
// <title>'s textContent) only, never as markup.
'use strict';

(function () {
  // ---- The page's own words, in English and Chinese --------------------------------------

  const WORDS = {
    en: {
      title: 'Brenvik station',
      mode_watch: 'station',
      'mode_watch-network': 'farm station (network)',
      mode_ports: 'several ports',
      stationLine: 'version {0} · running since {1}',
      state_waiting: 'waiting',
      state_flashing: 'flashing',
      state_passed: 'passed',
      state_failed: 'failed',
      state_held: 'held by another station',
      waitingNote: 'waiting for a board',
      starting: 'starting',
      onHost: '{0} on {1}',
      block: 'block {0}/{1}',
      left: '{0} left',
      seconds: '{0} s',
      minutes: '{0} min {1} s',
      serial: 'board {0}',
      attempt: 'attempt {0}',
      suspectNote: 'on a line that damaged data: flash it again if the board matters',
      next: 'next',
      reflash: 'reflash',
      all: 'all',
      nextTitle: 'flash the next board on slot {0}',
      reflashTitle: 'flash the same board on slot {0} again',
      allTitle: 'start every slot that is done',
      scan: 'scan',
      scanHint: 'serial, or slot and serial',
      scanSend: 'Enter',
      passed: 'passed',
      failed: 'failed',
      suspect: 'suspect',
      perHour: 'boards per hour',
      recordsWaiting: 'records waiting',
      dayTitle: 'Today (UTC day)',
      daySummary: '{0} boards today: {1} passed, {2} failed',
      dayNone: 'no boards today yet',
      axisSeconds: 's',
      recordsTitle: 'Last records',
      colTime: 'time',
      colSlot: 'slot / port',
      colSerial: 'serial',
      colImage: 'image',
      colOutcome: 'outcome',
      noRecords: 'no records yet',
      reconnecting: 'reconnecting',
      needToken: 'this station needs its token: open the address the station printed',
      lookOnly: 'looking only: to act, open the address the station printed (with its token)',
      cannotAct: 'this station takes no actions from the page',
      sent: 'sent',
      refused: 'refused: the page has no valid token, open the address the station printed',
      tooLong: 'refused: too long',
      malformed: 'refused: the station did not understand the request',
      noAnswer: 'the station did not answer',
      outcome_flashed: 'flashed',
      'outcome_no response': 'no response',
      'outcome_not confirmed': 'not confirmed',
      'outcome_device failure': 'device failure',
      'outcome_communication fault': 'communication fault',
      'outcome_port disappeared': 'port disappeared',
      'outcome_line loses data': 'line loses data',
      outcome_stuck: 'stuck',
      'outcome_no block request': 'no block request',
      'outcome_ended early': 'ended early',
      outcome_interrupted: 'interrupted',
      'outcome_not started': 'not started',
    },
    zh: {
      title: 'Brenvik 工位',
      mode_watch: '工位',
      'mode_watch-network': '网络工位',
      mode_ports: '多个串口',
      stationLine: '版本 {0} · 自 {1} 起运行',
      state_waiting: '等待',
      state_flashing: '烧写中',
      state_passed: '通过',
      state_failed: '失败',
      state_held: '被另一工位占用',
      waitingNote: '等待飞控',
      starting: '正在启动',
      onHost: '{1} 上的 {0}',
      block: '第 {0}/{1} 块',
      left: '剩余 {0}',
      seconds: '{0} 秒',
      minutes: '{0} 分 {1} 秒',
      serial: '飞控 {0}',
      attempt: '第 {0} 次',
      suspectNote: '线路损坏了数据:如果这块飞控重要,请重新烧写',
      next: '下一个',
      reflash: '重新烧写',
      all: '全部',
      nextTitle: '烧写槽位 {0} 的下一块飞控',
      reflashTitle: '重新烧写槽位 {0} 的这块飞控',
      allTitle: '启动所有已结束的槽位',
      scan: '扫码',
      scanHint: '序列号,或槽位和序列号',
      scanSend: '确定',
      passed: '通过',
      failed: '失败',
      suspect: '可疑',
      perHour: '飞控/小时',
      recordsWaiting: '待发送记录',
      dayTitle: '今天(UTC 日)',
      daySummary: '今天 {0} 块飞控:{1} 块通过,{2} 块失败',
      dayNone: '今天还没有飞控',
      axisSeconds: '秒',
      recordsTitle: '最近的记录',
      colTime: '时间',
      colSlot: '槽位 / 串口',
      colSerial: '序列号',
      colImage: '固件',
      colOutcome: '结果',
      noRecords: '还没有记录',
      reconnecting: '已断开，正在重新连接',
      needToken: '该工位需要令牌:请打开工位打印的地址',
      lookOnly: '只能查看:要操作,请打开工位打印的地址(带令牌)',
      cannotAct: '该工位不接受页面上的操作',
      sent: '已发送',
      refused: '被拒绝:页面没有有效的令牌,请打开工位打印的地址',
      tooLong: '被拒绝:太长',
      malformed: '被拒绝:工位不理解这个请求',
      noAnswer: '工位没有应答',
      outcome_flashed: '已烧写',
      'outcome_no response': '无应答',
      'outcome_not confirmed': '未确认',
      'outcome_device failure': '飞控报告失败',
      'outcome_communication fault': '通信故障',
      'outcome_port disappeared': '串口断开',
      'outcome_line loses data': '线路丢失数据',
      outcome_stuck: '卡住',
      'outcome_no block request': '不请求数据块',
      'outcome_ended early': '提前结束',
      outcome_interrupted: '已中断',
      'outcome_not started': '未开始',
    },
  };

  function PageLanguage() {
    const list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
    return /^zh(-|_|$)/i.test(String(list[0])) ? 'zh' : 'en';
  }

  const LANG = PageLanguage();

  // The word for `key`, with {0}, {1}, ... filled in.
  function T(key, ...args) {
    const table = WORDS[LANG];
    const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : WORDS.en[key];
    if (text === undefined) return key;
    return text.replace(/\{(\d)\}/g, (m, i) => (args[i] === undefined ? m : String(args[i])));
  }

  // An outcome's code in the page's language; a code the page does not know, as it came.
  function OutcomeText(code) {
    const key = 'outcome_' + code;
    return Object.prototype.hasOwnProperty.call(WORDS.en, key) ? T(key) : String(code || '');
  }

  // ---- The token: from the address once, then from the tab's session ----------------------

  const TOKEN_KEY = 'brenvik-token';

  function TakeToken() {
    const params = new URLSearchParams(location.search);
    const given = params.get('token');
    let token = '';
    try {
      if (given !== null) sessionStorage.setItem(TOKEN_KEY, given);
      token = sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      token = given || '';
    }
    if (given !== null) {
      // Off the address bar (and out of the history, a bookmark, a screenshot of the bar).
      params.delete('token');
      const rest = params.toString();
      history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    }
    return token;
  }

  const TOKEN = TakeToken();

  function WithToken(path) {
    return TOKEN ? path + '?token=' + encodeURIComponent(TOKEN) : path;
  }

  // ---- Small helpers ----------------------------------------------------------------------

  function El(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function SetText(element, text) {
    const value = text === undefined || text === null ? '' : String(text);
    if (element.textContent !== value) element.textContent = value;
  }

  function Duration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return T('seconds', s);
    return T('minutes', Math.floor(s / 60), s % 60);
  }

  function Pad(n) {
    return String(n).padStart(2, '0');
  }

  // A UTC time stamp of the station's as the reader's local clock time (with the date when it
  // is not today's).
  function LocalTime(utcText) {
    const when = new Date(utcText);
    if (isNaN(when.getTime())) return String(utcText || '');
    const time = Pad(when.getHours()) + ':' + Pad(when.getMinutes()) + ':' + Pad(when.getSeconds());
    const now = new Date();
    if (when.toDateString() === now.toDateString()) return time;
    return when.getFullYear() + '-' + Pad(when.getMonth() + 1) + '-' + Pad(when.getDate()) + ' ' + time;
  }

  const STATES = ['waiting', 'flashing', 'passed', 'failed', 'held'];
  const ICONS = { waiting: '\u25CB', flashing: '\u25B6', passed: '\u2714', failed: '\u2716', held: '\u25A0' };

  // ---- The page's fixed texts -------------------------------------------------------------

  function FillFixedTexts() {
    document.documentElement.lang = LANG === 'zh' ? 'zh-CN' : 'en';
    const fixed = {
      'scan-label': 'scan', 'scan-send': 'scanSend', all: 'all',
      'name-passed': 'passed', 'name-failed': 'failed', 'name-suspect': 'suspect',
      'name-rate': 'perHour', 'name-records-waiting': 'recordsWaiting',
      'day-title': 'dayTitle', 'records-title': 'recordsTitle',
      'col-time': 'colTime', 'col-slot': 'colSlot', 'col-serial': 'colSerial',
      'col-image': 'colImage', 'col-outcome': 'colOutcome',
    };
    for (const id of Object.keys(fixed)) SetText(document.getElementById(id), T(fixed[id]));
    document.getElementById('scan').placeholder = T('scanHint');
    document.getElementById('all').title = T('allTitle');
    document.title = T('title');
  }

  // ---- Tiles ------------------------------------------------------------------------------

  const tiles = new Map();  // slot label -> the tile's elements

  function NewTile(label) {
    const t = {};
    t.root = El('article', 'tile');
    t.root.dataset.slot = label;
    const head = El('div', 'tile-head');
    t.label = El('span', 'label');
    t.port = El('span', 'port');
    head.append(t.label, t.port);
    const state = El('div', 'state');
    t.icon = El('span', 'icon');
    t.icon.setAttribute('aria-hidden', 'true');
    t.word = El('span', 'word');
    state.append(t.icon, t.word);
    t.bar = El('progress', 'bar');
    t.bar.max = 100;
    t.progress = El('div', 'progress');
    t.outcome = El('div', 'outcome');
    t.reason = El('div', 'reason');
    t.serial = El('div', 'serial');
    t.note = El('div', 'note');
    const actions = El('div', 'tile-actions');
    t.next = El('button', 'act next');
    t.next.type = 'button';
    t.next.addEventListener('click', () => Act({ action: 'next', slot: t.root.dataset.slot }, t.next));
    t.reflash = El('button', 'act reflash');
    t.reflash.type = 'button';
    t.reflash.addEventListener('click', () => Act({ action: 'reflash', slot: t.root.dataset.slot }, t.reflash));
    actions.append(t.next, t.reflash);
    t.root.append(head, state, t.bar, t.progress, t.outcome, t.reason, t.serial, t.note, actions);
    return t;
  }

  function PortText(slot) {
    if (slot.service) return slot.host ? T('onHost', slot.service, slot.host) : slot.service;
    return slot.port || '';
  }

  function Show(element, shown) {
    if (element.hidden === shown) element.hidden = !shown;
  }

  function UpdateTile(t, slot, canAct) {
    // A state this page does not know is shown by the station's word, without actions.
    const known = STATES.includes(slot.state);
    const state = known ? slot.state : 'waiting';
    for (const s of STATES) t.root.classList.toggle('state-' + s, s === state);
    t.root.dataset.state = state;
    SetText(t.label, slot.label);
    SetText(t.port, PortText(slot));
    t.port.title = PortText(slot);
    SetText(t.icon, ICONS[state]);
    SetText(t.word, known ? T('state_' + state) : slot.word || String(slot.state));

    const flashing = state === 'flashing';
    Show(t.bar, flashing);
    if (flashing) {
      const percent = Number.isFinite(slot.percent) ? Math.min(100, Math.max(0, slot.percent)) : 0;
      if (t.bar.value !== percent) t.bar.value = percent;
    }
    const parts = [];
    if (flashing && slot.blocks > 0) parts.push(T('block', slot.block || 0, slot.blocks));
    else if (flashing) parts.push(T('starting'));
    if (flashing && Number.isFinite(slot.seconds_left)) parts.push(T('left', Duration(slot.seconds_left)));
    if (state === 'waiting') parts.push(T('waitingNote'));
    SetText(t.progress, parts.join(' \u00B7 '));
    Show(t.progress, parts.length > 0);

    const ended = state === 'failed' || state === 'held';
    const outcome = ended && slot.outcome ? OutcomeText(slot.outcome) : '';
    SetText(t.outcome, outcome);
    Show(t.outcome, outcome !== '');
    const reason = ended ? slot.reason || '' : '';
    SetText(t.reason, reason);
    Show(t.reason, reason !== '');

    const serial = slot.board_serial ? T('serial', slot.board_serial) : '';
    SetText(t.serial, serial);
    Show(t.serial, serial !== '');

    const notes = [];
    if (slot.attempts > 1) notes.push(T('attempt', slot.attempts));
    if (slot.suspect && state === 'passed') notes.push(T('suspectNote'));
    SetText(t.note, notes.join(' \u00B7 '));
    Show(t.note, notes.length > 0);
    t.root.classList.toggle('suspect', Boolean(slot.suspect) && state === 'passed');

    SetText(t.next, T('next'));
    SetText(t.reflash, T('reflash'));
    t.next.title = T('nextTitle', slot.label);
    t.reflash.title = T('reflashTitle', slot.label);
    Show(t.next, canAct && known && (state === 'passed' || state === 'waiting'));
    Show(t.reflash, canAct && known && (state === 'failed' || state === 'held'));
    t.next.disabled = !TOKEN || t.next.dataset.busy === '1';
    t.reflash.disabled = !TOKEN || t.reflash.dataset.busy === '1';
  }

  function RenderTiles(slots, canAct) {
    const box = document.getElementById('tiles');
    const seen = new Set();
    let before = box.firstChild;
    for (const slot of slots) {
      const label = String(slot.label);
      seen.add(label);
      let t = tiles.get(label);
      if (!t) {
        t = NewTile(label);
        tiles.set(label, t);
      }
      UpdateTile(t, slot, canAct);
      if (t.root !== before) box.insertBefore(t.root, before);
      else before = before.nextSibling;
    }
    for (const [label, t] of tiles) {
      if (!seen.has(label)) {
        t.root.remove();
        tiles.delete(label);
      }
    }
  }

  // ---- Counters ---------------------------------------------------------------------------

  function RenderCounters(c) {
    const counters = c || {};
    const count = (v) => (Number.isFinite(v) ? String(v) : '\u2013');
    SetText(document.getElementById('count-passed'), count(counters.passed));
    SetText(document.getElementById('count-failed'), count(counters.failed));
    SetText(document.getElementById('count-suspect'), count(counters.suspect));
    SetText(document.getElementById('count-rate'),
            Number.isFinite(counters.boards_per_hour) ? counters.boards_per_hour.toFixed(1) : '\u2013');
    SetText(document.getElementById('count-records-waiting'), count(counters.records_waiting));
    document.getElementById('counters').classList.toggle('has-waiting', counters.records_waiting > 0);
  }

  // ---- The last records -------------------------------------------------------------------

  function RenderRecords(records) {
    const body = document.getElementById('records-body');
    const rows = [];
    for (const r of records || []) {
      const tr = El('tr', r.outcome === 'flashed' ? (r.suspect ? 'ok suspect' : 'ok') : 'bad');
      const where = r.network_service
        ? (r.network_host ? T('onHost', r.network_service, r.network_host) : r.network_service)
        : r.port || '';
      const slot = r.slot_label ? r.slot_label + ' \u00B7 ' + where : where;
      tr.append(El('td', 'time', LocalTime(r.ended_utc)), El('td', 'where', slot), El('td', 'serial', r.board_serial || ''),
                El('td', 'image', r.image_name || ''), El('td', 'outcome', OutcomeText(r.outcome)));
      rows.push(tr);
    }
    if (rows.length === 0) {
      const td = El('td', 'none', T('noRecords'));
      td.colSpan = 5;
      const tr = El('tr', 'none');
      tr.append(td);
      rows.push(tr);
    }
    body.replaceChildren(...rows);
  }

  // ---- The day's chart: each board's time, passed or failed, drawn here -------------------

  const SVG = 'http://www.w3.org/2000/svg';
  const CHART = { width: 600, height: 220, left: 44, right: 22, top: 12, bottom: 28 };

  function S(tag, attributes, text) {
    const e = document.createElementNS(SVG, tag);
    for (const k of Object.keys(attributes || {})) e.setAttribute(k, String(attributes[k]));
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A round step for about `wanted` ticks over 0..max.
  function NiceStep(max, wanted) {
    const raw = max / wanted;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (raw <= m * power) return m * power;
    return 10 * power;
  }

  function RenderDay(day) {
    const svg = document.getElementById('chart');
    const boards = (day || []).map((b) => ({ when: new Date(b.ended_utc).getTime(), seconds: Number(b.seconds), passed: b.passed === true, utc: b.ended_utc }))
      .filter((b) => Number.isFinite(b.when) && Number.isFinite(b.seconds));
    const passed = boards.filter((b) => b.passed).length;
    SetText(document.getElementById('day-summary'),
            boards.length ? T('daySummary', boards.length, passed, boards.length - passed) : T('dayNone'));

    const hour = 3600 * 1000;
    const now = Date.now();
    let from = boards.length ? Math.min(...boards.map((b) => b.when)) : now;
    let to = boards.length ? Math.max(...boards.map((b) => b.when)) : now;
    from = Math.floor(from / hour) * hour;
    to = Math.max(from + hour, Math.ceil(to / hour) * hour);
    const maxSeconds = Math.max(10, ...boards.map((b) => b.seconds)) * 1.1;
    const ystep = NiceStep(maxSeconds, 4);
    const ymax = Math.ceil(maxSeconds / ystep) * ystep;

    const c = CHART;
    const x = (t) => c.left + (t - from) / (to - from) * (c.width - c.left - c.right);
    const y = (s) => c.height - c.bottom - s / ymax * (c.height - c.top - c.bottom);
    const parts = [];
    for (let s = 0; s <= ymax + 1e-9; s += ystep) {
      parts.push(S('line', { class: 'grid', x1: c.left, x2: c.width - c.right, y1: y(s), y2: y(s) }));
      parts.push(S('text', { class: 'tick y', x: c.left - 6, y: y(s) + 4 }, String(Math.round(s))));
    }
    parts.push(S('text', { class: 'tick unit', x: 4, y: c.top + 4 }, T('axisSeconds')));
    const hours = (to - from) / hour;
    const every = hours <= 8 ? 1 : hours <= 16 ? 2 : 3;
    for (let t = from; t <= to; t += every * hour) {
      const d = new Date(t);
      parts.push(S('line', { class: 'axis', x1: x(t), x2: x(t), y1: c.height - c.bottom, y2: c.height - c.bottom + 4 }));
      parts.push(S('text', { class: 'tick x', x: x(t), y: c.height - 8 }, Pad(d.getHours()) + ':' + Pad(d.getMinutes())));
    }
    parts.push(S('line', { class: 'axis', x1: c.left, x2: c.width - c.right, y1: c.height - c.bottom, y2: c.height - c.bottom }));
    for (const b of boards) {
      const px = x(b.when), py = y(b.seconds);
      // Passed: a dot; failed: a cross. The shape says it as well as the colour.
      const g = S('g', { class: 'point ' + (b.passed ? 'passed' : 'failed') });
      if (b.passed) {
        g.append(S('circle', { cx: px, cy: py, r: 4.5 }));
      } else {
        g.append(S('path', { d: `M${px - 5},${py - 5}L${px + 5},${py + 5}M${px - 5},${py + 5}L${px + 5},${py - 5}` }));
      }
      g.append(S('title', {}, LocalTime(b.utc) + ' \u00B7 ' + Duration(b.seconds) + ' \u00B7 ' + T(b.passed ? 'passed' : 'failed')));
      parts.push(g);
    }
    svg.replaceChildren(...parts);
  }

  // ---- The station's line at the top ------------------------------------------------------

  function RenderStation(station) {
    const s = station || {};
    SetText(document.getElementById('machine'), s.machine || 'Brenvik');
    const modeKey = 'mode_' + s.mode;
    SetText(document.getElementById('mode'), Object.prototype.hasOwnProperty.call(WORDS.en, modeKey) ? T(modeKey) : s.mode || '');
    SetText(document.getElementById('station-line'), T('stationLine', s.version || '', s.started_utc ? LocalTime(s.started_utc) : ''));
    document.title = (s.machine ? s.machine + ' \u00B7 ' : '') + T('title');
  }

  let canAct = false;

  function RenderActions(station) {
    canAct = Boolean(station && station.can_act);
    Show(document.getElementById('actions'), canAct);
    const note = document.getElementById('no-token');
    if (!canAct) {
      SetText(note, T('cannotAct'));
    } else if (!TOKEN) {
      SetText(note, T('lookOnly'));
    }
    Show(note, !canAct || !TOKEN);
    const disabled = !TOKEN;
    for (const id of ['scan', 'scan-send', 'all']) document.getElementById(id).disabled = disabled;
  }

  function Render(snapshot) {
    RenderStation(snapshot.station);
    RenderActions(snapshot.station);
    RenderTiles(Array.isArray(snapshot.slots) ? snapshot.slots : [], canAct);
    RenderCounters(snapshot.counters);
    RenderRecords(Array.isArray(snapshot.records) ? snapshot.records : []);
    RenderDay(Array.isArray(snapshot.day) ? snapshot.day : []);
    document.body.dataset.rendered = String(Number(document.body.dataset.rendered || '0') + 1);
  }

  // ---- Actions ----------------------------------------------------------------------------

  function SayAction(text, ok) {
    const line = document.getElementById('action-message');
    SetText(line, text);
    line.classList.toggle('ok', ok);
    line.classList.toggle('refused', !ok);
  }

  async function Act(body, button) {
    if (button) {
      button.dataset.busy = '1';
      button.disabled = true;
    }
    try {
      const response = await fetch('/api/action', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Brenvik-Token': TOKEN },
        body: JSON.stringify(body),
        cache: 'no-store',
      });
      let answer = null;
      try {
        answer = await response.json();
      } catch (e) {
        answer = null;
      }
      if (response.status === 403) SayAction(T('refused'), false);
      else if (response.status === 413) SayAction(T('tooLong'), false);
      else if (!response.ok || !answer) SayAction(answer && answer.message ? answer.message : T('malformed'), false);
      else SayAction(answer.message || T('sent'), answer.ok === true);
    } catch (e) {
      SayAction(T('noAnswer'), false);
    } finally {
      if (button) {
        delete button.dataset.busy;
        button.disabled = !TOKEN;
        // A barcode scanner types into what has the focus: after a click it goes back to the
        // scan box (not on a touch screen, where it would bring up the keyboard).
        if (!window.matchMedia('(pointer: coarse)').matches) document.getElementById('scan').focus();
      }
    }
  }

  function WireActions() {
    const form = document.getElementById('scan-form');
    const input = document.getElementById('scan');
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const text = input.value.trim();
      input.value = '';
      if (text) Act({ action: 'scan', text: text }, null);
      input.focus();
    });
    document.getElementById('all').addEventListener('click', (event) => Act({ action: 'all' }, event.currentTarget));
  }

  // ---- Live: the event stream, the banner, reconnecting -----------------------------------

  const banner = document.getElementById('banner');
  let source = null;
  let retry = null;
  let retryDelay = 1000;
  let lastState = 0;

  function SayBanner(text) {
    SetText(banner, text);
    Show(banner, text !== '');
    document.body.classList.toggle('disconnected', text !== '');
  }

  function Connect() {
    if (retry) {
      clearTimeout(retry);
      retry = null;
    }
    if (source) source.close();
    const es = new EventSource(WithToken('/events'));
    source = es;
    lastState = Date.now();
    es.addEventListener('state', (event) => {
      if (es !== source) return;
      let snapshot = null;
      try {
        snapshot = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      lastState = Date.now();
      retryDelay = 1000;
      SayBanner('');
      Render(snapshot);
    });
    es.addEventListener('error', () => {
      if (es !== source) return;
      SayBanner(T('reconnecting'));
      // The browser tries again by itself after a lost connection; after an answer that was
      // not an event stream (a station restarted with another token, a proxy's error page)
      // it gives up, so the page starts over, less often each time.
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        CheckToken();
        retry = setTimeout(Connect, retryDelay);
        retryDelay = Math.min(retryDelay * 2, 15000);
      }
    });
  }

  async function CheckToken() {
    try {
      const response = await fetch(WithToken('/api/state'), { cache: 'no-store' });
      if (response.status === 403) SayBanner(T('needToken'));
    } catch (e) {
      // Not reached: the banner says so already.
    }
  }

  // The stream's keep-alive comments are not seen here; a stream that has been quiet for
  // three keep-alive periods (15 s each) is checked with one request, and started again when
  // the station does not answer it.
  const QUIET_MS = 45000;
  const CHECK_TIMEOUT_MS = 5000;

  async function Watchdog() {
    if (!source || source.readyState !== EventSource.OPEN || Date.now() - lastState < QUIET_MS) return;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), CHECK_TIMEOUT_MS);
    try {
      const response = await fetch(WithToken('/api/state'), { cache: 'no-store', signal: abort.signal });
      if (!response.ok) throw new Error(String(response.status));
      Render(await response.json());
      lastState = Date.now();
    } catch (e) {
      SayBanner(T('reconnecting'));
      Connect();
    } finally {
      clearTimeout(timer);
    }
  }

  FillFixedTexts();
  WireActions();
  Connect();
  setInterval(Watchdog, 5000);
})();
