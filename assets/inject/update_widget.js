// The floating update control at the lower right: shows the self-update's state from
// "/update/status", polls it (700 ms while something happens, 8 s otherwise) and offers
// "check again" and "restart now".
(function () {
  var BASE = __BASE__;
  if (window.__vqUpdTimer) {
    clearTimeout(window.__vqUpdTimer);
    window.__vqUpdTimer = null;
  }
  var shared = window.__vqUpd || (window.__vqUpd = { last: { state: 'idle' }, action: null });
  var firstCopy = !shared.started;
  shared.started = true;

  function english() {
    try {
      return localStorage.getItem('tolvane-lang') === 'en';
    } catch (e) {
      return false;
    }
  }
  function pick(zh, en) {
    return english() ? en : zh;
  }
  function size(bytes) {
    var n = Number(bytes) || 0;
    if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(0) + ' KB';
    return n + ' B';
  }
  function el(id) {
    return document.getElementById(id);
  }
  function busy(status) {
    var state = status && status.state;
    return state === 'checking' || state === 'downloading' || state === 'verifying';
  }
  function schedule(ms) {
    if (window.__vqUpdTimer) clearTimeout(window.__vqUpdTimer);
    window.__vqUpdTimer = setTimeout(tick, ms);
  }

  function render(status) {
    var s = status && typeof status === 'object' ? status : {};
    shared.last = s;
    var box = el('vq-upd');
    if (!box) return;
    var txt = el('vq-upd-txt'), bar = el('vq-upd-bar'), fill = el('vq-upd-fill'), btn = el('vq-upd-btn');
    var state = s.state || 'idle';
    var version = s.version === undefined || s.version === null ? '' : String(s.version);
    var text, label = pick('更新', 'Update'), disabled = false, showBar = false, percent = 0;
    var action = shared.action;
    switch (state) {
      case 'checking':
        text = pick('正在检查更新…', 'Checking for updates…');
        disabled = true;
        action = 'check';
        break;
      case 'downloading':
        var done = Number(s.downloaded) || 0, total = Number(s.total) || 0;
        text = pick('下载 ', 'Downloading ') + 'v' + version + ' · ' + size(done);
        if (total > 0) {
          percent = Math.min(100, Math.round((done * 100) / total));
          text += ' / ' + size(total) + ' · ' + percent + '%';
        } else {
          percent = 35;
        }
        showBar = true;
        disabled = true;
        action = 'check';
        break;
      case 'verifying':
        text = pick('正在校验并替换…', 'Verifying and replacing…');
        showBar = true;
        percent = 100;
        disabled = true;
        break;
      case 'done':
        text = 'v' + version + pick(' 已就绪，点击立即重启完成更新', ' ready — click Restart now to finish');
        label = pick('立即重启', 'Restart now');
        action = 'restart';
        break;
      case 'restarting':
        text = pick('正在重启…', 'Restarting…');
        label = pick('立即重启', 'Restart now');
        disabled = true;
        break;
      case 'error':
        text = pick('更新失败，点右侧重试', 'Update failed — click the button to retry');
        action = 'check';
        break;
      default:
        box.style.display = 'none';
        return;
    }
    shared.action = action;
    box.style.display = 'flex';
    box.setAttribute('data-state', state);
    txt.textContent = text;
    txt.title = state === 'error' && s.error ? String(s.error) : text;
    bar.style.display = showBar ? 'block' : 'none';
    fill.style.width = percent + '%';
    btn.textContent = label;
    btn.disabled = disabled;
    btn.style.opacity = disabled ? '.55' : '1';
    btn.style.cursor = disabled ? 'default' : 'pointer';
  }

  function post(path) {
    return fetch(BASE + path, { method: 'POST', cache: 'no-store' }).then(function (r) {
      return r.json();
    });
  }
  function check() {
    render({ state: 'checking' });
    post('/update/check')
      .then(render, function (e) {
        render({ state: 'error', error: String((e && e.message) || e) });
      })
      .then(function () {
        schedule(600);
      });
  }
  function restart() {
    render({ state: 'restarting', version: shared.last && shared.last.version });
    post('/update/restart').then(render, function (e) {
      render({ state: 'error', error: String((e && e.message) || e) });
      schedule(600);
    });
  }
  function tick() {
    fetch(BASE + '/update/status', { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(
        function (status) {
          render(status);
          schedule(busy(status) ? 700 : 8000);
        },
        function () {
          schedule(8000);
        }
      );
  }

  function mount(then) {
    if (el('vq-upd')) {
      then();
      return;
    }
    if (!document.body) {
      setTimeout(function () {
        mount(then);
      }, 120);
      return;
    }
    var box = document.createElement('div');
    box.id = 'vq-upd';
    box.style.cssText =
      'position:fixed;right:18px;bottom:16px;z-index:2147483000;display:none;align-items:center;' +
      'gap:10px;padding:7px 11px;border-radius:999px;background:rgba(24,24,27,.92);color:#f4f4f5;' +
      'font:12px system-ui,-apple-system,"Segoe UI",sans-serif;box-shadow:0 6px 20px rgba(0,0,0,.28);' +
      'border:1px solid rgba(255,255,255,.14)';
    var txt = document.createElement('span');
    txt.id = 'vq-upd-txt';
    txt.style.cssText = 'max-width:340px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis';
    var bar = document.createElement('div');
    bar.id = 'vq-upd-bar';
    bar.style.cssText =
      'display:none;width:150px;height:6px;border-radius:3px;overflow:hidden;background:rgba(255,255,255,.16)';
    var fill = document.createElement('div');
    fill.id = 'vq-upd-fill';
    fill.style.cssText = 'height:100%;width:0;background:#4f8cff;border-radius:3px;transition:width .25s';
    bar.appendChild(fill);
    var btn = document.createElement('button');
    btn.id = 'vq-upd-btn';
    btn.type = 'button';
    btn.style.cssText =
      'background:#2563eb;color:#fff;border:0;border-radius:999px;padding:3px 10px;font:inherit;cursor:pointer';
    btn.addEventListener('click', function () {
      if (btn.disabled) return;
      if (shared.action === 'restart') restart();
      else if (shared.action === 'check') check();
    });
    box.appendChild(txt);
    box.appendChild(bar);
    box.appendChild(btn);
    document.body.appendChild(box);
    then();
  }

  if (firstCopy) {
    try {
      window.addEventListener('storage', function () {
        render(shared.last);
      });
      new MutationObserver(function () {
        render(shared.last);
      }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
    } catch (e) {}
  }
  try {
    mount(function () {
      render(shared.last);
    });
    tick();
  } catch (e) {}
})();
