// The first-run guide on the console's setup page: opens the add-provider dialog with a hint,
// then waits until "/health" lists a model and the dialog is closed, and moves on to the
// cloud console.
(function () {
  var BASE = __BASE__;
  var CLOUD = __CLOUD__;
  // A second copy in the same document leaves the first one's watch running.
  if (window.__vqSetupOpened) return;
  window.__vqSetupOpened = true;
  if (window.__vqSetupWatch) {
    clearTimeout(window.__vqSetupWatch);
    window.__vqSetupWatch = null;
  }

  function send(state) {
    try {
      window.ipc.postMessage(JSON.stringify({ channel: 'setup-state', payload: state }));
    } catch (e) {}
  }
  function isHidden(node) {
    if (!node || !node.isConnected) return true;
    if (node.hidden || node.classList.contains('hidden')) return true;
    var style = window.getComputedStyle(node);
    return style.display === 'none' || style.visibility === 'hidden';
  }
  function addHint(dialog) {
    var body = dialog.querySelector('.pm-body');
    if (!body || document.getElementById('vq-setup-hint')) return;
    var dark = document.documentElement.getAttribute('data-theme') === 'dark';
    var hint = document.createElement('div');
    hint.id = 'vq-setup-hint';
    hint.textContent = '还没有可用模型：填 Base URL 与 API Key →「一键获取模型」→ 保存，就能开始用了。';
    hint.style.cssText =
      'margin:0 0 10px;padding:9px 12px;border-radius:9px;font-size:12.5px;line-height:1.55;' +
      (dark ? 'background:rgba(59,130,246,.18);color:#bfdbfe' : 'background:rgba(59,130,246,.12);color:#1d4ed8');
    body.insertBefore(hint, body.firstChild);
  }

  var tries = 0;
  function open() {
    try {
      var button = document.getElementById('addProvBtn');
      var dialog = document.getElementById('provModal');
      if (button && dialog) {
        button.click();
        if (!isHidden(dialog)) {
          addHint(dialog);
          send('open@' + window.innerWidth + 'x' + window.innerHeight + ' dpr=' + window.devicePixelRatio);
          return;
        }
      }
    } catch (e) {}
    if (tries >= 60) {
      send('missing');
      return;
    }
    tries += 1;
    setTimeout(open, 150);
  }

  function watch() {
    fetch(BASE + '/health', { cache: 'no-store' })
      .then(function (r) {
        return r.json();
      })
      .then(
        function (health) {
          var models = health && health.models;
          if (models && models.length > 0 && isHidden(document.getElementById('provModal'))) {
            send('ready');
            window.__vqSetupWatch = null;
            setTimeout(function () {
              window.location.href = CLOUD;
            }, 700);
            return;
          }
          window.__vqSetupWatch = setTimeout(watch, 2000);
        },
        function () {
          window.__vqSetupWatch = setTimeout(watch, 2000);
        }
      );
  }

  open();
  window.__vqSetupWatch = setTimeout(watch, 2500);
})();
