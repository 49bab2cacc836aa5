// The program's version at the lower left of the cloud console.
(function () {
  var VER = __VER__;
  function mount() {
    if (document.getElementById('vq-ver')) return;
    if (!document.body) {
      setTimeout(mount, 120);
      return;
    }
    var label = document.createElement('div');
    label.id = 'vq-ver';
    label.textContent = 'v' + VER;
    label.title = 'Tolvane v' + VER;
    label.style.cssText =
      'position:fixed;left:14px;bottom:10px;z-index:2147483000;pointer-events:none;' +
      'user-select:none;-webkit-user-select:none;font:11px system-ui,-apple-system,"Segoe UI",sans-serif;' +
      'color:rgba(140,140,145,.9);letter-spacing:.02em';
    document.body.appendChild(label);
  }
  try {
    mount();
  } catch (e) {}
})();
