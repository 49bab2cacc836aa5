// Lets the desktop window follow the page's light or dark theme.
(function () {
  if (window.__vqThemeSync) return;
  window.__vqThemeSync = true;
  function theme() {
    try {
      var attr = document.documentElement.getAttribute('data-theme');
      if (attr !== null) return attr;
      return localStorage.getItem('vesk-theme') === 'dark' ? 'dark' : 'light';
    } catch (e) {
      return 'light';
    }
  }
  function send() {
    try {
      window.ipc.postMessage(JSON.stringify({ channel: 'set-native-theme', payload: theme() }));
    } catch (e) {}
  }
  send();
  try {
    new MutationObserver(send).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['data-theme']
    });
  } catch (e) {}
  try {
    window.addEventListener('storage', function (event) {
      if (event.key === 'vesk-theme') setTimeout(send, 0);
    });
  } catch (e) {}
})();
