// The two scripts of the page bridge. Both run only in the main window's top
// frame, injected for the main origin only.
//
// kBridgeIsolatedJs runs in the isolated script world where the message
// handler lives: the page cannot reach the handler, and neither can any
// frame, because nothing is injected into frames. It relays the page's
// requests from `document` events to the handler and the shell's answers
// back as `document` events. Only JSON strings cross the world boundary.
//
// kBridgePageJs runs in the page's own world and defines window.__TQ_HOST__.
#pragma once

namespace tq::shell::detail {

inline constexpr const char* kBridgeIsolatedJs = R"JS((function () {
  if (window.top !== window || globalThis.__tqBridge) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tqbridge;
  document.addEventListener('tq-host-invoke', function (e) {
    if (typeof e.detail !== 'string' || !handler) return;
    handler.postMessage(e.detail);
  });
  globalThis.__tqBridge = Object.freeze({
    reply: function (s) { document.dispatchEvent(new CustomEvent('tq-host-reply', { detail: String(s) })); },
    event: function (s) { document.dispatchEvent(new CustomEvent('tq-host-event', { detail: String(s) })); }
  });
})();)JS";

inline constexpr const char* kBridgePageJs = R"JS((function () {
  if (window.top !== window || window.__TQ_HOST__) return;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  document.addEventListener('tq-host-reply', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.value);
  });
  document.addEventListener('tq-host-event', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var set = listeners.get(m.event);
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try { cb(m.payload); } catch (err) { console.error(err); }
    });
  });
  var host = Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        var text;
        try {
          text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
        } catch (err) { reject(String(err && err.message || err)); return; }
        pending.set(id, { resolve: resolve, reject: reject });
        document.dispatchEvent(new CustomEvent('tq-host-invoke', { detail: text }));
      });
    },
    listen: function (event, cb) {
      var name = String(event);
      if (typeof cb !== 'function') throw new TypeError('listen: callback must be a function');
      var set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      var entry = function (p) { cb(p); };
      set.add(entry);
      return function () { set.delete(entry); };
    }
  });
  Object.defineProperty(window, '__TQ_HOST__', { value: host, writable: false, configurable: false, enumerable: false });
  // Drag regions: an element marked data-tq-drag-region moves the window
  // when pressed and toggles it maximized on a double click; controls inside
  // it keep their own behaviour.
  var interactive = 'a,button,input,select,textarea,label,[contenteditable],[role=button],[data-tq-no-drag]';
  function inRegion(e) {
    var t = e.target;
    if (!t || !t.closest) return false;
    return !!t.closest('[data-tq-drag-region]') && !t.closest(interactive);
  }
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.detail > 1 || !inRegion(e)) return;
    host.invoke('plugin:window|start_dragging').catch(function () {});
  });
  document.addEventListener('dblclick', function (e) {
    if (!inRegion(e)) return;
    host.invoke('plugin:window|toggle_maximize').catch(function () {});
  });
})();)JS";

}  // namespace tq::shell::detail
