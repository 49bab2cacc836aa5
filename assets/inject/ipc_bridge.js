// Gives every page window.ipc.postMessage(text), delivered to the desktop over the "ipc"
// script message handler. Pages test for it to know they run inside the desktop.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.ipc || (window.ipc && window.ipc.postMessage)) return;
  var channel = handlers.ipc;
  var ipc = Object.freeze({
    postMessage: function (text) {
      channel.postMessage(String(text));
    }
  });
  try {
    Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false });
  } catch (e) {
    window.ipc = ipc;
  }
})();
