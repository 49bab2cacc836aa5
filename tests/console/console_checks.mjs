// Drives the console in the machine's headless Chromium against a running `tolvane`.
// Started by tests/e2e/console_browser_test with one argument: a JSON file naming the program,
// its configuration, home and data folders, its port, the test upstream and where screenshots
// go. This script starts the program itself (it stops and starts it for the offline check),
// puts a recording front between the page and the service, and prints one JSON line:
// {"checks":[{"name","ok","detail"}], "figures":{...}}.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const checks = [];
const figures = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const started = Date.now();
function check(name, ok, detail = '') {
  process.stderr.write(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${ok ? 'ok  ' : 'FAIL'} ${name}\n`);
  checks.push({ name, ok: !!ok, detail: typeof detail === 'string' ? detail : JSON.stringify(detail) });
}
function same(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(name, a === e, a === e ? '' : `got ${a}, expected ${e}`);
}

// ---- the program under test ----
let child = null;
function serviceEnv() {
  const env = { ...process.env, HOME: cfg.home, BRASQUEL_DATA_DIR: cfg.data, NO_COLOR: '1', TZ: 'UTC', ...(cfg.env || {}) };
  for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy', 'BRASQUEL_CONFIG', 'USERPROFILE']) delete env[k];
  return env;
}
function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}
async function waitFor(fn, limitMs, stepMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(stepMs);
  }
}
async function startService() {
  const out = fs.openSync(path.join(cfg.home, 'service.log'), 'a');
  child = spawn(cfg.binary, ['--config', cfg.config], { env: serviceEnv(), stdio: ['ignore', out, out] });
  fs.writeFileSync(cfg.pid_file, String(child.pid));
  return !!(await waitFor(() => portOpen(cfg.port), 20000));
}
async function stopService() {
  if (!child) return;
  const c = child;
  child = null;
  const gone = new Promise((r) => c.once('exit', r));
  c.kill('SIGTERM');
  await Promise.race([gone, sleep(10000)]);
}

// ---- the recording front: every request of the page passes here on its way to the service ----
const seen = []; // {method, path, t, body}
const front = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const body = Buffer.concat(parts);
    seen.push({ method: req.method, path: req.url, t: Date.now(), body: body.toString('utf8') });
    const up = http.request({ host: '127.0.0.1', port: cfg.port, method: req.method, path: req.url, headers: req.headers, agent: false }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    // A service that is down looks down to the page too: the connection just ends.
    up.on('error', () => req.socket.destroy());
    up.end(body);
  });
});
await new Promise((r) => front.listen(0, '127.0.0.1', r));
const FRONT = `http://127.0.0.1:${front.address().port}`;
const SERVICE = `http://127.0.0.1:${cfg.port}`;

const POLLED = ['/stats', '/providers', '/v1/models', '/config/compression', '/cache_diagnose', '/models/overrides',
  '/stats/history', '/stats/requests', '/billing', '/config/fallback', '/config/proxy'];
const pathOnly = (p) => p.split('?')[0];
const gets = (from, to = Infinity) => seen.filter((s) => s.method === 'GET' && s.t >= from && s.t < to && POLLED.includes(pathOnly(s.path)));
const posts = (p, from = 0) => seen.filter((s) => s.method === 'POST' && pathOnly(s.path) === p && s.t >= from);
// Poll cycles: each starts with a GET of /stats.
const cycles = (from, to = Infinity) => gets(from, to).filter((s) => pathOnly(s.path) === '/stats').map((s) => s.t);

// ---- browser ----
const browser = await puppeteer.launch({
  executablePath: cfg.chromium,
  headless: true,
  args: ['--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-default-apps',
    // Pages behind another tab keep their timers exact (visibility still changes).
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows', '--disable-features=Translate,MediaRouter', '--lang=zh-CN'],
});
const pageRequests = [];
const pageErrors = [];
const consoleErrors = [];
let downWindow = [0, 0];

async function consolePage({ width = 1280, height = 900, ipc = null, storedBase = true } = {}) {
  const page = await browser.newPage();
  await page.emulateTimezone('UTC');
  await page.setViewport({ width, height });
  page.on('request', (r) => pageRequests.push(r.url()));
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push({ text: m.text(), url: (m.location() || {}).url || '', t: Date.now() });
  });
  await page.evaluateOnNewDocument((base, mode, stored) => {
    if (stored) localStorage.setItem('brasquel_api_base', base);
    else localStorage.removeItem('brasquel_api_base');
    if (!mode) return;
    // A stand-in for the desktop channel: records what the page posts and the waits it sets.
    window.__ipcSent = [];
    window.__delays = [];
    const plainTimeout = window.setTimeout.bind(window);
    window.setTimeout = (fn, ms, ...rest) => { window.__delays.push(ms); return plainTimeout(fn, ms, ...rest); };
    const answer = (id, result) => plainTimeout(() => window.__agentIpcResult(id, result), 20);
    window.ipc = {
      postMessage(text) {
        window.__ipcSent.push(text);
        if (mode !== 'answering') return;
        const m = JSON.parse(text);
        if (m.channel === 'agent-list') answer(m.requestId, { agents: [{ id: 'codex', name: 'Codex' }, { id: 'claude', name: 'Claude Code' }] });
        if (m.channel === 'agent-connect' && m.payload.agent === 'codex') answer(m.requestId, { status: 'ok', backup: '/tmp/codex.bak', warnings: ['已保留原有配置'] });
        if (m.channel === 'agent-connect' && m.payload.agent === 'claude') {
          answer(m.requestId, m.payload.manualPath ? { status: 'ok' } : { status: 'manual_required' });
        }
      },
    };
  }, FRONT, ipc, storedBase);
  return page;
}
const text = (page, sel) => page.$eval(sel, (n) => n.textContent.trim()).catch(() => null);
const visible = (page, sel) => page.$eval(sel, (n) => !n.hidden && getComputedStyle(n).display !== 'none' && n.getClientRects().length > 0).catch(() => false);
async function waitText(page, sel, want, limitMs) {
  return !!(await waitFor(async () => {
    const t = await text(page, sel);
    return typeof want === 'function' ? want(t) : t === want;
  }, limitMs));
}
async function toastSeen(page, piece, limitMs = 3000) {
  return !!(await waitFor(() => page.$$eval('.toast', (ts, p) => ts.some((t) => t.textContent.includes(p)), piece), limitMs));
}
async function bodyOf(p, from) {
  const hit = await waitFor(() => posts(p, from)[0], 5000);
  return hit ? JSON.parse(hit.body) : null;
}

async function run() {
  if (!(await startService())) { check('service starts', false, 'no listener'); return; }

  // ---- asset routes, straight at the service ----
  const assets = [
    ['/', 'text/html; charset=utf-8'], ['/ui', 'text/html; charset=utf-8'], ['/?setup=1', 'text/html; charset=utf-8'],
    ['/style.css', 'text/css; charset=utf-8'], ['/style.css?v=12', 'text/css; charset=utf-8'],
    ['/app.js', 'application/javascript; charset=utf-8'], ['/app.js?v=99', 'application/javascript; charset=utf-8'],
    ['/i18n.js', 'application/javascript; charset=utf-8'], ['/i18n.js?v=14', 'application/javascript; charset=utf-8'],
    ['/icon.png', 'image/png'],
  ];
  const bodies = {};
  for (const [p, type] of assets) {
    const r = await fetch(SERVICE + p);
    const bytes = Buffer.from(await r.arrayBuffer());
    bodies[p] = bytes;
    same(`asset ${p}: status, type, no-store`, [r.status, r.headers.get('content-type'), r.headers.get('cache-control')], [200, type, 'no-store']);
  }
  check('asset / and /ui answer the same bytes', bodies['/'].equals(bodies['/ui']));
  check('asset query ignored', bodies['/'].equals(bodies['/?setup=1']) && bodies['/app.js'].equals(bodies['/app.js?v=99']) &&
    bodies['/style.css'].equals(bodies['/style.css?v=12']) && bodies['/i18n.js'].equals(bodies['/i18n.js?v=14']));
  check('asset page holds no version placeholder', !bodies['/'].toString('utf8').includes('__VQ_VERSION__'));
  check('asset page loads its files by relative address', ['href="style.css?v=12"', 'src="i18n.js?v=14"', 'src="app.js?v=12"', 'src="icon.png"']
    .every((s) => bodies['/'].toString('utf8').includes(s)));
  const png = bodies['/icon.png'];
  same('asset icon is a 256 x 256 RGBA PNG', [png.subarray(1, 4).toString(), png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], ['PNG', 256, 256, 8, 6]);
  figures.page_weight_bytes = ['/', '/style.css', '/app.js', '/i18n.js', '/icon.png'].reduce((n, p) => n + bodies[p].length, 0);
  figures.asset_bytes = Object.fromEntries(['/', '/style.css', '/app.js', '/i18n.js', '/icon.png'].map((p) => [p, bodies[p].length]));

  const chat = (model, messages) => fetch(SERVICE + '/v1/chat/completions', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ model, messages }),
  }).then((r) => r.status);
  // A download that ends before the page is opened (its file is already complete).
  const earlyJob = await fetch(SERVICE + '/models/local_download', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ id: cfg.download.finished_before }) }).then((r) => r.json());
  same('a complete file ends its download at once', earlyJob.job && earlyJob.job.status, 'done');

  // The agent page without answers runs beside the others: its 8 s wait ends on its own.
  const silent = await consolePage({ ipc: 'silent' });
  const silentStart = Date.now();
  await silent.goto(FRONT + '/');
  await sleep(1000);
  const early = await text(silent, '#agentHint');
  check('unanswered agent-list still waiting shortly after the start', Date.now() - silentStart < 6000 && early !== '原生侧响应超时', `${early} after ${Date.now() - silentStart} ms`);

  // ---- main page ----
  const page = await consolePage();
  const loadStart = Date.now();
  await page.goto(FRONT + '/');
  const firstStats = await page.waitForFunction(() => { const m = performance.getEntriesByName('first-statistics')[0]; return m ? m.startTime : 0; }, { timeout: 15000 }).then((h) => h.jsonValue()).catch(() => null);
  check('first statistics shown', firstStats !== null);
  figures.first_statistics_ms = firstStats === null ? null : Math.round(firstStats);

  // Statistics views.
  const seeded = cfg.seed;
  same('KPI source without a baseline is the whole history', [await text(page, '#kpiSource'), await text(page, '#kpiRequests')],
    ['来源：全部历史', String(seeded.request_rows)]);
  same('KPI input and output from the history totals', [await text(page, '#kpiInput'), await text(page, '#kpiOutput')],
    [seeded.kpi_input, seeded.kpi_output]);
  const chart = await page.evaluate(() => {
    const svg = document.getElementById('chart');
    const line = svg.querySelector('polyline[data-series="input"]');
    return { hours: svg.getAttribute('data-hours'), first: Number(svg.getAttribute('data-first-hour')), ys: line.getAttribute('points').split(' ').map((p) => Number(p.split(',')[1])), empty: !document.getElementById('chartEmpty').hidden };
  });
  const bottom = Math.max(...chart.ys);
  const filled = chart.ys.map((y, i) => (y < bottom ? i : -1)).filter((i) => i >= 0);
  same('chart has 24 hours ending with the current hour', [chart.hours, chart.first], ['24', seeded.current_hour - 23 * 3600]);
  same('chart draws the seeded hours and zero for the empty ones', filled, seeded.chart_filled_indexes);
  check('chart shows no empty note with data', !chart.empty && !(await visible(page, '#chartEmpty')));
  const histRows = () => page.$$eval('#historyTable tbody tr', (rs) => rs.map((r) => Array.from(r.cells).map((c) => c.textContent)));
  same('history over 24 hours is grouped by hour, newest first', (await histRows()).map((r) => r[0]), seeded.hour_keys);
  let mark = Date.now();
  await page.click('#rangeSeg [data-h="168"]');
  const byDay = await waitFor(async () => ((await text(page, '#histWhen')) === '日期' ? histRows() : null), 5000);
  same('history over 7 days is grouped by day, newest first', byDay && byDay.map((r) => r[0]), seeded.day_keys_168);
  same('history day rows sum their hours with the hit rate to one decimal', byDay && byDay[0], seeded.first_day_row_168);
  check('range change asks for 168 hours', gets(mark).some((s) => s.path.startsWith('/stats/history?hours=168')));
  await page.click('#rangeSeg [data-h="24"]');
  const recent = await page.$$eval('#recentTable tbody tr', (rs) => rs.map((r) => Array.from(r.cells).map((c) => c.textContent)));
  same('recent requests: the 30 latest, newest first', [recent.length, recent[0] && recent[0][1], recent[0] && recent[0][7], recent[29] && recent[29][1]],
    [30, seeded.newest_model, seeded.newest_cause, seeded.row30_model]);
  // A model filter narrows the history, the requests and the diagnosis; "全部模型" lifts it.
  mark = Date.now();
  await page.select('#modelFilter', 'm-b');
  await waitFor(() => gets(mark).length >= 11, 5000);
  await sleep(400);
  const filtered = gets(mark).map((s) => s.path);
  check('model filter asks for that model', ['/stats?model=m-b', '/cache_diagnose?model=m-b', '/stats/history?hours=24&model=m-b',
    '/stats/requests?limit=30&model=m-b'].every((p) => filtered.includes(p)), filtered.join(' '));
  const onlyB = await page.$$eval('#recentTable tbody tr', (rs) => rs.map((r) => r.cells[1].textContent));
  check('model filter: recent requests of that model only', onlyB.length > 0 && onlyB.every((m) => m === 'm-b'), onlyB.join(','));
  mark = Date.now();
  await page.select('#modelFilter', '');
  await waitFor(() => gets(mark).length >= 11, 5000);
  check('全部模型 lifts the filter', gets(mark).some((s) => s.path === '/stats') && !gets(mark).some((s) => s.path.includes('model=')));
  check('billing card stays hidden without a billing service', !(await visible(page, '#billingCard')));

  // Two turns through the gateway give the diagnosis something to say.
  const turn1 = [{ role: 'system', content: 'You are terse. Now: ' + new Date().toISOString() }, { role: 'user', content: 'hello' }];
  const s1 = await chat('m-a', turn1);
  const s2 = await chat('m-a', [{ role: 'system', content: 'You are terse. Now: ' + new Date(Date.now() + 1000).toISOString() }, turn1[1],
    { role: 'assistant', content: 'ok' }, { role: 'user', content: 'again' }]);
  same('model requests through the gateway answer', [s1, s2], [200, 200]);

  mark = Date.now();
  await page.click('#refreshBtn');
  await waitFor(() => gets(mark).some((s) => s.path === '/cache_diagnose'), 3000);
  await sleep(500);
  const diag = await (await fetch(SERVICE + '/cache_diagnose')).json();
  const shown = await page.$$eval('#diagFindings li', (ls) => ls.map((l) => ({
    title: l.querySelector('.f-title').textContent, advice: (l.querySelector('.f-advice') || {}).textContent || '',
    count: (l.querySelector('.f-count') || {}).textContent || '' })));
  const want = (diag.findings || []).map((f) => ({ title: f.title, advice: f.advice ? '建议：' + f.advice : '', count: f.count > 1 ? '×' + f.count : '' }));
  check('diagnosis has findings to show', want.length > 0, JSON.stringify(diag.findings));
  same('diagnosis card lists the findings', shown, want);
  const warns = (diag.findings || []).filter((f) => f.level === 'warn').length;
  same('diagnosis tag counts the warnings', await text(page, '#diagTag'), warns ? `${warns} 项需关注` : '状态良好');
  same('diagnosis metrics', await page.$$eval('#diagMetrics .metric b', (bs) => bs.map((b) => b.textContent)),
    [diag.summary.ssr.toFixed(1) + '%', diag.summary.shr.toFixed(1) + '%', diag.summary.shr_warm.toFixed(1) + '%', String(diag.summary.conversations)]);

  // Baseline: the current period, then the whole history again without any request. The
  // baseline has whole seconds: a second's pause keeps the turns above out of the new period.
  await sleep(1100);
  mark = Date.now();
  await page.click('#baselineBtn');
  same('baseline reset posts {"action":"reset"}', await bodyOf('/stats/baseline', mark), { action: 'reset' });
  check('KPI source after a reset is the current period',
    await waitText(page, '#kpiSource', '来源：当前时段', 5000) && (await text(page, '#kpiRequests')) === '0');
  check('baseline hint names its start', ((await text(page, '#baselineHint')) || '').startsWith('当前时段起于 '));
  mark = Date.now();
  await page.click('#viewSeg [data-view="all"]');
  same('all-history view changes the KPIs at once', [await text(page, '#kpiSource'), Number(await text(page, '#kpiRequests')) >= seeded.request_rows, await text(page, '#baselineHint')],
    ['来源：全部历史', true, '显示全部历史（保留 90 天）']);
  check('all-history view sends no request', seen.filter((s) => s.t >= mark).length === 0);
  await page.click('#viewSeg [data-view="window"]');
  await fetch(SERVICE + '/stats/baseline', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"action":"clear"}' });

  // ---- polling ----
  const pollFrom = Date.now();
  await waitFor(() => cycles(pollFrom).length >= 2, 14000);
  const c = cycles(pollFrom);
  const gap = c.length >= 2 ? c[1] - c[0] : null;
  check('polls every 6 s', gap !== null && gap > 5000 && gap < 8000, `gap ${gap} ms`);
  const oneCycle = gets(c[0] || 0, (c[0] || 0) + 1500).map((s) => pathOnly(s.path)).sort();
  same('one cycle reads the eleven endpoints', oneCycle, [...POLLED].sort());
  figures.poll_gap_ms = gap;

  const other = await browser.newPage();
  await other.bringToFront();
  const hiddenFrom = Date.now();
  same('page is hidden behind another tab', await page.evaluate(() => document.visibilityState), 'hidden');
  await sleep(7000);
  same('no requests while hidden', gets(hiddenFrom + 200).length, 0);
  const backAt = Date.now();
  await page.bringToFront();
  await waitFor(() => gets(backAt).length >= 11, 3000);
  await sleep(1500);
  const afterBack = gets(backAt).map((s) => pathOnly(s.path)).sort();
  same('one cycle at once on return', afterBack, [...POLLED].sort());
  await other.close();

  // Service down and back.
  downWindow = [Date.now(), 0];
  await stopService();
  check('service down shows 离线', await waitText(page, '#liveText', '离线', 9000));
  check('service down raises the load-failure toast', await toastSeen(page, '数据加载失败：', 3000));
  await startService();
  check('service back shows 实时', await waitText(page, '#liveText', '实时', 9000));
  downWindow[1] = Date.now();

  // Without a stored address the page reads the service it was served by (any port).
  const own = await consolePage({ storedBase: false });
  await own.goto(FRONT + '/');
  check('without a stored address the page reads its own origin', await waitText(own, '#liveText', '实时', 9000));
  await own.close();

  // ---- settings ----
  // Compression level: lossy levels ask first; cancel sends nothing.
  const levelCases = [
    { name: 'lossy level cancelled', level: 'aggressive', dialog: 'cancel', post: null },
    { name: 'lossy level confirmed', level: 'aggressive', dialog: 'ok', post: { level: 'aggressive' } },
    { name: 'lossless level without a question', level: 'lossless', dialog: null, post: { level: 'lossless' } },
  ];
  const compNow = async () => (await (await fetch(SERVICE + '/config/compression')).json());
  const levels = (await compNow()).levels;
  let inForce = (await compNow()).level;
  for (const lc of levelCases) {
    mark = Date.now();
    await page.select('#levelSel', lc.level);
    if (lc.dialog) {
      const risk = levels.find((l) => l.id === lc.level).risk;
      check(`${lc.name}: risk shown`, await waitText(page, '#dlgText', risk, 3000));
      await page.click(lc.dialog === 'ok' ? '#dlgOk' : '#dlgCancel');
    }
    if (lc.post) {
      same(`${lc.name}: posts {"level"}`, await bodyOf('/config/compression', mark), lc.post);
      inForce = lc.post.level;
    } else {
      await sleep(500);
      same(`${lc.name}: nothing posted`, posts('/config/compression', mark).length, 0);
    }
    // The recorder sees the POST before the service has answered it: wait for the answer.
    const levelPair = async () => [(await compNow()).level, await page.$eval('#levelSel', (s) => s.value)];
    await waitFor(async () => { const [a, b] = await levelPair(); return a === inForce && b === inForce; }, 3000);
    same(`${lc.name}: level in force and shown`, await levelPair(), [inForce, inForce]);
  }

  // Provider dialog: names the service would refuse are refused on the page first.
  await page.click('#addProvBtn');
  check('provider dialog opens', await visible(page, '#provModal') && (await page.$('#provModal .pm-body')) !== null);
  for (const bad of ['bad name', '', 'a/b', 'x'.repeat(65)]) {
    mark = Date.now();
    await page.$eval('#pmName', (n, v) => { n.value = v; }, bad);
    await page.click('#pmSave');
    check(`provider name ${JSON.stringify(bad)} refused before any request`, await toastSeen(page, '名称只能包含', 2000) && posts('/providers', mark).length === 0);
  }
  mark = Date.now();
  await page.$eval('#pmName', (n) => { n.value = 'added.one'; });
  await page.type('#pmLabel', 'Added');
  await page.type('#pmBase', cfg.upstream);
  await page.type('#pmKey', 'sk-added');
  await page.type('#pmAddModels', 'm-new');
  await page.click('#pmAddBtn');
  await page.click('#pmSave');
  same('provider save posts the dialog', await bodyOf('/providers', mark),
    { name: 'added.one', label: 'Added', protocol: 'openai', base_url: cfg.upstream, api_key: 'sk-added', models: ['m-new'], enabled: true });
  check('provider dialog closes after saving', await waitFor(async () => !(await visible(page, '#provModal')), 3000));
  check('"persisted": false shows （未写回配置文件）', await toastSeen(page, '（未写回配置文件）', 3000));
  same('the next model request uses the new provider', await chat('m-new', [{ role: 'user', content: 'via added' }]), 200);

  // Fallback: the edit buffer outlives a refresh until saved.
  await page.click('#fbAdd');
  check('fallback edit marks 未保存', await waitText(page, '#fbTag', '未保存', 2000));
  mark = Date.now();
  await waitFor(() => gets(mark).some((s) => s.path === '/config/fallback'), 8000);
  await sleep(500);
  same('fallback edit survives a refresh', [await text(page, '#fbTag'), await page.$$eval('#fbChain select', (ss) => ss.map((s) => s.value))], ['未保存', ['m-a']]);
  mark = Date.now();
  await page.click('#fbSave');
  same('fallback save posts the buffer', await bodyOf('/config/fallback', mark), { enabled: true, retries: 1, chain: ['m-a'] });
  check('fallback saved clears 未保存', await waitText(page, '#fbTag', (t) => t !== '未保存', 3000));
  same('fallback chain in force', (await (await fetch(SERVICE + '/config/fallback')).json()).chain, ['m-a']);

  // Proxy: a URL is needed to turn it on; a save sends the three fields.
  mark = Date.now();
  await page.click('#pxEnabled');
  await page.$eval('#pxUrl', (n) => { n.value = ''; n.dispatchEvent(new Event('input')); });
  await page.click('#pxSave');
  check('proxy on without a URL refused before any request', await toastSeen(page, '启用代理需要填写代理地址', 2000) && posts('/config/proxy', mark).length === 0);
  await page.type('#pxUrl', 'http://127.0.0.1:3128');
  await page.$eval('#pxNoProxy', (n) => { n.value = '127.0.0.1,localhost'; n.dispatchEvent(new Event('input')); });
  check('proxy edit marks 未保存', await waitText(page, '#pxTag', '未保存', 2000));
  await page.click('#pxSave');
  same('proxy save posts enabled, url and no_proxy', await bodyOf('/config/proxy', mark), { enabled: true, url: 'http://127.0.0.1:3128', no_proxy: '127.0.0.1,localhost' });
  const px = await (await fetch(SERVICE + '/config/proxy')).json();
  same('proxy in force', [px.enabled, px.url, px.no_proxy], [true, 'http://127.0.0.1:3128', '127.0.0.1,localhost']);
  check('proxy saved clears 未保存', await waitText(page, '#pxTag', (t) => t !== '未保存', 3000));
  mark = Date.now();
  await page.click('#pxEnabled');
  await page.click('#pxSave');
  same('proxy turned off again', (await bodyOf('/config/proxy', mark) || {}).enabled, false);

  // Local scoring model: a download started here polls every second and is chosen when done.
  mark = Date.now();
  await page.select('#levelSel', 'llm');
  await waitFor(() => visible(page, '#dlgMask'), 3000);
  await page.click('#dlgOk');
  same('level llm posted', await bodyOf('/config/compression', mark), { level: 'llm' });
  check('local model row shown', !!(await waitFor(() => page.$(`#localModels [data-dl="${cfg.download.id}"]`), 6000)));
  mark = Date.now();
  await page.click(`#localModels [data-dl="${cfg.download.id}"]`);
  await waitFor(() => visible(page, '#dlgMask'), 3000);
  await page.click('#dlgOk');
  same('download posts {"id","source"}', await bodyOf('/models/local_download', mark), { id: cfg.download.id, source: 'auto' });
  const chosen = await waitFor(() => posts('/config/compression', mark)[0], 15000);
  same('finished download becomes the local model', chosen && JSON.parse(chosen.body), { llm_model_path: cfg.download.path });
  const catalogReads = seen.filter((s) => s.method === 'GET' && s.path === '/models/local_catalog' && s.t >= mark && (!chosen || s.t <= chosen.t)).map((s) => s.t);
  const gaps = catalogReads.slice(1).map((t, i) => t - catalogReads[i]);
  check('download progress read every second', gaps.length >= 2 && gaps.every((g) => g > 700 && g < 2000), JSON.stringify(gaps));
  figures.catalog_gaps_ms = gaps;
  check('download end raises a toast', await toastSeen(page, '模型下载完成', 3000));
  check('a download finished before the page was opened raises no toast',
    !(await page.$$eval('.toast', (ts) => ts.some((t) => t.textContent.includes('Qwen2.5 0.5B')))));

  // Scoring through an API model: with none set, the first configured model goes with it.
  mark = Date.now();
  await page.select('#llmSource', 'api');
  same('scoring source api sends the first configured model', await bodyOf('/config/compression', mark),
    { llm_source: 'api', llm_api_provider: 'up', llm_api_model: 'm-a' });
  check('scoring model select shown for the api source', await waitFor(() => visible(page, '#apiModelRow'), 3000) &&
    (await page.$eval('#llmApiModel', (s) => s.value)) === 'up||m-a');

  // ---- agent card ----
  same('agent card in a browser: disabled with the manual hint', [await text(page, '#agentHint'), await page.$eval('#agentConnect', (b) => b.disabled)],
    ['一键连接仅桌面版可用；浏览器中请用下方提示词手动配置', true]);
  check('agent instructions use the stored API base', ((await text(page, '#agentGuide')) || '').includes(`base_url: ${FRONT}/v1`));
  const sent = await silent.evaluate(() => window.__ipcSent);
  same('desktop channel: the first request', sent[0], JSON.stringify({ channel: 'agent-list', requestId: 1, payload: {} }));
  // Its wait is 8 s: not over a few seconds in, over well after.
  await waitFor(() => Date.now() - silentStart > 9000, 12000, 200);
  same('unanswered agent-list fails with 原生侧响应超时', await text(silent, '#agentHint'), '原生侧响应超时');
  check('agent-list waits 8 s', (await silent.evaluate(() => window.__delays)).includes(8000));
  await silent.close();
  const answering = await consolePage({ ipc: 'answering' });
  await answering.goto(FRONT + '/');
  await waitFor(() => answering.$$eval('#agentList input', (l) => l.length === 2), 5000);
  await answering.click('#agentCard .card-title');
  await answering.click('#agentConnect');
  check('manual_required asks for the file path', await waitFor(() => visible(answering, '#dlgInput'), 5000));
  await answering.type('#dlgInput', '/home/u/.claude/settings.json');
  await answering.click('#dlgOk');
  await waitFor(() => visible(answering, '#agentSummary'), 5000);
  const ipc = await answering.evaluate(() => ({ sent: window.__ipcSent.map((t) => JSON.parse(t)), delays: window.__delays }));
  same('agent-connect requests, the manual retry included', ipc.sent.slice(1), [
    { channel: 'agent-connect', requestId: 2, payload: { agent: 'codex', manualPath: '', baseUrl: FRONT } },
    { channel: 'agent-connect', requestId: 3, payload: { agent: 'claude', manualPath: '', baseUrl: FRONT } },
    { channel: 'agent-connect', requestId: 4, payload: { agent: 'claude', manualPath: '/home/u/.claude/settings.json', baseUrl: FRONT } },
  ]);
  check('desktop channel waits 8 s for the list and 300 s for a connection', ipc.delays.includes(8000) && ipc.delays.filter((d) => d === 300000).length === 3, JSON.stringify(ipc.delays.filter((d) => d > 5000)));
  const summary = (await text(answering, '#agentSummary')) || '';
  check('agent summary lists results and ends with the restart note', summary.includes('Codex：ok · 备份：/tmp/codex.bak · 提示：已保留原有配置') &&
    summary.includes('Claude Code：ok') && summary.endsWith('重启对应 Agent 后生效'), summary);
  await answering.close();

  // ---- language and theme (polling stopped behind another tab, so nothing else changes) ----
  const cover = await browser.newPage();
  await cover.bringToFront();
  await sleep(3000); // toasts leave
  const snapshot = () => page.evaluate(() => {
    const attrs = Array.from(document.querySelectorAll('[title],[placeholder],[aria-label]')).map((n) => ['title', 'placeholder', 'aria-label'].map((a) => n.getAttribute(a)).join('|'));
    return { html: document.querySelector('main').innerHTML + document.querySelector('header').innerHTML + document.querySelector('footer').innerHTML +
      document.getElementById('provModal').innerHTML + document.getElementById('dlgMask').innerHTML, title: document.title, attrs };
  });
  const zh = await snapshot();
  await page.evaluate(() => document.getElementById('langBtn').click());
  const english = [
    ['#liveText', 'Live'], ['#refreshBtn', 'Refresh'], ['#baselineBtn', 'Start counting now'], ['#kpiSource', 'Source: All history'],
    ['#fbSave', 'Save'], ['#diagCard .card-title', null], ['#agentHint', 'One-click connect needs the desktop app; in a browser, follow the instructions below'],
  ];
  for (const [sel, want] of english) {
    if (want === null) continue;
    same(`English: ${sel}`, await text(page, sel), want);
  }
  same('English: attributes and document', await page.evaluate(() => [document.getElementById('modelSearch').placeholder, document.getElementById('themeBtn').getAttribute('aria-label'), document.documentElement.lang, document.title]),
    ['search models or providers', 'Switch theme', 'en', 'Tolvane Console']);
  check('English: instructions replaced whole', ((await text(page, '#agentGuide')) || '').startsWith('Manual setup:'));
  await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.id = 'probeUnknown';
    probe.textContent = '词典里没有的一句话';
    const known = document.createElement('div');
    known.id = 'probeKnown';
    known.textContent = '  保存失败：未知原因 ';
    document.querySelector('main').append(probe, known);
  });
  await sleep(200);
  same('English: unknown text stays Chinese, new nodes are translated', [await page.$eval('#probeUnknown', (n) => n.textContent), await page.$eval('#probeKnown', (n) => n.textContent)],
    ['词典里没有的一句话', '  Save failed: 未知原因 ']);
  await page.evaluate(() => { document.getElementById('probeUnknown').remove(); document.getElementById('probeKnown').remove(); });
  same('language stored', await page.evaluate(() => localStorage.getItem('tolvane-lang')), 'en');
  await page.evaluate(() => document.getElementById('langBtn').click());
  const back = await snapshot();
  check('switching back restores every text exactly', JSON.stringify(back) === JSON.stringify(zh),
    firstDiff(zh.html, back.html));
  same('Chinese again: document language', await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('tolvane-lang')]), ['zh-CN', 'zh']);

  await cover.close();
  await page.bringToFront();
  // Theme follows its storage key, and the button writes it.
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => localStorage.setItem('vesk-theme', t), theme);
    await page.reload();
    same(`theme ${theme} from storage`, await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme);
  }
  await page.click('#themeBtn');
  same('theme button flips and stores', await page.evaluate(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('vesk-theme')]), ['dark', 'dark']);
  await page.evaluate(() => localStorage.setItem('tolvane-lang', 'en'));
  await page.reload();
  check('stored English applies on load', await waitText(page, '#refreshBtn', 'Refresh', 3000));
  await page.evaluate(() => localStorage.setItem('tolvane-lang', 'zh'));

  // ---- screenshots, and the accordion on a narrow screen ----
  for (const [width, theme] of [[1280, 'light'], [1280, 'dark'], [700, 'light'], [700, 'dark']]) {
    await page.setViewport({ width, height: 900 });
    await page.evaluate((t) => localStorage.setItem('vesk-theme', t), theme);
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('first-statistics').length > 0, { timeout: 15000 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await sleep(300);
    if (width === 700) {
      const open = await page.$$eval('.card.foldable', (cs) => cs.filter((c) => !c.hidden && !c.classList.contains('folded')).map((c) => c.id));
      same(`accordion at ${width} px (${theme}): only the first card open`, open, ['scopeCard']);
    }
    await page.screenshot({ path: path.join(cfg.shots, `console-${width}-${theme}.png`), fullPage: true });
  }
  await page.click('#historyCard .card-title');
  same('accordion: opening one card closes the others', await page.$$eval('.card.foldable', (cs) => cs.filter((c) => !c.hidden && !c.classList.contains('folded')).map((c) => c.id)), ['historyCard']);

  // ---- nothing but the gateway, and a quiet console ----
  const foreign = pageRequests.filter((u) => !u.startsWith(FRONT + '/') && !u.startsWith('data:') && u !== 'about:blank');
  check('the page loads nothing from any other host', foreign.length === 0, foreign.slice(0, 5).join(' '));
  figures.page_requests = pageRequests.length;
  check('no script error on the page', pageErrors.length === 0, pageErrors.slice(0, 3).join(' | '));
  const unexpected = consoleErrors.filter((e) => !(e.t >= downWindow[0] && e.t <= downWindow[1]) &&
    !(e.text.startsWith('Failed to load resource') && /\/billing$/.test(e.url)));
  check('no error in the page console', unexpected.length === 0, JSON.stringify(unexpected.slice(0, 3)));
  figures.console_errors = unexpected.length;
  figures.billing_404_messages = consoleErrors.filter((e) => /\/billing$/.test(e.url)).length;
  figures.load_to_first_statistics_wall_ms = firstStats === null ? null : Date.now() - loadStart > 0 ? Math.round(firstStats) : null;
}

function firstDiff(a, b) {
  if (a === b) return '';
  let i = 0;
  while (i < a.length && a[i] === b[i]) i++;
  return `at ${i}: ${JSON.stringify(a.slice(Math.max(0, i - 60), i + 60))} vs ${JSON.stringify(b.slice(Math.max(0, i - 60), i + 60))}`;
}

try {
  await run();
} catch (e) {
  check('script ran to the end', false, e && e.stack ? e.stack : String(e));
} finally {
  await browser.close().catch(() => {});
  await stopService();
  front.close();
}
console.log(JSON.stringify({ checks, figures }));
process.exit(0);
