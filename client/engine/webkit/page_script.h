// Short scripts through which the host drives the page. Every selector, name and value is JSON-encoded
// into the script, never pasted raw, so no text the client writes can run as script (HTML content
// set on purpose aside).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/engine/engine.h"

namespace client::webkit {

// A JavaScript literal for `text` (a JSON string, ASCII only; invalid UTF-8 replaced).
std::string JsString(const std::string& text);

// Script that applies `action` (a JS function body over the element `e`) to the element `element` names,
// if there is one. An invalid selector finds nothing.
std::string ElementScript(const ElementRef& element, const std::string& action);

// The body of a page function that puts `html` into the element `by` ("id" or "first") and `ref` name:
// in place of its content (`how` "set"), or after it (`how` "append"). The same body for every call, so the page
// compiles it once; the HTML arrives as the call's argument, never as script text.
extern const char* const kPutContentFunction;

std::string SetContentScript(const ElementRef& element, const std::string& html);
std::string AppendContentScript(const ElementRef& element, const std::string& html);
std::string SetStyleScript(const ElementRef& element, const std::string& name, const std::string& value);
std::string SetAttributeScript(const ElementRef& element, const std::string& name, const std::string& value);
// Starts loading `url` as an image; the shim reports token's arrival.
std::string LoadImageScript(uint64_t token, const std::string& url);
// Calls the global function `name` with `args`; the script's value is the JSON text of
// {"ok":result} or {"error":message}.
std::string CallScript(const std::string& name, const std::vector<Value>& args);

// The shim injected at document start: window.host with every host function, window.host.ready and
// window.host.chooseFolder(), and the notices the engine needs (document ready, image data arrived).
const char* HostShimScript();

// How deep `json` nests arrays and objects (0 for a scalar), counted without parsing it, so that text
// nested too deep for the parser or the value conversions can be refused first.
size_t JsonNestingDepth(std::string_view json);

// Limits of what crosses between the page and the client: a message of the page, its nesting, and a
// script the client sends the page (tiles of a very large folder included).
inline constexpr size_t kMaxPageMessageBytes = size_t(16) << 20;
inline constexpr size_t kMaxMessageNesting = 64;
inline constexpr size_t kMaxScriptBytes = size_t(256) << 20;

// Name of the script message handler the shim talks to.
inline constexpr const char* kMessageHandler = "vostrel";

}  // namespace client::webkit
