// The page's end of the bridge, injected at document start in the top frame of every app page
// (the shell fills in the window's label, as a JSON string, where `label` is set below).
// It defines a frozen, non-enumerable window.__tallyfoxBridge {label, invoke, listen} and the
// link handlers that send outside addresses to the desktop's opener.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__tallyfoxBridge')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tallyfox;
  var label = __TALLYFOX_LABEL__;
  var nextCall = 1;
  var pending = new Map();
  var listeners = new Map();
  var nextListener = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject('native bridge unavailable'); return; }
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      channel.postMessage(text);
    });
  }

  function listen(event, handler) {
    var id = nextListener++;
    var byId = listeners.get(event);
    if (!byId) { byId = new Map(); listeners.set(event, byId); }
    byId.set(id, handler);
    return invoke('plugin:event|listen', { event: event }).then(function () {
      return function unlisten() {
        var current = listeners.get(event);
        if (current && current.delete(id)) {
          invoke('plugin:event|unlisten', { event: event }).catch(function () {});
        }
      };
    }, function (error) { byId.delete(id); throw error; });
  }

  function deliver(message) {
    if (message.kind === 'reply') {
      var call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      (message.ok ? call.resolve : call.reject)(message.value);
    } else if (message.kind === 'event') {
      var byId = listeners.get(message.event);
      if (!byId) return;
      Array.from(byId.values()).forEach(function (h) {
        try { h(message.payload); } catch (e) { console.error(e); }
      });
    }
  }

  var outside = /^(https?:|mailto:|tel:)/i;
  function linkOf(event) {
    var node = event.target;
    while (node && node.nodeName !== 'A') node = node.parentNode;
    return node && node.href ? node : null;
  }
  // Links with target _blank open in the desktop's handler.
  document.addEventListener('DOMContentLoaded', function () {
    document.body.addEventListener('click', function (event) {
      var a = linkOf(event);
      if (!a || a.target !== '_blank' || !outside.test(a.href)) return;
      event.preventDefault();
      invoke('plugin:shell|open', { path: a.href }).catch(function () {});
    });
  });
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var a = linkOf(event);
    if (!a || !(a.target === '_blank' || event.ctrlKey || event.shiftKey) || !outside.test(a.href)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: a.href }).catch(function () {});
  });

  var hidden = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, '__tallyfoxBridge', Object.assign({
    value: Object.freeze({ label: label, invoke: invoke, listen: listen })
  }, hidden));
  Object.defineProperty(window, '__tallyfoxDeliver', Object.assign({ value: deliver }, hidden));
})();
