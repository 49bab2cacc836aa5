// Tolvane console: reads the gateway's statistics and settings every 6 s and edits the settings
// through the management API. Plain script, no framework; everything shown comes from the service.
(function () {
  'use strict';

  var DEFAULT_BASE = 'http://127.0.0.1:8787';
  var POLL_MS = 6000;
  var CATALOG_MS = 1000;
  var SERIES = [
    { key: 'input', label: '输入 tokens', field: 'prompt_tokens', color: 'var(--s-input)', dash: '' },
    { key: 'output', label: '输出 tokens', field: 'output_tokens', color: 'var(--s-output)', dash: '' },
    { key: 'hit', label: '缓存命中', field: 'cache_read', color: 'var(--s-hit)', dash: '6 4' },
    { key: 'write', label: '缓存写入', field: 'cache_write', color: 'var(--s-write)', dash: '' },
    { key: 'net', label: '净节省', field: 'cache_saved', color: 'var(--s-net)', dash: '2 3' }
  ];

  // Page state: the last answers of the polled endpoints and what the user is editing.
  var S = {
    stats: null, providers: null, models: null, comp: null, diag: null, overrides: null,
    history: null, recent: null, billing: null, fallback: null, proxy: null,
    filter: '', view: 'window', hours: 24,
    shown: { input: true, output: true, hit: true, write: true, net: true },
    busy: false, timer: null,
    fbEdit: null, fbDirty: false, pxEdit: null, pxDirty: false,
    pmAll: [], pmSel: {}, pmFetchedOnce: false, pmEditing: '',
    dlSource: 'auto', watched: {}, chosenLocal: '', catalog: null, catalogTimer: null, catalogAsked: false,
    agents: [], ipcNext: 1, ipcWaiting: {}
  };

  // ---- small helpers ----
  function $(id) { return document.getElementById(id); }
  function el(tag, attrs, kids) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'text') node.textContent = v;
        else if (k === 'cls') node.className = v;
        else if (k.slice(0, 2) === 'on') node.addEventListener(k.slice(2), v);
        else node.setAttribute(k, v === true ? '' : v);
      });
    }
    (kids || []).forEach(function (kid) {
      if (kid === null || kid === undefined) return;
      node.appendChild(typeof kid === 'string' ? document.createTextNode(kid) : kid);
    });
    return node;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function fmt(n) {
    n = num(n);
    var a = Math.abs(n);
    if (a >= 1e9) return (n / 1e9).toFixed(2) + 'B';
    if (a >= 1e6) return (n / 1e6).toFixed(2) + 'M';
    if (a >= 1e4) return (n / 1e3).toFixed(1) + 'K';
    return String(Math.round(n));
  }
  function pct(part, whole) { return whole > 0 ? (part * 100 / whole) : 0; }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function timeText(d) { return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()); }
  function dateText(d) { return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); }
  function hourSeconds(h) { h = num(h); return h < 1e7 ? h * 3600 : h; }
  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function bytesText(b) {
    b = num(b);
    if (b >= 1073741824) return (b / 1073741824).toFixed(2) + ' GB';
    if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
    if (b >= 1024) return (b / 1024).toFixed(0) + ' KB';
    return b + ' B';
  }

  // ---- storage ----
  function apiBase() {
    var v = null;
    try { v = localStorage.getItem('brasquel_api_base'); } catch (e) { v = null; }
    v = (v || '').trim().replace(/\/+$/, '');
    return v || ownBase();
  }
  // The page is served by the service it manages: without a stored address it talks to the
  // origin it came from, so a service on another port than the default is reached too.
  function ownBase() {
    return /^https?:$/.test(location.protocol) ? location.origin : DEFAULT_BASE;
  }
  function setApiBase(value) {
    var v = String(value || '').trim().replace(/\/+$/, '');
    try {
      if (v) localStorage.setItem('brasquel_api_base', v); else localStorage.removeItem('brasquel_api_base');
    } catch (e) { /* storage refused: the default stays */ }
    location.reload();
  }
  window.setApiBase = setApiBase;

  // ---- requests ----
  function errorText(body, status) {
    if (isObj(body) && isObj(body.error) && typeof body.error.message === 'string') return body.error.message;
    if (isObj(body) && typeof body.error === 'string') return body.error;
    return 'HTTP ' + status;
  }
  function api(path, body) {
    var opts = { cache: 'no-store', method: body === undefined ? 'GET' : 'POST' };
    if (body !== undefined) {
      opts.headers = { 'content-type': 'application/json' };
      opts.body = JSON.stringify(body);
    }
    return fetch(apiBase() + path, opts).then(function (res) {
      return res.text().then(function (text) {
        var parsed = {};
        try { parsed = text ? JSON.parse(text) : {}; } catch (e) { parsed = {}; }
        if (parsed === null || typeof parsed !== 'object') parsed = {};
        if (res.status < 200 || res.status > 299) throw new Error(errorText(parsed, res.status));
        return parsed;
      });
    });
  }
  function post(path, body) { return api(path, body); }

  // ---- toasts and dialogs ----
  function toast(text, isError) {
    var t = el('div', { cls: 'toast' + (isError ? ' error' : ''), text: text, role: 'status' });
    $('toasts').appendChild(t);
    setTimeout(function () { t.classList.add('fade'); }, 2400);
    setTimeout(function () { if (t.parentNode) t.parentNode.removeChild(t); }, 2800);
  }
  function reportPersist(answer, doneText) {
    if (isObj(answer) && answer.persisted === false) toast(doneText + '（未写回配置文件）', true);
    else toast(doneText);
  }

  var dialogQueue = Promise.resolve();
  // One dialog at a time: later ones wait for the current one to close.
  function dialog(opts) {
    var run = function () {
      return new Promise(function (resolve) {
        var mask = $('dlgMask');
        var input = $('dlgInput');
        $('dlgTitle').textContent = opts.title || '提示';
        $('dlgText').textContent = opts.text || '';
        input.hidden = !opts.prompt;
        input.value = opts.value || '';
        $('dlgCancel').hidden = opts.alert === true;
        $('dlgOk').textContent = opts.ok || '确定';
        mask.hidden = false;
        var finish = function (ok) {
          mask.hidden = true;
          mask.removeEventListener('keydown', onKey, true);
          mask.removeEventListener('mousedown', onMask);
          $('dlgOk').onclick = $('dlgCancel').onclick = $('dlgClose').onclick = null;
          if (opts.prompt) resolve(ok ? input.value : null);
          else resolve(!!ok);
        };
        var onKey = function (ev) {
          if (ev.key === 'Escape') { ev.preventDefault(); finish(false); }
          else if (ev.key === 'Enter') {
            var f = document.activeElement;
            if (f === $('dlgCancel') || f === $('dlgClose')) return;
            ev.preventDefault(); finish(true);
          } else if (ev.key === 'Tab') {
            var items = [input, $('dlgClose'), $('dlgCancel'), $('dlgOk')].filter(function (n) { return !n.hidden; });
            var i = items.indexOf(document.activeElement);
            ev.preventDefault();
            var next = ev.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
            items[next].focus();
          }
        };
        var onMask = function (ev) { if (ev.target === mask) finish(false); };
        mask.addEventListener('keydown', onKey, true);
        mask.addEventListener('mousedown', onMask);
        $('dlgOk').onclick = function () { finish(true); };
        $('dlgCancel').onclick = $('dlgClose').onclick = function () { finish(false); };
        (opts.prompt ? input : $('dlgOk')).focus();
      });
    };
    var p = dialogQueue.then(run);
    dialogQueue = p.catch(function () {});
    return p;
  }
  function confirmDialog(text, title) { return dialog({ text: text, title: title || '请确认' }); }

  // ---- polling ----
  function withModel(path, joiner) {
    return S.filter ? path + joiner + 'model=' + encodeURIComponent(S.filter) : path;
  }
  function load() {
    if (S.busy) return Promise.resolve();
    S.busy = true;
    var paths = [
      withModel('/stats', '?'),
      '/providers',
      '/v1/models',
      '/config/compression',
      withModel('/cache_diagnose', '?'),
      '/models/overrides',
      withModel('/stats/history?hours=' + S.hours, '&'),
      withModel('/stats/requests?limit=30', '&'),
      '/billing',
      '/config/fallback',
      '/config/proxy'
    ];
    var settled = paths.map(function (p) {
      return api(p).then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, e: e }; });
    });
    return Promise.all(settled).then(function (r) {
      if (!r[0].ok) throw r[0].e;
      S.stats = r[0].v;
      S.providers = r[1].ok ? r[1].v : null;
      S.models = r[2].ok ? r[2].v : null;
      if (r[3].ok) S.comp = r[3].v;
      if (r[4].ok) S.diag = r[4].v;
      S.overrides = r[5].ok ? r[5].v : null;
      S.history = r[6].ok ? r[6].v : null;
      S.recent = r[7].ok ? r[7].v : null;
      S.billing = r[8].ok ? r[8].v : null;
      if (r[9].ok) S.fallback = r[9].v;
      if (r[10].ok) S.proxy = r[10].v;
      drawAll();
      setLive(true);
      $('updatedAt').textContent = timeText(new Date());
    }).catch(function (e) {
      setLive(false);
      toast('数据加载失败：' + (e && e.message ? e.message : String(e)), true);
    }).then(function () { S.busy = false; });
  }
  function setLive(on) {
    $('liveInd').className = 'live ' + (on ? 'on' : 'off');
    $('liveText').textContent = on ? '实时' : '离线';
  }
  function startTimer() {
    stopTimer();
    S.timer = setInterval(load, POLL_MS);
  }
  function stopTimer() { if (S.timer) { clearInterval(S.timer); S.timer = null; } }
  function onVisibility() {
    if (document.hidden) { stopTimer(); return; }
    load();
    startTimer();
  }

  function drawAll() {
    var steps = [drawScope, drawKpis, drawChart, drawBilling, drawHistory, drawComp, drawDiag,
      drawProviders, drawModels, drawFallback, drawProxy];
    steps.forEach(function (step) {
      try { step(); } catch (e) { if (window.console) console.warn('draw failed', e); }
    });
  }

  // ---- scope bar ----
  function drawScope() {
    var names = {};
    (S.stats.models || []).forEach(function (m) { if (typeof m === 'string' && m) names[m] = 1; });
    if (S.overrides && Array.isArray(S.overrides.models)) {
      S.overrides.models.forEach(function (o) { if (o && typeof o.model === 'string' && o.model) names[o.model] = 1; });
    }
    if (S.filter) names[S.filter] = 1;
    var list = Object.keys(names).sort(function (a, b) { return a.localeCompare(b); });
    var sel = clear($('modelFilter'));
    sel.appendChild(el('option', { value: '', text: '全部模型' }));
    list.forEach(function (m) { sel.appendChild(el('option', { value: m, text: m })); });
    sel.value = S.filter;
    document.querySelectorAll('#viewSeg .seg-btn').forEach(function (b) {
      b.classList.toggle('on', b.getAttribute('data-view') === S.view);
    });
    var w = S.stats.window || {};
    var hint;
    if (S.view === 'all') hint = '显示全部历史（保留 90 天）';
    else if (w.active) hint = '当前时段起于 ' + (w.since_text || '') + ' · 历史全部保留';
    else hint = '基线未设置 · 等同全部历史';
    $('baselineHint').textContent = hint;
    var eff = S.stats.effective || {};
    var chips = clear($('effChips'));
    [['压缩', eff.compression_level], ['缓存', eff.cache_mode], ['封存', eff.seal_policy], ['TTL', eff.anthropic_ttl]]
      .forEach(function (c) { if (c[1] !== undefined) chips.appendChild(el('span', { cls: 'chip', text: c[0] + '：' + c[1] })); });
    if (eff.overridden) chips.appendChild(el('span', { cls: 'chip accent', text: '模型覆盖' }));
  }

  // The totals the KPIs show, and where they came from.
  function kpiSource() {
    var st = S.stats;
    var w = st.window || {};
    var wt = w.totals || w.total;
    if (S.view === 'window' && w.active && isObj(wt)) return { t: wt, from: '当前时段' };
    if (isObj(st.history_totals) && st.history_totals.requests !== undefined) return { t: st.history_totals, from: '全部历史' };
    return {
      from: '本次运行',
      t: {
        requests: st.requests, prompt_tokens: st.cache_prompt_tokens, output_tokens: st.output_tokens,
        cache_read: st.cache_read_tokens, cache_write: st.cache_write_tokens, cache_miss: st.cache_miss_tokens,
        comp_saved: st.chars_saved, cache_saved: st.cache_saved_tokens
      }
    };
  }
  function drawKpis() {
    var src = kpiSource();
    var t = src.t;
    var input = num(t.prompt_tokens), output = num(t.output_tokens);
    var read = num(t.cache_read), write = num(t.cache_write), miss = num(t.cache_miss);
    $('kpiInput').textContent = fmt(input);
    $('kpiOutput').textContent = fmt(output);
    $('kpiTotal').textContent = fmt(input + output);
    $('kpiRequests').textContent = fmt(t.requests);
    $('kpiSource').textContent = '来源：' + src.from;
    $('kpiSource').setAttribute('data-source', src.from);
    $('kpiHit').textContent = fmt(read);
    var rate = pct(read, read + miss);
    $('kpiHitSub').textContent = '命中率 ' + rate.toFixed(1) + '%';
    $('hitRing').setAttribute('stroke-dasharray', rate.toFixed(1) + ' 100');
    if (!S.stats.cache_write_supported && write === 0) {
      $('kpiWrite').textContent = '—';
      $('kpiWriteSub').textContent = '该上游不回报缓存写入';
    } else {
      $('kpiWrite').textContent = fmt(write);
      $('kpiWriteSub').textContent = '';
    }
    var chars = num(t.comp_saved);
    $('kpiComp').textContent = fmt(chars) + ' 字符';
    $('kpiCompSub').textContent = '≈ ' + fmt(Math.round(chars / 4)) + ' tokens';
    $('kpiNet').textContent = fmt(t.cache_saved);
    // A mark for the time from navigation to the first figures on screen.
    if (window.performance && performance.mark && !performance.getEntriesByName('first-statistics').length) performance.mark('first-statistics');
  }

  // ---- hourly chart ----
  function chartRows() {
    var st = S.stats, w = st.window || {};
    if (S.view === 'window' && w.active) return w.hourly || w.hour || [];
    if (S.history && Array.isArray(S.history.buckets)) return S.history.buckets;
    return st.hourly || [];
  }
  function niceTop(max) {
    if (max <= 0) return 1;
    var p = Math.pow(10, Math.floor(Math.log10(max)));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * p >= max) return steps[i] * p;
    return 10 * p;
  }
  function rowValue(row, field) {
    if (field === 'cache_saved') return num(row.cache_saved !== undefined ? row.cache_saved : row.cache_saved_tokens);
    return num(row[field]);
  }
  function drawLegend() {
    var box = clear($('legend'));
    SERIES.forEach(function (s) {
      var item = el('span', { cls: 'legend-item' + (S.shown[s.key] ? '' : ' off'), role: 'button', 'data-series': s.key,
        onclick: function () {
          var count = SERIES.filter(function (x) { return S.shown[x.key]; }).length;
          if (S.shown[s.key] && count === 1) return; // the last shown series stays
          S.shown[s.key] = !S.shown[s.key];
          drawLegend();
          if (S.stats) drawChart();
        } }, [el('span', { cls: 'legend-swatch', style: 'color:' + s.color + (s.dash ? ';border-top-style:dashed' : '') }), s.label]);
      box.appendChild(item);
    });
  }
  function drawChart() {
    var rows = chartRows();
    var nowHour = Math.floor(Date.now() / 3600000) * 3600;
    var byHour = {};
    var newest = 0;
    rows.forEach(function (r) {
      var h = hourSeconds(r.hour);
      newest = Math.max(newest, h);
      var acc = byHour[h] || (byHour[h] = {});
      SERIES.forEach(function (s) { acc[s.key] = (acc[s.key] || 0) + rowValue(r, s.field); });
    });
    var end = Math.max(nowHour, newest);
    var hours = [];
    for (var i = 23; i >= 0; i--) hours.push(end - i * 3600);
    var data = hours.map(function (h) {
      var a = byHour[h] || {};
      var o = { hour: h };
      SERIES.forEach(function (s) { o[s.key] = a[s.key] || 0; });
      return o;
    });
    var max = 0, any = false;
    data.forEach(function (d) {
      SERIES.forEach(function (s) {
        if (d[s.key] !== 0) any = true;
        if (S.shown[s.key]) max = Math.max(max, d[s.key]);
      });
    });
    var top = niceTop(max);
    var W = 960, H = 260, L = 56, R = 12, T = 12, B = 28;
    var svg = clear($('chart'));
    var NS = 'http://www.w3.org/2000/svg';
    function sv(tag, attrs, text) {
      var n = document.createElementNS(NS, tag);
      Object.keys(attrs).forEach(function (k) { n.setAttribute(k, attrs[k]); });
      if (text !== undefined) n.textContent = text;
      svg.appendChild(n);
      return n;
    }
    var x = function (i) { return L + i * (W - L - R) / 23; };
    var y = function (v) { return T + (H - T - B) * (1 - v / top); };
    for (var g = 0; g <= 4; g++) {
      var gv = top * g / 4;
      sv('line', { 'class': 'grid', x1: L, x2: W - R, y1: y(gv), y2: y(gv) });
      sv('text', { 'class': 'axis', x: L - 6, y: y(gv) + 4, 'text-anchor': 'end' }, gv >= 1e4 || gv === Math.round(gv) ? fmt(gv) : String(+gv.toFixed(2)));
    }
    data.forEach(function (d, i) {
      var local = new Date(d.hour * 1000).getHours();
      if (i === 0 || i === 23 || local % 4 === 0) {
        sv('text', { 'class': 'axis', x: x(i), y: H - 8, 'text-anchor': i === 0 ? 'start' : (i === 23 ? 'end' : 'middle') }, pad2(local) + ':00');
      }
    });
    SERIES.forEach(function (s) {
      if (!S.shown[s.key]) return;
      var pts = data.map(function (d, i) { return x(i).toFixed(1) + ',' + y(d[s.key]).toFixed(1); }).join(' ');
      var line = sv('polyline', { 'class': 'series', points: pts, 'data-series': s.key });
      line.style.stroke = s.color;
      if (s.dash) line.setAttribute('stroke-dasharray', s.dash);
    });
    var hover = sv('line', { 'class': 'hover-line', x1: 0, x2: 0, y1: T, y2: H - B, visibility: 'hidden' });
    svg.setAttribute('data-hours', hours.length);
    svg.setAttribute('data-first-hour', hours[0]);
    svg.setAttribute('data-top', top);
    $('chartEmpty').hidden = any;
    var tip = $('chartTip');
    svg.onmousemove = function (ev) {
      var box = svg.getBoundingClientRect();
      var px = (ev.clientX - box.left) * W / box.width;
      var i = Math.max(0, Math.min(23, Math.round((px - L) * 23 / (W - L - R))));
      var d = data[i];
      hover.setAttribute('x1', x(i)); hover.setAttribute('x2', x(i)); hover.setAttribute('visibility', 'visible');
      clear(tip);
      tip.appendChild(el('div', { text: dateText(new Date(d.hour * 1000)) + ' ' + pad2(new Date(d.hour * 1000).getHours()) + ':00' }));
      SERIES.forEach(function (s) { if (S.shown[s.key]) tip.appendChild(el('div', { text: s.label + '：' + fmt(d[s.key]) })); });
      tip.hidden = false;
      tip.style.left = Math.min(box.width - 160, Math.max(0, (ev.clientX - box.left) + 12)) + 'px';
    };
    svg.onmouseleave = function () { tip.hidden = true; hover.setAttribute('visibility', 'hidden'); };
  }

  // ---- billing (only when the upstream offers it) ----
  function drawBilling() {
    var b = S.billing;
    var card = $('billingCard');
    if (!isObj(b) || b.enabled !== true) { card.hidden = true; return; }
    card.hidden = false;
    var chips = clear($('billingChips'));
    chips.appendChild(el('span', { cls: 'chip', text: '今日：' + (b.today !== undefined ? b.today : '—') }));
    chips.appendChild(el('span', { cls: 'chip', text: '本月：' + (b.month !== undefined ? b.month : '—') }));
    var bars = clear($('billingBars'));
    var days = Array.isArray(b.days) ? b.days.slice(-30) : [];
    var m = 0;
    days.forEach(function (d) { m = Math.max(m, num(isObj(d) ? d.amount : d)); });
    days.forEach(function (d) {
      var v = num(isObj(d) ? d.amount : d);
      bars.appendChild(el('div', { style: 'height:' + (m > 0 ? Math.max(1, v * 100 / m) : 1) + '%', title: String(v) }));
    });
    var models = clear($('billingModels'));
    (Array.isArray(b.models) ? b.models : []).forEach(function (x) {
      models.appendChild(el('div', { cls: 'row', text: (x.model || '') + '：' + (x.cost !== undefined ? x.cost : '') }));
    });
    $('billingKey').textContent = b.key ? '密钥：' + b.key : '';
  }
  function refreshBilling() {
    post('/billing/refresh', {}).catch(function () {}).then(function () {
      setTimeout(function () {
        api('/billing').then(function (v) { S.billing = v; drawBilling(); }, function () {});
      }, 2500);
    });
  }

  // ---- history and recent requests ----
  function drawHistory() {
    document.querySelectorAll('#rangeSeg .seg-btn').forEach(function (b) {
      b.classList.toggle('on', Number(b.getAttribute('data-h')) === S.hours);
    });
    var h = S.history || {};
    var t = h.totals || {};
    var chips = clear($('historyTotals'));
    if (isObj(t) && t.requests !== undefined) {
      [['请求', t.requests], ['输入', t.prompt_tokens], ['输出', t.output_tokens], ['缓存读', t.cache_read],
        ['缓存写', t.cache_write], ['压缩节省', t.comp_saved]].forEach(function (c) {
        chips.appendChild(el('span', { cls: 'chip', text: c[0] + ' ' + fmt(c[1]) }));
      });
      chips.appendChild(el('span', { cls: 'chip', text: '命中率 ' + num(t.hit_rate).toFixed(2) + '%' }));
    }
    var byDay = S.hours > 48;
    $('histWhen').textContent = byDay ? '日期' : '时段';
    var groups = {};
    (Array.isArray(h.buckets) ? h.buckets : []).forEach(function (b) {
      var d = new Date(hourSeconds(b.hour) * 1000);
      var key = byDay ? dateText(d) : dateText(d) + ' ' + pad2(d.getHours()) + ':00';
      var g = groups[key] || (groups[key] = { key: key, requests: 0, prompt_tokens: 0, output_tokens: 0, cache_read: 0, cache_write: 0, cache_miss: 0, comp_saved: 0 });
      ['requests', 'prompt_tokens', 'output_tokens', 'cache_read', 'cache_write', 'cache_miss', 'comp_saved'].forEach(function (f) { g[f] += num(b[f]); });
    });
    var keys = Object.keys(groups).sort().reverse();
    var body = clear($('historyTable').tBodies[0]);
    if (!keys.length) body.appendChild(el('tr', {}, [el('td', { colspan: 8, cls: 'empty', text: '暂无数据' })]));
    keys.forEach(function (k) {
      var g = groups[k];
      body.appendChild(el('tr', {}, [
        el('td', { text: k }), el('td', { text: fmt(g.requests) }), el('td', { text: fmt(g.prompt_tokens) }),
        el('td', { text: fmt(g.output_tokens) }), el('td', { text: fmt(g.cache_read) }), el('td', { text: fmt(g.cache_write) }),
        el('td', { text: pct(g.cache_read, g.cache_read + g.cache_miss).toFixed(1) + '%' }), el('td', { text: fmt(g.comp_saved) })
      ]));
    });
    var rb = clear($('recentTable').tBodies[0]);
    var rows = S.recent && Array.isArray(S.recent.rows) ? S.recent.rows : [];
    if (!rows.length) rb.appendChild(el('tr', {}, [el('td', { colspan: 8, cls: 'empty', text: '暂无请求' })]));
    rows.forEach(function (r) {
      var d = new Date(num(r.ts) * 1000);
      rb.appendChild(el('tr', {}, [
        el('td', { text: dateText(d).slice(5) + ' ' + timeText(d) }), el('td', { cls: 'txt', text: r.model || '' }),
        el('td', { cls: 'txt', text: r.provider || '' }), el('td', { text: fmt(r.prompt_tokens) }),
        el('td', { text: fmt(r.output_tokens) }), el('td', { text: fmt(r.cache_read) }),
        el('td', { text: fmt(r.comp_saved) }), el('td', { cls: 'txt', text: r.cause || '' })
      ]));
    });
  }

  // ---- compression card ----
  function compLevels() { return S.comp && Array.isArray(S.comp.levels) ? S.comp.levels : []; }
  function llmCfg() { return S.comp && S.comp.effective && isObj(S.comp.effective.llm) ? S.comp.effective.llm : {}; }
  function providerModels() {
    var out = [];
    var list = S.providers && Array.isArray(S.providers.providers) ? S.providers.providers : [];
    list.forEach(function (p) {
      (Array.isArray(p.models) ? p.models : []).forEach(function (m) { out.push({ provider: p.name, model: m }); });
    });
    return out;
  }
  function drawComp() {
    if (!S.comp) return;
    var levels = compLevels();
    var sel = clear($('levelSel'));
    var known = false;
    levels.forEach(function (l) {
      sel.appendChild(el('option', { value: l.id, text: l.label || l.id }));
      if (l.id === S.comp.level) known = true;
    });
    if (!known || S.comp.level_custom) sel.appendChild(el('option', { value: '__custom', text: '自定义' }));
    sel.value = known && !S.comp.level_custom ? S.comp.level : '__custom';
    var cur = levels.filter(function (l) { return l.id === S.comp.level; })[0];
    $('levelRisk').textContent = cur ? cur.risk || '' : '';
    $('compTag').textContent = S.comp.level_label || '';
    var llm = llmCfg();
    var on = llm.enabled === true || S.comp.level === 'llm';
    $('llmBox').hidden = !on;
    if (!on) return;
    $('llmIntensity').value = llm.intensity || 'balanced';
    $('llmCode').value = llm.code_mode || 'structural';
    $('llmToolArgs').value = llm.tool_args_mode || 'digest';
    $('llmSource').value = llm.source === 'api' ? 'api' : 'local';
    var api = llm.source === 'api';
    $('apiModelRow').hidden = !api;
    $('localModelRow').hidden = api;
    if (api) {
      var ms = clear($('llmApiModel'));
      var curVal = (llm.api_provider || '') + '||' + (llm.api_model || '');
      var found = false;
      if (!llm.api_model) ms.appendChild(el('option', { value: '', text: '未选择' }));
      providerModels().forEach(function (pm) {
        var v = pm.provider + '||' + pm.model;
        if (v === curVal) found = true;
        ms.appendChild(el('option', { value: v, text: pm.provider + ' / ' + pm.model }));
      });
      if (llm.api_model && !found) ms.appendChild(el('option', { value: curVal, text: (llm.api_provider || '') + ' / ' + llm.api_model }));
      ms.value = llm.api_model ? curVal : '';
    } else {
      if (!S.catalogAsked) { S.catalogAsked = true; readCatalog(); }
      drawLocalModels();
    }
    var st = S.comp.llm_stats || {};
    $('llmStats').textContent = '抽取请求 ' + num(st.requests) + ' · 节省 ' + fmt(st.saved_chars) + ' 字符 · 评分服务' + (st.server_running ? '运行中' : '未运行');
  }
  function sendComp(body, doneText) {
    return post('/config/compression', body).then(function (v) {
      S.comp = v;
      drawComp();
      reportPersist(v, doneText || '已保存');
    }, function (e) {
      toast('保存失败：' + e.message, true);
      drawComp();
    });
  }
  function onLevelChange() {
    var id = $('levelSel').value;
    if (id === '__custom') { drawComp(); return; }
    var level = compLevels().filter(function (l) { return l.id === id; })[0];
    if (!level) return;
    var go = level.affects_accuracy ? confirmDialog(level.risk || '', '切换到「' + (level.label || id) + '」') : Promise.resolve(true);
    go.then(function (ok) {
      if (!ok) { drawComp(); return; }
      sendComp({ level: id }, '压缩等级已切换');
    });
  }
  function onLlmSource() {
    var v = $('llmSource').value;
    var body = { llm_source: v };
    var llm = llmCfg();
    if (v === 'api' && !llm.api_model) {
      var first = providerModels()[0];
      if (first) { body.llm_api_provider = first.provider; body.llm_api_model = first.model; }
    }
    sendComp(body);
  }
  function onApiModel() {
    var v = $('llmApiModel').value;
    var cut = v.indexOf('||');
    if (cut < 0) return;
    sendComp({ llm_api_provider: v.slice(0, cut), llm_api_model: v.slice(cut + 2) });
  }

  // ---- local scoring-model downloads ----
  function catalogModels() { return S.catalog && Array.isArray(S.catalog.models) ? S.catalog.models : []; }
  function anyRunning() {
    return catalogModels().some(function (m) { return m.job && (m.job.status === 'downloading' || m.job.status === 'canceling'); });
  }
  function readCatalog() {
    return api('/models/local_catalog').then(function (v) {
      var before = {};
      catalogModels().forEach(function (m) { before[m.id] = m.job ? m.job.status : null; });
      S.catalog = v;
      catalogModels().forEach(function (m) {
        var was = before[m.id];
        var now = m.job ? m.job.status : null;
        if (!S.watched[m.id] || was === now) return;
        if (was !== 'downloading' && was !== 'canceling') return;
        if (now === 'done') {
          toast('模型下载完成：' + (m.label || m.id));
          if (S.chosenLocal === m.id) sendComp({ llm_model_path: m.path }, '已切换本地模型');
        } else if (now === 'canceled') toast('下载已暂停：' + (m.label || m.id));
        else if (now === 'error') toast('下载失败：' + (m.job.error || ''), true);
      });
      drawLocalModels();
      scheduleCatalog();
    }, function () { scheduleCatalog(); });
  }
  function scheduleCatalog() {
    if (S.catalogTimer) { clearTimeout(S.catalogTimer); S.catalogTimer = null; }
    if (anyRunning()) S.catalogTimer = setTimeout(readCatalog, CATALOG_MS);
  }
  function baseName(p) { return String(p || '').split(/[\\/]/).pop(); }
  function drawLocalModels() {
    var models = catalogModels();
    var sel = clear($('localModelSel'));
    var current = baseName(llmCfg().model_path);
    var chosen = '';
    models.forEach(function (m) {
      if (!m.downloaded) return;
      sel.appendChild(el('option', { value: m.id, text: m.label || m.id }));
      if (baseName(m.file || m.path) === current) chosen = m.id;
    });
    if (!chosen) sel.insertBefore(el('option', { value: '', text: current ? current + '（未下载）' : '未选择' }), sel.firstChild);
    sel.value = chosen;
    var src = $('dlSource');
    var keep = S.dlSource;
    clear(src).appendChild(el('option', { value: 'auto', text: '自动选择' }));
    var seen = {};
    models.forEach(function (m) {
      (m.sources || []).forEach(function (s) {
        if (seen[s.id]) return;
        seen[s.id] = 1;
        src.appendChild(el('option', { value: s.id, text: s.name || s.id }));
      });
    });
    src.value = seen[keep] ? keep : 'auto';
    var box = clear($('localModels'));
    models.forEach(function (m) {
      var job = m.job;
      var running = job && (job.status === 'downloading' || job.status === 'canceling');
      var info = [];
      if (m.downloaded) info.push('已下载 · ' + bytesText(m.size));
      else if (job && job.total) {
        var p = pct(num(job.downloaded), num(job.total));
        info.push(p.toFixed(1) + '% · ' + bytesText(job.downloaded) + ' / ' + bytesText(job.total));
        if (job.source_name) info.push(job.source_name);
        if (running && job.speed) info.push(bytesText(job.speed) + '/s');
        if (running && job.eta) info.push('剩余 ' + num(job.eta) + ' 秒');
        if (job.attempts) info.push('第 ' + job.attempts + ' 次尝试');
      } else info.push('未下载 · 约 ' + bytesText(m.size_hint));
      if (job && job.status === 'error' && job.error) info.push(job.error);
      var actions = [];
      if (running) actions.push(el('button', { cls: 'btn small', text: '取消', onclick: function () { cancelDownload(m); } }));
      else if (!m.downloaded) actions.push(el('button', { cls: 'btn small', text: m.partial ? '继续下载' : '下载', 'data-dl': m.id, onclick: function () { startDownload(m); } }));
      var row = el('div', { cls: 'dl-item', 'data-model': m.id }, [
        el('div', { cls: 'grow' }, [el('b', { text: m.label || m.id }), el('div', { cls: 'muted small', text: info.join(' · ') })])
      ].concat(actions));
      if (running && job.total) {
        row.appendChild(el('div', { cls: 'progress' }, [el('div', { style: 'width:' + pct(num(job.downloaded), num(job.total)).toFixed(1) + '%' })]));
      }
      box.appendChild(row);
    });
  }
  function startDownload(m) {
    var ask = m.partial ? Promise.resolve(true) : confirmDialog('下载「' + (m.label || m.id) + '」（约 ' + bytesText(m.size_hint) + '）？', '下载本地模型');
    ask.then(function (ok) {
      if (!ok) return;
      S.watched[m.id] = true;
      S.chosenLocal = m.id;
      post('/models/local_download', { id: m.id, source: $('dlSource').value || 'auto' }).then(function () {
        return readCatalog();
      }, function (e) { toast('下载失败：' + e.message, true); });
    });
  }
  function cancelDownload(m) {
    S.watched[m.id] = true;
    post('/models/local_cancel', { id: m.id }).then(function () { return readCatalog(); },
      function (e) { toast('设置失败：' + e.message, true); });
  }
  function onLocalModel() {
    var id = $('localModelSel').value;
    var m = catalogModels().filter(function (x) { return x.id === id; })[0];
    if (!m) return;
    S.chosenLocal = id;
    sendComp({ llm_model_path: m.path }, '已切换本地模型');
  }

  // ---- diagnosis ----
  function drawDiag() {
    var d = S.diag;
    var metrics = clear($('diagMetrics'));
    var findings = clear($('diagFindings'));
    if (!isObj(d)) return;
    var s = d.summary || {};
    [['ssr', '稳定前缀率', num(s.ssr).toFixed(1) + '%'], ['shr', '缓存命中率', num(s.shr).toFixed(1) + '%'],
      ['shr_warm', '热会话命中率', num(s.shr_warm).toFixed(1) + '%'], ['conversations', '会话数', String(num(s.conversations))]]
      .forEach(function (m) { metrics.appendChild(el('div', { cls: 'metric', 'data-metric': m[0] }, [el('b', { text: m[2] }), m[1]])); });
    var list = Array.isArray(d.findings) ? d.findings : [];
    var warns = 0;
    list.forEach(function (f) {
      if (f.level === 'warn') warns++;
      findings.appendChild(el('li', { cls: 'finding ' + (f.level || ''), 'data-id': f.id || '' }, [
        num(f.count) > 1 ? el('span', { cls: 'f-count', text: '×' + f.count }) : null,
        el('div', { cls: 'f-title', text: f.title || '' }),
        f.detail ? el('div', { cls: 'f-detail', text: f.detail }) : null,
        f.advice ? el('div', { cls: 'f-advice', text: '建议：' + f.advice }) : null
      ]));
    });
    var tag = $('diagTag');
    tag.textContent = warns > 0 ? warns + ' 项需关注' : '状态良好';
    tag.className = 'tag ' + (warns > 0 ? 'warn' : 'good');
  }

  // ---- providers ----
  function providerList() { return S.providers && Array.isArray(S.providers.providers) ? S.providers.providers : []; }
  function drawProviders() {
    var p = S.providers || {};
    var list = providerList();
    var g = clear($('provGlobal'));
    g.appendChild(el('option', { value: '', text: '跟随上游默认（未指定）' }));
    list.forEach(function (x) { g.appendChild(el('option', { value: x.name, text: x.label || x.name })); });
    g.value = p.active || '';
    document.querySelectorAll('.prov-proto').forEach(function (s) {
      var proto = s.getAttribute('data-proto');
      clear(s).appendChild(el('option', { value: '', text: '跟随全局' }));
      list.forEach(function (x) { s.appendChild(el('option', { value: x.name, text: x.label || x.name })); });
      s.value = (p.active_by_protocol || {})[proto] || '';
    });
    var chips = clear($('provChips'));
    var eff = p.effective || {};
    ['chat', 'responses', 'anthropic'].forEach(function (proto) {
      chips.appendChild(el('span', { cls: 'chip', text: proto + ' → ' + (eff[proto] || '上游默认') }));
    });
    var box = clear($('provList'));
    if (!list.length) box.appendChild(el('div', { cls: 'muted', text: '还没有供应商，点击「＋ 添加供应商」' }));
    list.forEach(function (x) {
      var isActive = x.name === p.active;
      box.appendChild(el('div', { cls: 'prov-item', 'data-provider': x.name }, [
        el('div', { cls: 'grow' }, [
          el('b', { text: x.label || x.name }), ' ',
          el('span', { cls: 'muted small', text: x.name + ' · ' + (x.protocol || '') + ' · ' + ((x.models || []).length) + ' 个模型' + (x.enabled === false ? ' · 已停用' : '') })
        ]),
        isActive ? el('span', { cls: 'chip accent', text: '全局' }) : null,
        el('button', { cls: 'btn small', text: '编辑', onclick: function () { openProvider(x); } }),
        isActive ? null : el('button', { cls: 'btn small', text: '设为全局', onclick: function () { switchProvider(x.name, ''); } }),
        el('button', { cls: 'btn small danger', text: '删除', onclick: function () { deleteProvider(x); } })
      ]));
    });
  }
  function switchProvider(name, protocol) {
    var body = { name: name };
    if (protocol) body.protocol = protocol;
    post('/providers/active', body).then(function (v) {
      S.providers = v;
      drawProviders();
      reportPersist(v, '已切换');
      load();
    }, function (e) {
      toast('切换失败：' + e.message, true);
      load();
    });
  }
  function deleteProvider(x) {
    confirmDialog('删除供应商「' + (x.label || x.name) + '」？', '删除供应商').then(function (ok) {
      if (!ok) return;
      post('/providers/delete', { name: x.name }).then(function (v) {
        S.providers = v;
        drawProviders();
        reportPersist(v, '已删除');
        load();
      }, function (e) { toast('删除失败：' + e.message, true); });
    });
  }

  // The provider dialog.
  var NAME_RE = /^[A-Za-z0-9_.-]{1,64}$/;
  function looksPlainUrl(v) { return /^https?:\/\//i.test(v); }
  function openProvider(x) {
    S.pmEditing = x ? x.name : '';
    $('pmTitle').textContent = x ? '编辑供应商' : '添加供应商';
    $('pmName').value = x ? x.name : '';
    $('pmName').disabled = !!x;
    $('pmLabel').value = x ? (x.label || '') : '';
    $('pmProtocol').value = x && x.protocol ? x.protocol : 'openai';
    $('pmEnabled').checked = x ? x.enabled !== false : true;
    var base = x ? (x.base_url || '') : '';
    $('pmBase').value = base;
    $('pmBaseNote').textContent = base && !looksPlainUrl(base) ? '密文地址' : '';
    $('pmKey').value = x ? (x.api_key || '') : '';
    S.pmAll = x && Array.isArray(x.models) ? x.models.slice() : [];
    S.pmSel = {};
    S.pmAll.forEach(function (m) { S.pmSel[m] = true; });
    S.pmFetchedOnce = false;
    $('pmFilter').value = '';
    drawPickedModels();
    $('provModal').hidden = false;
    (x ? $('pmLabel') : $('pmName')).focus();
  }
  function closeProvider() { $('provModal').hidden = true; }
  function drawPickedModels() {
    var box = clear($('pmModels'));
    var f = $('pmFilter').value.trim().toLowerCase();
    S.pmAll.forEach(function (m) {
      if (f && m.toLowerCase().indexOf(f) < 0) return;
      var cb = el('input', { type: 'checkbox', 'data-model': m });
      cb.checked = !!S.pmSel[m];
      cb.onchange = function () { S.pmSel[m] = cb.checked; };
      box.appendChild(el('label', {}, [cb, ' ' + m]));
    });
    if (!S.pmAll.length) box.appendChild(el('span', { cls: 'muted small', text: '暂无模型：一键获取或手动输入' }));
  }
  // Typed names join the list selected; fetched ones are all selected on the first fetch and
  // only the new ones on later fetches, so a later fetch keeps what the user unticked.
  function addPicked(names, fetched) {
    names.forEach(function (n) {
      if (S.pmAll.indexOf(n) < 0) { S.pmAll.push(n); S.pmSel[n] = true; }
      else if (fetched && !S.pmFetchedOnce) S.pmSel[n] = true;
    });
    if (fetched) S.pmFetchedOnce = true;
    drawPickedModels();
  }
  function providerProbeBody() {
    return { name: $('pmName').value.trim(), base_url: $('pmBase').value.trim(), api_key: $('pmKey').value.trim(), protocol: $('pmProtocol').value };
  }
  function fetchProviderModels() {
    post('/providers/models', providerProbeBody()).then(function (v) {
      var names = [];
      var list = Array.isArray(v.models) ? v.models : (Array.isArray(v.data) ? v.data : []);
      list.forEach(function (m) { var n = typeof m === 'string' ? m : (m && m.id); if (n) names.push(String(n)); });
      addPicked(names, true);
      toast('获取到 ' + names.length + ' 个模型');
    }, function (e) { toast('获取失败：' + e.message, true); });
  }
  function testProvider() {
    post('/providers/test', providerProbeBody()).then(function (v) {
      toast(v.ok === false ? '连接失败：' + (v.error || '') : '连接成功', v.ok === false);
    }, function (e) { toast('连接失败：' + e.message, true); });
  }
  function saveProvider() {
    var name = $('pmName').value.trim();
    if (!S.pmEditing && !NAME_RE.test($('pmName').value)) {
      toast('名称只能包含字母、数字、_ . -，1 到 64 个字符', true);
      return;
    }
    var body = {
      name: S.pmEditing || name,
      label: $('pmLabel').value.trim(),
      protocol: $('pmProtocol').value,
      base_url: $('pmBase').value.trim(),
      api_key: $('pmKey').value.trim(),
      models: S.pmAll.filter(function (m) { return S.pmSel[m]; }),
      enabled: $('pmEnabled').checked
    };
    post('/providers', body).then(function (v) {
      S.providers = v;
      closeProvider();
      drawProviders();
      reportPersist(v, '供应商已保存');
      load();
    }, function (e) { toast('保存失败：' + e.message, true); });
  }

  // ---- models ----
  function modelEntries() {
    var out = [], seen = {};
    var data = S.models && Array.isArray(S.models.data) ? S.models.data : [];
    data.forEach(function (m) {
      if (!m || !m.id || seen[m.id]) return;
      seen[m.id] = 1;
      out.push({ id: String(m.id), owner: String(m.owned_by || m.owner || 'vesk') });
    });
    if (!out.length) {
      providerList().forEach(function (p) {
        (p.models || []).forEach(function (id) {
          if (seen[id]) return;
          seen[id] = 1;
          out.push({ id: id, owner: p.name });
        });
      });
    }
    return out;
  }
  function drawModels() {
    var def = S.providers && S.providers.default_model ? S.providers.default_model : '';
    $('defaultModel').textContent = def || '未设置';
    var q = $('modelSearch').value.trim().toLowerCase();
    var groups = {};
    modelEntries().forEach(function (m) {
      if (q && m.id.toLowerCase().indexOf(q) < 0 && m.owner.toLowerCase().indexOf(q) < 0) return;
      (groups[m.owner] || (groups[m.owner] = [])).push(m.id);
    });
    var box = clear($('modelGroups'));
    Object.keys(groups).sort().forEach(function (owner) {
      var g = el('div', { cls: 'model-group' }, [el('h4', { text: owner })]);
      groups[owner].forEach(function (id) {
        var isDef = id === def;
        g.appendChild(el('div', { cls: 'model-row', 'data-model': id }, [
          el('span', { cls: 'grow', text: id }),
          el('button', { cls: 'btn small' + (isDef ? ' primary' : ''), text: isDef ? '已默认' : '设为默认', onclick: function () { setDefault(isDef ? '' : id); } }),
          el('button', { cls: 'btn small', text: '复制', onclick: function () { copyText(id); } })
        ]));
      });
      box.appendChild(g);
    });
    if (!Object.keys(groups).length) box.appendChild(el('div', { cls: 'muted', text: '暂无模型' }));
  }
  function setDefault(model) {
    post('/models/default', { model: model }).then(function (v) {
      reportPersist(v, model ? '已设为默认' : '已清除默认');
      load();
    }, function (e) { toast('设置失败：' + e.message, true); });
  }
  function copyText(text) {
    var done = function () { toast('已复制'); };
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, function () { toast('复制失败', true); });
    else toast('复制失败', true);
  }

  // ---- fallback ----
  function fbSaved() {
    var f = S.fallback || {};
    return { enabled: f.enabled !== false, retries: num(f.retries), chain: Array.isArray(f.chain) ? f.chain.slice() : [] };
  }
  function drawFallback() {
    if (!S.fallback) return;
    if (!S.fbDirty) S.fbEdit = fbSaved();
    var e = S.fbEdit;
    $('fbEnabled').checked = e.enabled;
    var r = clear($('fbRetries'));
    for (var i = 0; i <= 5; i++) r.appendChild(el('option', { value: String(i), text: i === 0 ? '不重试' : i + ' 次' }));
    r.value = String(Math.min(5, Math.max(0, e.retries)));
    var names = Array.isArray(S.fallback.models) ? S.fallback.models : [];
    var ol = clear($('fbChain'));
    e.chain.forEach(function (m, idx) {
      var sel = el('select', { 'data-idx': idx });
      sel.appendChild(el('option', { value: '', text: '（未选择）' }));
      names.concat(names.indexOf(m) < 0 && m ? [m] : []).forEach(function (n) { sel.appendChild(el('option', { value: n, text: n })); });
      sel.value = m;
      sel.onchange = function () { e.chain[idx] = sel.value; markFb(); };
      ol.appendChild(el('li', {}, [el('div', { cls: 'row' }, [sel,
        el('button', { cls: 'btn small', text: '↑', title: '上移', onclick: function () { moveFb(idx, -1); } }),
        el('button', { cls: 'btn small', text: '↓', title: '下移', onclick: function () { moveFb(idx, 1); } }),
        el('button', { cls: 'btn small danger', text: '移除', onclick: function () { e.chain.splice(idx, 1); markFb(); } })])]));
    });
    if (!e.chain.length) ol.appendChild(el('li', { cls: 'muted chain-empty', text: '链为空：失败时不切换模型' }));
    var ev = clear($('fbEvents'));
    (Array.isArray(S.fallback.events) ? S.fallback.events : []).slice(-4).reverse().forEach(function (x) {
      var text = isObj(x) ? [x.from, '→', x.to, x.reason || x.status || ''].filter(function (p) { return p !== undefined && p !== ''; }).join(' ') : String(x);
      ev.appendChild(el('li', { text: text }));
    });
    $('fbTag').textContent = S.fbDirty ? '未保存' : (e.enabled ? '已启用' : '已停用');
    $('fbTag').className = 'tag' + (S.fbDirty ? ' warn' : '');
  }
  function markFb() { S.fbDirty = true; drawFallback(); }
  function moveFb(idx, d) {
    var c = S.fbEdit.chain, j = idx + d;
    if (j < 0 || j >= c.length) return;
    var t = c[idx]; c[idx] = c[j]; c[j] = t;
    markFb();
  }
  function addFb() {
    var names = S.fallback && Array.isArray(S.fallback.models) ? S.fallback.models : [];
    var pick = names.filter(function (n) { return S.fbEdit.chain.indexOf(n) < 0; })[0];
    S.fbEdit.chain.push(pick || '');
    markFb();
  }
  function saveFb() {
    var e = S.fbEdit;
    post('/config/fallback', { enabled: e.enabled, retries: e.retries, chain: e.chain.filter(function (m) { return m; }) }).then(function (v) {
      S.fallback = v;
      S.fbDirty = false;
      drawFallback();
      reportPersist(v, '备用模型已保存');
    }, function (err) { toast('保存失败：' + err.message, true); });
  }

  // ---- proxy ----
  function pxSaved() {
    var p = S.proxy || {};
    return { enabled: p.enabled === true, url: p.url || '', no_proxy: p.no_proxy || '' };
  }
  function drawProxy() {
    if (!S.proxy) return;
    if (!S.pxDirty) S.pxEdit = pxSaved();
    var e = S.pxEdit;
    $('pxEnabled').checked = e.enabled;
    if (document.activeElement !== $('pxUrl')) $('pxUrl').value = e.url;
    if (document.activeElement !== $('pxNoProxy')) $('pxNoProxy').value = e.no_proxy;
    var up = S.proxy.upstream || '';
    $('pxUpstream').textContent = up ? (looksPlainUrl(up) ? up : '密文地址') : '—';
    $('pxTag').textContent = S.pxDirty ? '未保存' : (S.proxy.active ? '已启用' : '未启用');
    $('pxTag').className = 'tag' + (S.pxDirty ? ' warn' : '');
  }
  function markPx() {
    S.pxEdit = { enabled: $('pxEnabled').checked, url: $('pxUrl').value, no_proxy: $('pxNoProxy').value };
    S.pxDirty = true;
    drawProxy();
  }
  function testPx() {
    var url = $('pxUrl').value.trim();
    if (!url) { toast('请先填写代理地址', true); return; }
    post('/config/proxy/test', { url: url, no_proxy: $('pxNoProxy').value.trim() }).then(function (v) {
      toast(v.ok === false ? '代理不通：' + (v.error || '') : '代理连通', v.ok === false);
    }, function (e) { toast('代理不通：' + e.message, true); });
  }
  function savePx() {
    var e = { enabled: $('pxEnabled').checked, url: $('pxUrl').value.trim(), no_proxy: $('pxNoProxy').value.trim() };
    if (e.enabled && !e.url) { toast('启用代理需要填写代理地址', true); return; }
    post('/config/proxy', e).then(function (v) {
      S.proxy = v;
      S.pxDirty = false;
      drawProxy();
      reportPersist(v, '代理已保存');
    }, function (err) { toast('保存失败：' + err.message, true); });
  }

  // ---- agents (desktop channel) ----
  function hasIpc() { return !!(window.ipc && typeof window.ipc.postMessage === 'function'); }
  var IPC_WAITS = { 'agent-list': 8000, 'agent-connect': 300000 };
  function ipcRequest(channel, payload) {
    return new Promise(function (resolve, reject) {
      var id = S.ipcNext++;
      var timer = setTimeout(function () {
        delete S.ipcWaiting[id];
        reject(new Error('原生侧响应超时'));
      }, IPC_WAITS[channel] || 10000);
      S.ipcWaiting[id] = { resolve: resolve, timer: timer };
      try {
        window.ipc.postMessage(JSON.stringify({ channel: channel, requestId: id, payload: payload }));
      } catch (e) {
        clearTimeout(timer);
        delete S.ipcWaiting[id];
        reject(e);
      }
    });
  }
  window.__agentIpcResult = function (requestId, result) {
    var w = S.ipcWaiting[requestId];
    if (!w) return;
    delete S.ipcWaiting[requestId];
    clearTimeout(w.timer);
    var value = result;
    if (typeof value === 'string') { try { value = JSON.parse(value); } catch (e) { /* keep the text */ } }
    w.resolve(value);
  };
  function guideText() {
    var base = apiBase();
    return '手动配置：在 Agent 的模型设置中填写\nbase_url: ' + base + '/v1\napi_key: 任意非空文本\n模型：填写「模型设置」中的模型名';
  }
  function guideTextEn() {
    var base = apiBase();
    return 'Manual setup: in the agent\'s model settings enter\nbase_url: ' + base + '/v1\napi_key: any non-empty text\nmodel: a model name from "Models"';
  }
  function drawGuide() {
    var g = $('agentGuide');
    g.textContent = guideText();
    g.setAttribute('data-en', guideTextEn());
  }
  function drawAgents() {
    var box = clear($('agentList'));
    if (!hasIpc()) {
      $('agentHint').textContent = '一键连接仅桌面版可用；浏览器中请用下方提示词手动配置';
      $('agentConnect').disabled = true;
      return;
    }
    $('agentHint').textContent = S.agents.length ? '选择要连接的 Agent' : '未发现本机 Agent';
    $('agentConnect').disabled = !S.agents.length;
    S.agents.forEach(function (a) {
      var cb = el('input', { type: 'checkbox', 'data-agent': a.id });
      cb.checked = a.selected !== false;
      cb.onchange = function () { a.selected = cb.checked; };
      box.appendChild(el('label', { cls: 'agent-item' }, [cb, ' ' + (a.name || a.id)]));
    });
  }
  function listAgents() {
    if (!hasIpc()) { drawAgents(); return; }
    ipcRequest('agent-list', {}).then(function (v) {
      var list = Array.isArray(v) ? v : (v && Array.isArray(v.agents) ? v.agents : []);
      S.agents = list.map(function (a) {
        return typeof a === 'string' ? { id: a, name: a, selected: true } : { id: a.id || a.name, name: a.name || a.id, selected: true };
      });
      drawAgents();
    }, function (e) {
      $('agentHint').textContent = e.message;
      toast(e.message, true);
    });
  }
  function connectAgents() {
    var chosen = S.agents.filter(function (a) { return a.selected !== false; });
    var lines = [];
    var out = $('agentSummary');
    $('agentConnect').disabled = true;
    var step = function (i) {
      if (i >= chosen.length) {
        lines.push('重启对应 Agent 后生效');
        out.textContent = lines.join('\n');
        out.hidden = false;
        $('agentConnect').disabled = false;
        return Promise.resolve();
      }
      var a = chosen[i];
      var once = function (manualPath) {
        return ipcRequest('agent-connect', { agent: a.id, manualPath: manualPath || '', baseUrl: apiBase() });
      };
      return once('').then(function (r) {
        if (r && r.status === 'manual_required') {
          return dialog({ title: a.name || a.id, text: '未找到配置文件，请输入配置文件路径', prompt: true }).then(function (path) {
            if (!path) return { status: 'skipped' };
            return once(path.trim());
          });
        }
        return r;
      }).then(function (r) {
        var parts = [(a.name || a.id) + '：' + (r && r.status ? r.status : 'ok')];
        if (r && r.backup) parts.push('备份：' + r.backup);
        if (r && Array.isArray(r.warnings) && r.warnings.length) parts.push('提示：' + r.warnings.join('；'));
        lines.push(parts.join(' · '));
      }, function (e) {
        lines.push((a.name || a.id) + '：' + e.message);
      }).then(function () { return step(i + 1); });
    };
    step(0);
  }

  // ---- narrow screens: the foldable cards become an accordion ----
  var narrow = window.matchMedia ? matchMedia('(max-width: 720px)') : null;
  function applyAccordion() {
    var cards = Array.prototype.slice.call(document.querySelectorAll('.card.foldable'));
    if (narrow && narrow.matches) {
      var first = true;
      cards.forEach(function (c) {
        if (c.hidden) return;
        c.classList.toggle('folded', !first);
        first = false;
      });
    } else {
      cards.forEach(function (c) { if (c.id !== 'agentCard') c.classList.remove('folded'); });
    }
  }
  function onCardTitle(ev) {
    var card = ev.currentTarget.parentNode;
    if (ev.target.closest('button, select, input')) return;
    var isNarrow = narrow && narrow.matches;
    if (!isNarrow && card.id !== 'agentCard') return;
    var opening = card.classList.contains('folded');
    if (isNarrow && opening) {
      document.querySelectorAll('.card.foldable').forEach(function (c) { if (c !== card) c.classList.add('folded'); });
    }
    card.classList.toggle('folded', !opening);
  }

  // ---- theme ----
  function currentTheme() { return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light'; }
  function labelTheme() { $('themeBtn').textContent = currentTheme() === 'dark' ? '浅色' : '深色'; }
  function toggleTheme() {
    var next = currentTheme() === 'dark' ? 'light' : 'dark';
    document.documentElement.setAttribute('data-theme', next);
    try { localStorage.setItem('vesk-theme', next); } catch (e) { /* theme lasts for this page only */ }
    labelTheme();
  }

  // ---- binding ----
  function bind() {
    $('refreshBtn').onclick = function () { load(); };
    $('themeBtn').onclick = toggleTheme;
    $('langBtn').onclick = function () {
      if (window.VQ_SET_LANG) window.VQ_SET_LANG(window.VQ_LANG && window.VQ_LANG() === 'en' ? 'zh' : 'en');
    };
    $('modelFilter').onchange = function () { S.filter = this.value; load(); };
    document.querySelectorAll('#viewSeg .seg-btn').forEach(function (b) {
      b.onclick = function () { S.view = b.getAttribute('data-view'); if (S.stats) { drawScope(); drawKpis(); drawChart(); } };
    });
    $('baselineBtn').onclick = function () {
      post('/stats/baseline', { action: 'reset' }).then(function () {
        S.view = 'window';
        toast('已从此刻开始统计');
        load();
      }, function (e) { toast('设置失败：' + e.message, true); });
    };
    document.querySelectorAll('#rangeSeg .seg-btn').forEach(function (b) {
      b.onclick = function () { S.hours = Number(b.getAttribute('data-h')); load(); };
    });
    $('billingRefresh').onclick = refreshBilling;
    $('levelSel').onchange = onLevelChange;
    $('llmIntensity').onchange = function () { sendComp({ llm_intensity: this.value }); };
    $('llmCode').onchange = function () { sendComp({ code_mode: this.value }); };
    $('llmToolArgs').onchange = function () { sendComp({ tool_args_mode: this.value }); };
    $('llmSource').onchange = onLlmSource;
    $('llmApiModel').onchange = onApiModel;
    $('localModelSel').onchange = onLocalModel;
    $('dlSource').onchange = function () { S.dlSource = this.value; };
    $('provGlobal').onchange = function () { switchProvider(this.value, ''); };
    document.querySelectorAll('.prov-proto').forEach(function (s) {
      s.onchange = function () { switchProvider(s.value, s.getAttribute('data-proto')); };
    });
    $('addProvBtn').onclick = function () { openProvider(null); };
    $('pmClose').onclick = $('pmCancel').onclick = closeProvider;
    $('provModal').addEventListener('mousedown', function (ev) { if (ev.target === $('provModal')) closeProvider(); });
    $('provModal').addEventListener('keydown', function (ev) { if (ev.key === 'Escape') closeProvider(); });
    $('pmSave').onclick = saveProvider;
    $('pmFetch').onclick = fetchProviderModels;
    $('pmTest').onclick = testProvider;
    $('pmBase').oninput = function () {
      var v = this.value.trim();
      $('pmBaseNote').textContent = v && !looksPlainUrl(v) ? '密文地址' : '';
    };
    $('pmAddBtn').onclick = function () {
      var names = $('pmAddModels').value.split(/[\s,，]+/).filter(function (n) { return n; });
      $('pmAddModels').value = '';
      addPicked(names, false);
    };
    $('pmFilter').oninput = drawPickedModels;
    $('pmAll').onclick = function () { S.pmAll.forEach(function (m) { S.pmSel[m] = true; }); drawPickedModels(); };
    $('pmNone').onclick = function () { S.pmAll.forEach(function (m) { S.pmSel[m] = false; }); drawPickedModels(); };
    $('modelSearch').oninput = drawModels;
    $('fbEnabled').onchange = function () { S.fbEdit.enabled = this.checked; markFb(); };
    $('fbRetries').onchange = function () { S.fbEdit.retries = Number(this.value); markFb(); };
    $('fbAdd').onclick = addFb;
    $('fbRevert').onclick = function () { S.fbDirty = false; drawFallback(); };
    $('fbSave').onclick = saveFb;
    $('pxEnabled').onchange = markPx;
    $('pxUrl').oninput = markPx;
    $('pxNoProxy').oninput = markPx;
    $('pxTest').onclick = testPx;
    $('pxSave').onclick = savePx;
    $('agentConnect').onclick = connectAgents;
    $('apiChip').onclick = function () {
      dialog({ title: '服务地址', text: '管理接口的地址（保存后页面重新加载）', prompt: true, value: apiBase() }).then(function (v) {
        if (v !== null) setApiBase(v);
      });
    };
    document.querySelectorAll('.card.foldable > .card-title').forEach(function (t) { t.addEventListener('click', onCardTitle); });
    if (narrow) {
      if (narrow.addEventListener) narrow.addEventListener('change', applyAccordion);
      else if (narrow.addListener) narrow.addListener(applyAccordion);
    }
    document.addEventListener('visibilitychange', onVisibility);
  }

  function start() {
    labelTheme();
    drawLegend();
    $('apiBaseText').textContent = apiBase();
    drawGuide();
    bind();
    applyAccordion();
    listAgents();
    load();
    if (!document.hidden) startTimer();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
