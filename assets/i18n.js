// The console is written in Chinese; this script shows it in English when asked, by rewriting
// the page's Chinese texts in place and remembering each original so the switch back is exact.
(function () {
  'use strict';

  var KEY = 'tolvane-lang';
  var HAN = /[\u4e00-\u9fff]/;
  var SKIP = { SCRIPT: 1, STYLE: 1, PRE: 1, CODE: 1, TEXTAREA: 1 };
  var ATTRS = ['title', 'placeholder', 'aria-label'];

  // Whole texts, looked up without their surrounding white space.
  var DICT = {
    'Tolvane 控制台': 'Tolvane Console',
    '本地大模型网关 · 省 token 控制台': 'Local LLM gateway · token savings console',
    '连接中': 'Connecting',
    '更新于': 'Updated',
    '刷新': 'Refresh',
    '深色': 'Dark',
    '浅色': 'Light',
    '实时': 'Live',
    '离线': 'Offline',
    '统计范围与时段': 'Scope and period',
    '统计范围': 'Scope',
    '全部模型': 'All models',
    '统计时段': 'Period',
    '当前时段': 'Current period',
    '全部历史': 'All history',
    '本次运行': 'This run',
    '从此刻开始统计': 'Start counting now',
    '已从此刻开始统计': 'Counting starts now',
    '基线未设置 · 等同全部历史': 'No baseline · same as all history',
    '显示全部历史（保留 90 天）': 'Showing all history (kept 90 days)',
    '模型覆盖': 'Model override',
    '输入 tokens': 'Input tokens',
    '输出 tokens': 'Output tokens',
    '总 tokens': 'Total tokens',
    '请求数': 'Requests',
    '缓存命中': 'Cache hits',
    '缓存写入': 'Cache writes',
    '压缩节省': 'Compression savings',
    '净节省 tokens': 'Net tokens saved',
    '净节省': 'Net saved',
    '按厂商公开牌价估算': 'Estimated from list prices',
    '该上游不回报缓存写入': 'This upstream does not report cache writes',
    '24 小时趋势': 'Last 24 hours',
    '暂无统计，发送请求后即可看到曲线': 'No statistics yet: send a request to see the curves',
    '账户计费': 'Account billing',
    '刷新计费': 'Refresh billing',
    '历史统计': 'History',
    '24 小时': '24 hours',
    '7 天': '7 days',
    '30 天': '30 days',
    '时段': 'Hour',
    '日期': 'Day',
    '请求': 'Requests',
    '输入': 'Input',
    '输出': 'Output',
    '缓存读': 'Cache read',
    '缓存写': 'Cache write',
    '命中率': 'Hit rate',
    '最近请求': 'Recent requests',
    '时间': 'Time',
    '模型': 'Model',
    '供应商': 'Provider',
    '命中': 'Hits',
    '原因': 'Cause',
    '暂无数据': 'No data',
    '暂无请求': 'No requests',
    '压缩等级': 'Compression level',
    '等级': 'Level',
    '自定义': 'Custom',
    '抽取强度': 'Extraction strength',
    '保守': 'Conservative',
    '均衡': 'Balanced',
    '激进': 'Aggressive',
    '代码处理': 'Code handling',
    '保护': 'Protect',
    '结构化': 'Structural',
    '按分数': 'By score',
    '工具参数': 'Tool arguments',
    '关闭': 'Off',
    '摘要': 'Digest',
    '评分来源': 'Scoring source',
    '本地模型': 'Local model',
    'API 模型': 'API model',
    '评分模型': 'Scoring model',
    '下载源': 'Download source',
    '自动选择': 'Automatic',
    '未选择': 'None chosen',
    '（未选择）': '(none)',
    '下载': 'Download',
    '继续下载': 'Resume',
    '取消': 'Cancel',
    '下载本地模型': 'Download a local model',
    '已切换本地模型': 'Local model switched',
    '运行中': 'running',
    '未运行': 'stopped',
    '缓存命中诊断': 'Cache hit diagnosis',
    '稳定前缀率': 'Stable prefix rate',
    '缓存命中率': 'Cache hit rate',
    '热会话命中率': 'Warm hit rate',
    '会话数': 'Conversations',
    '状态良好': 'All good',
    '供应商切换': 'Providers',
    '＋ 添加供应商': '+ Add provider',
    '添加供应商': 'Add provider',
    '编辑供应商': 'Edit provider',
    '删除供应商': 'Delete provider',
    '全局供应商': 'Global provider',
    'Chat 协议': 'Chat protocol',
    'Responses 协议': 'Responses protocol',
    'Anthropic 协议': 'Anthropic protocol',
    '跟随上游默认（未指定）': 'Upstream default (none chosen)',
    '跟随全局': 'Follow global',
    '上游默认': 'upstream default',
    '还没有供应商，点击「＋ 添加供应商」': 'No providers yet: click "+ Add provider"',
    '全局': 'Global',
    '编辑': 'Edit',
    '设为全局': 'Make global',
    '删除': 'Delete',
    '已切换': 'Switched',
    '已删除': 'Deleted',
    '名称': 'Name',
    '显示名': 'Label',
    '协议': 'Protocol',
    '启用': 'Enabled',
    '接口地址': 'Base URL',
    '密文地址': 'Encrypted address',
    '↓ 一键获取模型': '↓ Fetch models',
    '⚡ 测试连接': '⚡ Test connection',
    '添加': 'Add',
    '全选': 'All',
    '全不选': 'None',
    '保存': 'Save',
    '暂无模型：一键获取或手动输入': 'No models: fetch them or type them in',
    '连接成功': 'Connected',
    '名称只能包含字母、数字、_ . -，1 到 64 个字符': 'The name may hold letters, digits, _ . - only, 1 to 64 characters',
    '供应商已保存': 'Provider saved',
    '模型设置': 'Models',
    '当前默认：': 'Current default:',
    '未设置': 'not set',
    '设为默认': 'Make default',
    '已默认': 'Default',
    '复制': 'Copy',
    '暂无模型': 'No models',
    '已设为默认': 'Default set',
    '已清除默认': 'Default cleared',
    '已复制': 'Copied',
    '复制失败': 'Copy failed',
    '备用模型': 'Fallback models',
    '启用备用模型': 'Use fallback models',
    '重试次数': 'Retries',
    '不重试': 'No retry',
    '＋ 添加 fallback': '+ Add fallback',
    '恢复': 'Revert',
    '移除': 'Remove',
    '上移': 'Move up',
    '下移': 'Move down',
    '链为空：失败时不切换模型': 'Empty chain: no model switch on failure',
    '未保存': 'Unsaved',
    '已启用': 'On',
    '已停用': 'Off',
    '未启用': 'Off',
    '备用模型已保存': 'Fallback saved',
    '网络代理': 'Network proxy',
    '启用代理': 'Use a proxy',
    '代理地址': 'Proxy URL',
    '不走代理': 'No proxy for',
    '当前上游：': 'Upstream in use:',
    '测试连通': 'Test',
    '代理连通': 'Proxy reachable',
    '请先填写代理地址': 'Enter a proxy URL first',
    '启用代理需要填写代理地址': 'A proxy URL is needed to turn the proxy on',
    '代理已保存': 'Proxy saved',
    '连接 Agent': 'Connect agents',
    '一键连接': 'Connect',
    '一键连接仅桌面版可用；浏览器中请用下方提示词手动配置': 'One-click connect needs the desktop app; in a browser, follow the instructions below',
    '选择要连接的 Agent': 'Choose the agents to connect',
    '未发现本机 Agent': 'No local agents found',
    '重启对应 Agent 后生效': 'Restart each agent for the change to apply',
    '原生侧响应超时': 'The desktop app did not answer in time',
    '未找到配置文件，请输入配置文件路径': 'Configuration file not found: enter its path',
    '服务地址': 'Service address',
    '管理接口的地址（保存后页面重新加载）': 'Address of the management API (the page reloads after saving)',
    '提示': 'Notice',
    '确定': 'OK',
    '请确认': 'Please confirm',
    '压缩等级已切换': 'Compression level changed',
    '已保存': 'Saved',
    '标准': 'Standard',
    '无损': 'Lossless',
    'LLM 抽取': 'LLM extraction',
    '新建会话': 'New conversation',
    '消息顺序抖动': 'Message order changes',
    '历史被截断': 'History truncated',
    '时间戳污染前缀': 'Timestamps in the prefix',
    '随机 ID 污染前缀': 'Random ids in the prefix',
    '模型切换': 'Model switched',
    '工具列表变化': 'Tool list changed',
    '系统提示变化': 'System prompt changed',
    '首条消息变化': 'First message changed',
    '历史消息被改写': 'Earlier messages rewritten',
    '会话缓存过期': 'Conversation cache expired',
    '会话被 LRU 淘汰': 'Conversation evicted',
    '上游未返回缓存命中': 'Upstream reports no cache hits',
    '理论命中与实际不符': 'Expected and actual hits differ'
  };

  // Attribute texts (title, placeholder, aria-label) looked up before the whole-text dictionary.
  var ATTR_DICT = {
    '切换语言': 'Switch language',
    '切换主题': 'Switch theme',
    '修改服务地址': 'Change the service address',
    '字母、数字、_ . -': 'letters, digits, _ . -',
    '留空表示不修改': 'leave empty to keep',
    '手动输入模型，空格或逗号分隔': 'type model names, separated by blanks or commas',
    '筛选模型': 'filter models',
    '搜索模型或供应商': 'search models or providers'
  };

  // Texts with numbers or names: the captured parts are translated when the dictionary knows
  // them and kept as they are otherwise. First match wins.
  var PATTERNS = [
    [/^来源：(.+)$/, 'Source: $1'],
    [/^命中率 ([\d.]+%)$/, 'hit rate $1'],
    [/^≈ (.+) tokens$/, '≈ $1 tokens'],
    [/^(.+) 字符$/, '$1 chars'],
    [/^当前时段起于 (.*) · 历史全部保留$/, 'Current period since $1 · all history kept'],
    [/^压缩：(.+)$/, 'Compression: $1'],
    [/^缓存：(.+)$/, 'Cache: $1'],
    [/^封存：(.+)$/, 'Sealing: $1'],
    [/^请求 (.+)$/, 'Requests $1'],
    [/^输入 (.+)$/, 'Input $1'],
    [/^输出 (.+)$/, 'Output $1'],
    [/^缓存读 (.+)$/, 'Cache read $1'],
    [/^缓存写 (.+)$/, 'Cache write $1'],
    [/^压缩节省 (.+)$/, 'Compression savings $1'],
    [/^今日：(.*)$/, 'Today: $1'],
    [/^本月：(.*)$/, 'This month: $1'],
    [/^密钥：(.*)$/, 'Key: $1'],
    [/^(\d+) 项需关注$/, '$1 to look at'],
    [/^建议：([\s\S]*)$/, 'Advice: $1'],
    [/^(.+) → 上游默认$/, '$1 → upstream default'],
    [/^(.+) · (.+) · (\d+) 个模型 · 已停用$/, '$1 · $2 · $3 models · off'],
    [/^(.+) · (.*) · (\d+) 个模型$/, '$1 · $2 · $3 models'],
    [/^获取到 (\d+) 个模型$/, 'Fetched $1 models'],
    [/^(\d+) 次$/, '$1 times'],
    [/^抽取请求 (\d+) · 节省 (.+) 字符 · 评分服务(.+)$/, 'Extraction requests $1 · saved $2 chars · scoring server $3'],
    [/^已下载 · (.+)$/, 'Downloaded · $1'],
    [/^未下载 · 约 (.+)$/, 'Not downloaded · about $1'],
    [/^(.+)（未下载）$/, '$1 (not downloaded)'],
    [/^剩余 (\d+) 秒$/, '$1 s left'],
    [/^第 (\d+) 次尝试$/, 'attempt $1'],
    [/^下载「(.+)」（约 (.+)）？$/, 'Download "$1" (about $2)?'],
    [/^模型下载完成：(.*)$/, 'Model downloaded: $1'],
    [/^下载已暂停：(.*)$/, 'Download paused: $1'],
    [/^下载失败：([\s\S]*)$/, 'Download failed: $1'],
    [/^切换到「(.+)」$/, 'Switch to "$1"'],
    [/^删除供应商「(.+)」？$/, 'Delete provider "$1"?'],
    [/^数据加载失败：([\s\S]*)$/, 'Loading failed: $1'],
    [/^保存失败：([\s\S]*)$/, 'Save failed: $1'],
    [/^切换失败：([\s\S]*)$/, 'Switch failed: $1'],
    [/^设置失败：([\s\S]*)$/, 'Setting failed: $1'],
    [/^删除失败：([\s\S]*)$/, 'Delete failed: $1'],
    [/^获取失败：([\s\S]*)$/, 'Fetch failed: $1'],
    [/^连接失败：([\s\S]*)$/, 'Connection failed: $1'],
    [/^代理不通：([\s\S]*)$/, 'Proxy unreachable: $1'],
    [/^(.+)（未写回配置文件）$/, '$1 (not written to the configuration file)'],
    [/^备份：(.*)$/, 'Backup: $1'],
    [/^提示：(.*)$/, 'Notes: $1'],
    [/^服务地址：$/, 'Service address:']
  ];

  function readLang() {
    var v = null;
    try { v = localStorage.getItem(KEY); } catch (e) { v = null; }
    return v === 'en' ? 'en' : 'zh';
  }
  var lang = readLang();

  function lookup(core, isAttr) {
    if (isAttr && Object.prototype.hasOwnProperty.call(ATTR_DICT, core)) return ATTR_DICT[core];
    if (Object.prototype.hasOwnProperty.call(DICT, core)) return DICT[core];
    for (var i = 0; i < PATTERNS.length; i++) {
      var m = core.match(PATTERNS[i][0]);
      if (!m) continue;
      return PATTERNS[i][1].replace(/\$(\d)/g, function (_, n) {
        var part = m[Number(n)] || '';
        var inner = part.trim();
        return Object.prototype.hasOwnProperty.call(DICT, inner) ? part.replace(inner, DICT[inner]) : part;
      });
    }
    return null;
  }
  // The English for a text, white space around it kept; null when it stays Chinese.
  function translate(text, isAttr) {
    if (!text || !HAN.test(text)) return null;
    var m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text);
    var out = lookup(m[2], isAttr);
    return out === null ? null : m[1] + out + m[3];
  }

  // Originals of what this script rewrote: text node → {zh, en}; element → {attr: {zh, en}}.
  var texts = new Map();
  var attrs = new Map();

  function skipped(node) {
    for (var p = node.parentNode; p && p.nodeType === 1; p = p.parentNode) {
      if (SKIP[p.nodeName]) return true;
    }
    return false;
  }
  function doText(node) {
    var cur = node.nodeValue;
    var mem = texts.get(node);
    if (mem && cur === mem.en) return;
    var en = translate(cur, false);
    if (en === null) { texts.delete(node); return; }
    texts.set(node, { zh: cur, en: en });
    node.nodeValue = en;
  }
  function doAttrs(elem) {
    ATTRS.forEach(function (name) {
      if (!elem.hasAttribute(name)) return;
      var cur = elem.getAttribute(name);
      var rec = attrs.get(elem) || {};
      if (rec[name] && rec[name].en === cur) return;
      var en = translate(cur, true);
      if (en === null) { delete rec[name]; return; }
      rec[name] = { zh: cur, en: en };
      attrs.set(elem, rec);
      elem.setAttribute(name, en);
    });
  }
  function doBlock(elem) {
    // The agent instructions are one block with its own English version.
    var en = elem.getAttribute('data-en');
    if (en === null) return;
    var mem = texts.get(elem);
    if (mem && elem.textContent === mem.en) return;
    texts.set(elem, { zh: elem.textContent, en: en, block: true });
    elem.textContent = en;
  }
  function walk(root) {
    if (root.nodeType === 3) { if (!skipped(root)) doText(root); return; }
    if (root.nodeType !== 1 || SKIP[root.nodeName] || skipped(root)) return;
    if (root.id === 'agentGuide') { doBlock(root); return; }
    doAttrs(root);
    var kids = root.childNodes;
    for (var i = 0; i < kids.length; i++) walk(kids[i]);
  }

  var observer = null;
  function quiet(fn) {
    if (observer) observer.disconnect();
    try { fn(); } finally {
      if (observer && lang === 'en') observe();
    }
  }
  function observe() {
    observer.observe(document.documentElement, {
      subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRS.concat(['data-en'])
    });
  }
  function onMutations(list) {
    quiet(function () {
      list.forEach(function (m) {
        if (m.type === 'childList') {
          for (var i = 0; i < m.addedNodes.length; i++) walk(m.addedNodes[i]);
          if (m.target.id === 'agentGuide') { texts.delete(m.target); walk(m.target); }
        } else if (m.type === 'characterData') {
          if (!skipped(m.target)) doText(m.target);
        } else if (m.type === 'attributes') {
          if (m.attributeName === 'data-en') walk(m.target);
          else if (!skipped(m.target)) doAttrs(m.target);
        }
      });
    });
  }
  function restore() {
    texts.forEach(function (mem, node) {
      if (mem.block) { if (node.textContent === mem.en) node.textContent = mem.zh; }
      else if (node.nodeValue === mem.en) node.nodeValue = mem.zh;
    });
    attrs.forEach(function (rec, elem) {
      Object.keys(rec).forEach(function (name) {
        if (elem.getAttribute(name) === rec[name].en) elem.setAttribute(name, rec[name].zh);
      });
    });
    texts.clear();
    attrs.clear();
  }
  function labelSwitch() {
    var b = document.getElementById('langBtn');
    if (b) b.textContent = lang === 'en' ? '中文' : 'English';
  }
  function apply() {
    if (!observer && window.MutationObserver) observer = new MutationObserver(onMutations);
    quiet(function () {
      labelSwitch();
      document.documentElement.setAttribute('lang', lang === 'en' ? 'en' : 'zh-CN');
      if (lang === 'en') walk(document.documentElement);
      else restore();
    });
    if (lang !== 'en' && observer) observer.disconnect();
  }

  window.VQ_T = function (text) {
    if (lang !== 'en') return text;
    var en = translate(String(text), false);
    return en === null ? text : en;
  };
  window.VQ_LANG = function () { return lang; };
  window.VQ_SET_LANG = function (next) {
    lang = next === 'en' ? 'en' : 'zh';
    try { localStorage.setItem(KEY, lang); } catch (e) { /* the choice lasts for this page */ }
    apply();
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', apply);
  else apply();
})();
