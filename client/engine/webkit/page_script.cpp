/*
 * Builds the JavaScript texts through which the host drives the page. The element scripts share
 * one lookup, ElementScript, and differ in the action they paste into it; data reaches a script
 * through JsString or a JSON dump, so quotes and line ends stay inside literals. CallScript wraps
 * a page function so that its outcome comes back as JSON text. HostShimScript is the page's half
 * of the message channel, and JsonNestingDepth measures a text before it is parsed.
 */
#include "client/engine/webkit/page_script.h"

#include <algorithm>

namespace client::webkit {

// The replace handler turns a broken UTF-8 byte into an escaped U+FFFD, where the default handler
// would throw. Text such as a"b becomes "a\"b", quotes included.
std::string JsString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The action is pasted as code, so callers must encode the data in it. It runs outside the try
// block: a bad selector ends the script quietly, but an exception of the action itself still
// escapes.
std::string ElementScript(const ElementRef& element, const std::string& action) {
  std::string find;
  if (element.by == ElementRef::By::kId) {
    // An id must be unique to count: with two elements of the same id the lookup gives null and
    // nothing changes. CSS.escape lets ids such as "1a" work, which are not valid after '#' as
    // written.
    find = "const l = document.querySelectorAll('#' + CSS.escape(" + JsString(element.text) +
           ")); return l.length === 1 ? l[0] : null;";
  } else {
    find = "return document.querySelector(" + JsString(element.text) + ");";
  }
  return "(function () { let e = null; try { e = (function () { " + find +
         " })(); } catch (_) { return; } if (e) { " + action + " } })();";
}

// Repeats the lookup rules of ElementScript, so a change to one belongs in the other too. A `by`
// other than 'id' is taken as a selector, and a `how` other than 'append' replaces the content.
const char* const kPutContentFunction =
    "let e = null;"
    "try {"
    "  if (by === 'id') { const l = document.querySelectorAll('#' + CSS.escape(ref)); e = l.length === 1 ? l[0] : null; }"
    "  else { e = document.querySelector(ref); }"
    "} catch (_) { return; }"
    "if (e) { if (how === 'append') e.insertAdjacentHTML('beforeend', html); else e.innerHTML = html; }";

std::string SetContentScript(const ElementRef& element, const std::string& html) {
  return ElementScript(element, "e.innerHTML = " + JsString(html) + ";");
}

// Inserting at 'beforeend' leaves the children already there untouched, with their state and
// listeners, which rewriting innerHTML would not.
std::string AppendContentScript(const ElementRef& element, const std::string& html) {
  return ElementScript(element, "e.insertAdjacentHTML('beforeend', " + JsString(html) + ");");
}

// setProperty expects the CSS spelling, "background-color" and not "backgroundColor"; a value the
// property does not accept is ignored.
std::string SetStyleScript(const ElementRef& element, const std::string& name, const std::string& value) {
  return ElementScript(element, "e.style.setProperty(" + JsString(name) + ", " + JsString(value) + ");");
}

std::string SetAttributeScript(const ElementRef& element, const std::string& name, const std::string& value) {
  return ElementScript(element, "e.setAttribute(" + JsString(name) + ", " + JsString(value) + ");");
}

// The && makes this a no-op in a document where the shim has not run.
std::string LoadImageScript(uint64_t token, const std::string& url) {
  return "window.__vostrelLoadImage && window.__vostrelLoadImage(" + std::to_string(token) + ", " +
         JsString(url) + ");";
}

// For "add" with 1 and 2 the script applies window["add"] to [1,2] and returns {"ok":3}. An
// undefined or function result is turned into null first, because JSON.stringify would drop the
// key and leave {}. A result that cannot be serialized, such as a cyclic object, throws inside the
// try and comes back as an error.
std::string CallScript(const std::string& name, const std::vector<Value>& args) {
  nlohmann::json list = nlohmann::json::array();
  for (const Value& arg : args) list.push_back(arg.ToJson());
  std::string args_json = list.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "(function () { const f = window[" + JsString(name) +
         "]; if (typeof f !== 'function') return JSON.stringify({error: 'no page function ' + " +
         JsString(name) + "}); try { let r = f.apply(window, " + args_json +
         "); if (r === undefined || typeof r === 'function') r = null; "
         "return JSON.stringify({ok: r}); } catch (x) { return JSON.stringify({error: String(x)}); } })();";
}

// Brackets inside strings do not count: [{"a":"]]"}] gives 2. The kinds of brackets are not
// matched against each other, and a surplus closing one leaves the depth at 0 instead of wrapping
// around.
size_t JsonNestingDepth(std::string_view json) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The proxy makes a caller for whatever name is read, so functions registered later need no new
// shim. `fixed` has no prototype, so names like "toString" are not found there by accident, while
// its own entries win over host functions of the same name. 'then' stays undefined so that a
// promise resolving to host does not take it for another promise. If parsing is already over,
// domReady is sent at once, as DOMContentLoaded would not come again.
const char* HostShimScript() {
  return R"JS((function () {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vostrel;
  if (!channel) return;
  const send = (message) => channel.postMessage(JSON.stringify(message));
  const call = (name, args) => send({op: 'call', name: name, args: args}).then((text) => JSON.parse(text));
  const fixed = Object.create(null);
  fixed.ready = send({op: 'ready'}).then((text) => JSON.parse(text));
  fixed.chooseFolder = (start) => send({op: 'chooseFolder', start: typeof start === 'string' ? start : ''})
    .then((text) => JSON.parse(text));
  fixed.pageScript = () => send({op: 'pageScript'}).then(() => null);
  const host = new Proxy(fixed, {
    get(target, name) {
      if (typeof name !== 'string') return undefined;
      if (name in target) return target[name];
      if (name === 'then' || name === 'toJSON') return undefined;
      return (...args) => call(name, args);
    },
    set() { return false; },
  });
  Object.defineProperty(window, 'host', {value: host, writable: false, configurable: false});
  Object.defineProperty(window, '__vostrelLoadImage', {
    value: (token, url) => {
      const img = new Image();
      img.onload = () => send({op: 'data', token: token, uri: url});
      img.onerror = () => send({op: 'nodata', token: token});
      img.src = url;
    },
    writable: false, configurable: false,
  });
  const ready = () => send({op: 'domReady'});
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, {once: true});
  } else {
    ready();
  }
})();)JS";
}

}  // namespace client::webkit
