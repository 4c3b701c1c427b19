/*
 * Builds, as text, the JavaScript that connects a page to the host: the command bridge, link
 * clicks, drag regions and the service origin. The larger scripts are raw string constants; where
 * one depends on the run or the platform it holds markers such as @KEY@, which a builder fills in
 * on its own copy. Strings go in as quoted literals, flags as bare true or false. The link and
 * drag scripts call __HOST_INTERNALS__.invoke, which the bridge defines, so the bridge has to be
 * installed before they handle their first mouse event.
 */
#include "lib/scripts.hpp"

#include <boost/json.hpp>

namespace orv::host {
namespace {

// Turns text into a quoted JavaScript literal by serializing it as a JSON string, so a quote,
// backslash or line break in the value cannot end the literal early: a"b becomes "a\"b". The
// quotes are part of the result, which is why the markers in the templates stand without any.
std::string js_string(std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); }

// Edits `text` in place. `from` must not be empty: an empty string matches at every position, so
// the loop would insert text without end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the marker
    // itself is not expanded again. With a match at 10 and a replacement of 8 characters, the next
    // search starts at 18.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// invoke registers two one-shot callbacks under random 32-bit ids, and whichever runs removes the
// other, so a settled call leaves nothing in the map. send queues messages and looks again every
// 50 ms while internals.ipc is not a function. ipc uses fetch, and the Host-Response header picks
// the id that gets the body: 'ok' means the result, anything else the error. If fetch itself
// rejects, the same message goes through postMessage, as do later ones on that page. The guard at
// the top is needed because the globals are not configurable, so defining them a second time would
// throw.
constexpr std::string_view kBridge = R"JS((function () {
  if (window.__HOST_INTERNALS__) return;
  var KEY = @KEY@;
  var IPC_ORIGIN = @IPC_ORIGIN@;
  var LABEL = @LABEL@;
  var WINDOWS = @WINDOWS@;

  function define(name, value) {
    Object.defineProperty(window, name, { value: value, writable: false, configurable: false, enumerable: false });
  }

  var callbacks = new Map();
  function uid() {
    var id;
    do { id = window.crypto.getRandomValues(new Uint32Array(1))[0]; } while (callbacks.has(id));
    return id;
  }
  function transformCallback(callback, once) {
    var id = uid();
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return callback && callback(data);
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var callback = callbacks.get(id);
    if (callback) callback(data);
    else console.warn('[host] callback ' + id + ' not found; the page may have been reloaded while the host was still answering a command');
  }

  function toIpcValue(key, value) {
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (value instanceof Uint8Array) return Array.from(value);
    if (value && typeof value === 'object' && typeof value.__HOST_TO_IPC_KEY__ === 'function') return value.__HOST_TO_IPC_KEY__();
    return value;
  }
  function preprocess(value) {
    // objects with __HOST_TO_IPC_KEY__ are replaced before toJSON gets a say
    if (value && typeof value === 'object' && typeof value.__HOST_TO_IPC_KEY__ === 'function') return value.__HOST_TO_IPC_KEY__();
    if (Array.isArray(value)) return value.map(preprocess);
    if (value && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
      var out = {};
      Object.keys(value).forEach(function (k) { out[k] = preprocess(value[k]); });
      return out;
    }
    return value;
  }
  function encode(payload) {
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload))
      return { contentType: 'application/octet-stream', data: payload };
    var text = JSON.stringify(preprocess(payload), toIpcValue);
    return { contentType: 'application/json', data: text === undefined ? 'null' : text };
  }

  var useMessageChannel = false;
  function postMessage(message) {
    var body = {
      cmd: message.cmd, callback: message.callback, error: message.error,
      options: Object.assign({}, message.options, { customProtocolIpcBlocked: true }),
      payload: JSON.parse(encode(message.payload instanceof ArrayBuffer || ArrayBuffer.isView(message.payload)
        ? Array.from(new Uint8Array(message.payload.buffer || message.payload)) : message.payload).data),
      __HOST_INVOKE_KEY__: KEY
    };
    window.webkit.messageHandlers.ipc.postMessage(JSON.stringify(body));
  }
  function ipc(message) {
    if (useMessageChannel) { postMessage(message); return; }
    var encoded = encode(message.payload);
    var headers = new Headers((message.options && message.options.headers) || {});
    headers.set('Content-Type', encoded.contentType);
    headers.set('Host-Callback', String(message.callback));
    headers.set('Host-Error', String(message.error));
    headers.set('Host-Invoke-Key', KEY);
    fetch(IPC_ORIGIN + '/' + encodeURIComponent(message.cmd), { method: 'POST', body: encoded.data, headers: headers })
      .then(function (response) {
        var id = response.headers.get('Host-Response') === 'ok' ? message.callback : message.error;
        var type = (response.headers.get('Content-Type') || '').split(',')[0];
        var read = type === 'application/json' ? response.json()
          : type === 'text/plain' ? response.text() : response.arrayBuffer();
        return read.then(function (data) { runCallback(id, data); });
      }, function () {
        useMessageChannel = true;
        postMessage(message);
      });
  }

  var queue = [];
  var retrying = false;
  function flush() {
    if (typeof internals.ipc !== 'function') { setTimeout(flush, 50); return; }
    retrying = false;
    var pending = queue; queue = [];
    pending.forEach(function (m) { internals.ipc(m); });
  }
  function send(message) {
    if (typeof internals.ipc === 'function' && queue.length === 0) { internals.ipc(message); return; }
    queue.push(message);
    if (!retrying) { retrying = true; setTimeout(flush, 50); }
  }
  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var callback = transformCallback(function (result) { resolve(result); unregisterCallback(error); }, true);
      var error = transformCallback(function (e) { reject(e); unregisterCallback(callback); }, true);
      send({ cmd: cmd, callback: callback, error: error, payload: args, options: options });
    });
  }

  function convertFileSrc(path, scheme) {
    scheme = scheme || 'asset';
    var encoded = encodeURIComponent(path);
    return WINDOWS ? 'http://' + scheme + '.localhost/' + encoded : scheme + '://localhost/' + encoded;
  }

  var internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    callbacks: callbacks,
    convertFileSrc: convertFileSrc,
    ipc: ipc,
    postMessage: postMessage,
    metadata: { currentWindow: { label: LABEL }, currentWebview: { label: LABEL } },
    plugins: { path: { sep: WINDOWS ? '\\' : '/', delimiter: WINDOWS ? ';' : ':' } }
  };
  define('__HOST_INTERNALS__', internals);
  define('isDesktopHost', true);

  var removed = new Set();
  var events = {
    unregisterListener: function (event, eventId) { removed.add(eventId); }
  };
  Object.defineProperty(events, 'dispatch', {
    value: function (handler, data) { if (!removed.has(data.id)) runCallback(handler, data); },
    enumerable: false
  });
  define('__HOST_EVENT_INTERNALS__', events);
})();
)JS";

// Listens in the bubbling phase, so a page handler that calls preventDefault first keeps the
// click. composedPath finds links inside open shadow trees, with closest('a') as the fallback. A
// link without its own target takes the one of <base target>, so a plain link under <base
// target="_blank"> is intercepted too. Schemes other than the four listed are left to the web
// view, because preventDefault comes after that check. A failed open_url is swallowed and the page
// sees nothing.
constexpr std::string_view kLinks = R"JS((function () {
  function linkOf(event) {
    var path = event.composedPath ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName && el.tagName.toUpperCase() === 'A') return el;
    }
    var t = event.target;
    return t && t.closest ? t.closest('a') : null;
  }
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var a = linkOf(event);
    if (!a || !a.href) return;
    var target = a.getAttribute('target');
    if (!target) {
      var base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : null;
    }
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.__HOST_INTERNALS__.invoke('plugin:opener|open_url', { url: url.toString() }).catch(function () {});
  });
})();
)JS";

// isDrag walks from the clicked element outwards and the first element with an opinion decides. A
// clickable element without the attribute refuses, "deep" accepts a press on any descendant, and
// an empty value or "true" accepts only a press on the element itself (i === 0). So a press on a
// <span> inside <div data-drag-region> does not drag, but with "deep" it does. The first press
// starts a drag and the second toggles maximize; on macOS the toggle waits for a release at the
// same point, and a mouse move cancels it.
constexpr std::string_view kDrag = R"JS((function () {
  var MAC = @MAC@;
  var CLICKABLE_TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
  var CLICKABLE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];
  function clickable(el) {
    if (CLICKABLE_TAGS.indexOf(el.tagName) >= 0) return true;
    var ce = el.getAttribute('contenteditable');
    if (ce !== null && ce !== 'false') return true;
    var ti = el.getAttribute('tabindex');
    if (ti !== null && ti !== '-1') return true;
    var role = el.getAttribute('role');
    return role !== null && CLICKABLE_ROLES.indexOf(role) >= 0;
  }
  function isDrag(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!(el instanceof HTMLElement)) continue;
      var value = el.getAttribute('data-drag-region');
      if (clickable(el) && value === null) return false;
      if (value === null) continue;
      if (value === 'false') return false;
      if (value === 'deep') return true;
      if (value === '' || value === 'true') return i === 0;
      return false;
    }
    return false;
  }
  var pendingMax = null;
  window.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    if (!isDrag(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    var invoke = window.__HOST_INTERNALS__.invoke;
    var label = window.__HOST_INTERNALS__.metadata.currentWindow.label;
    if (event.detail === 2) {
      if (MAC) { pendingMax = { x: event.clientX, y: event.clientY }; return; }
      invoke('plugin:window|internal_toggle_maximize', { label: label }).catch(function () {});
    } else {
      invoke('plugin:window|start_dragging', { label: label }).catch(function () {});
    }
  }, true);
  if (MAC) {
    window.addEventListener('mouseup', function (event) {
      var p = pendingMax; pendingMax = null;
      if (!p || event.button !== 0 || event.clientX !== p.x || event.clientY !== p.y) return;
      var label = window.__HOST_INTERNALS__.metadata.currentWindow.label;
      window.__HOST_INTERNALS__.invoke('plugin:window|internal_toggle_maximize', { label: label }).catch(function () {});
    }, true);
    window.addEventListener('mousemove', function () { pendingMax = null; }, true);
  }
})();
)JS";

}  // namespace

// Fills the bridge template for one window. A marker added to kBridge needs a matching line here,
// otherwise it stays in the script and breaks its syntax.
std::string bridge_script(const BridgeSettings& s) {
    std::string out(kBridge);
    replace_all(out, "@KEY@", js_string(s.invoke_key));
    replace_all(out, "@IPC_ORIGIN@", js_string(s.ipc_origin));
    // With the label main the line in the script becomes var LABEL = "main"; the drag script later
    // reads it back through metadata.currentWindow.label.
    replace_all(out, "@LABEL@", js_string(s.window_label));
    replace_all(out, "@WINDOWS@", s.system == platform::System::Windows ? "true" : "false");
    return out;
}

// Has no markers to fill, so the constant is returned as it is. It looks up the bridge at click
// time, not when it is loaded.
std::string link_interception_script() { return std::string(kLinks); }

std::string drag_region_script(platform::System system) {
    std::string out(kDrag);
    // A bare boolean, since the script tests MAC directly; the quoted text "false" would count as
    // true and switch on the macOS handling everywhere.
    replace_all(out, "@MAC@", system == platform::System::MacOS ? "true" : "false");
    return out;
}

// The property is neither writable nor configurable, so page code cannot change it, and running
// the script again in the same document with a different origin throws a TypeError.
std::string service_origin_script(std::string_view origin) {
    return "Object.defineProperty(window, '__ORV_SERVICE_ORIGIN__', { value: " + js_string(origin) +
           ", writable: false, configurable: false });\n";
}

}  // namespace orv::host
