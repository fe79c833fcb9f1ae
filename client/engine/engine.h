// The client's seam to the UI engine that renders the page: the window, the page, its elements, calls
// in both directions and the hook through which the client answers the page's local resource requests.
// The product's implementation is WebKitGTK (client/engine/webkit/); tests use an in-memory fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/status.h"

namespace client {

// A value crossing between the page and the client: null, text or integer. Arguments from the page
// that are none of these (true, 1.5, an object) arrive as `kOther` carrying their JSON text.
class Value {
 public:
  enum class Kind { kNull, kText, kInteger, kOther };

  Value() = default;  // null: the empty result of a host function
  static Value Text(std::string text) { return Value(Kind::kText, std::move(text), 0); }
  static Value Integer(int64_t number) { return Value(Kind::kInteger, {}, number); }
  // Converts a JSON value: strings to text, integral numbers to integers, null to null, anything else
  // to kOther with its JSON text.
  static Value FromJson(const nlohmann::json& json);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // Text reading: a text unchanged, an integer in decimal, null as "", anything else as its JSON text.
  std::string AsText() const;
  // Integer reading: an integer as it is; a text read as a decimal integer (surrounding blanks
  // allowed, 0 when it is not one), so that a key given as "1" or 1 reads the same; a number of kOther
  // truncated toward zero; 0 for everything else.
  int64_t AsInteger() const;
  // The value as JSON: null, a string or a number (kOther: its parsed JSON).
  nlohmann::json ToJson() const;

  bool operator==(const Value&) const = default;

 private:
  Value(Kind kind, std::string text, int64_t number) : kind_(kind), text_(std::move(text)), number_(number) {}

  Kind kind_ = Kind::kNull;
  std::string text_;
  int64_t number_ = 0;
};

// How an element is found when an operation runs: the first element matching a CSS selector, or the
// element with an id when exactly one element has it. Nothing happens when no element is found.
struct ElementRef {
  enum class By { kFirstMatch, kId };
  By by = By::kFirstMatch;
  std::string text;  // the selector or the id

  static ElementRef First(std::string selector) { return {By::kFirstMatch, std::move(selector)}; }
  static ElementRef ById(std::string id) { return {By::kId, std::move(id)}; }
};

// One resource request of the page, handed to the load-data handler as its only handle. Whoever holds
// the handle answers it, once, from any thread, at any later time; an engine that has gone away ignores
// the answer. A handle dropped without an answer answers 500, so the page never waits for ever.
class Request {
 public:
  enum class Type { kGet, kOther };
  enum class DataType { kImage, kOther };

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  virtual ~Request() = default;
  // The URL as the page named it, e.g. "file://source/img/dir.png" (percent-escapes decoded).
  virtual const std::string& Url() const = 0;
  virtual Type RequestType() const = 0;
  virtual DataType RequestedDataType() const = 0;
  // Answers with `status` and the resource's bytes. Thread-safe; call it once.
  virtual void Succeed(int status, std::string bytes) = 0;
  // Answers with `status` and no data. Thread-safe; call it once.
  virtual void Fail(int status) = 0;
};

// The largest local file the page may load; a larger one is refused (413) and logged.
inline constexpr int64_t kMaxLocalFileBytes = int64_t(256) << 20;

// A host function the page can call: gets the call's arguments, returns its one result. Runs on the
// main thread.
using HostFunction = std::function<Value(const std::vector<Value>& args)>;
// Told about every resource the page is about to fetch from a "file://" URL other than the page
// itself; runs on the main thread. Gets the request's only handle. To take the request over, the
// handler keeps the handle (answering it later) and returns null; to leave it to the engine, which
// loads it its own way, it returns the handle it got. Either way the request is answered exactly once.
using LoadDataHandler = std::function<std::unique_ptr<Request>(std::unique_ptr<Request> request)>;
// Told, on the main thread, the URI of data that arrived for an element.
using DataArrivedHandler = std::function<void(const std::string& uri)>;

// The window and its page. Window operations run on the main thread during start-up; element
// operations and page calls may come from any thread and are carried out on the main thread in the
// order each thread issued them. Operations issued before the page's document is ready wait for it.
// Once the window is gone every operation is a no-op and page calls fail at once.
class Engine {
 public:
  virtual ~Engine() = default;

  // Window, main thread only.
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Show() = 0;
  // Installs the handler of local resource requests; before the page is loaded.
  virtual void SetLoadDataHandler(LoadDataHandler handler) = 0;
  // Loads the page from a full path on disk. Its success is not reported.
  virtual void LoadPage(const std::string& path) = 0;
  // Makes `fn` callable from the page under `name` (replacing an earlier one of that name).
  virtual void RegisterFunction(const std::string& name, HostFunction fn) = 0;

  // Elements, any thread. Content is HTML; an empty text clears the element.
  virtual void SetContent(const ElementRef& element, const std::string& html) = 0;
  // Adds HTML after the element's last child, leaving what it holds untouched.
  virtual void AppendContent(const ElementRef& element, const std::string& html) = 0;
  virtual void SetStyle(const ElementRef& element, const std::string& name, const std::string& value) = 0;
  virtual void SetAttribute(const ElementRef& element, const std::string& name, const std::string& value) = 0;
  // Fetches `url` as image data for the element; `on_arrived` is told the URI once the data has
  // arrived, never when it fails.
  virtual void LoadImage(const ElementRef& element, const std::string& url,
                         DataArrivedHandler on_arrived) = 0;

  // Calls the page's global function `name` and returns its result. Blocks the calling thread until
  // the result is there. Background threads only: on the main thread it fails at once (and logs),
  // since waiting there would run the main loop inside the call and hand the page's next messages to
  // host functions nested inside the current one. Fails when the function is missing or throws, or
  // the window is gone.
  virtual tool::Result<Value> CallPageFunction(const std::string& name, const std::vector<Value>& args) = 0;
  // Returns once the page has carried out every element operation and page call this thread issued
  // before, blocking as CallPageFunction does. Fails when the window is gone.
  virtual tool::Status Flush() = 0;

  using PageCallDone = std::function<void(tool::Result<Value>)>;
  // Calls the page's global function `name` without waiting. `done`, when given, gets the result on
  // the main thread once it is there; it is dropped unrun when the window goes first. Any thread.
  virtual void PostPageCall(const std::string& name, const std::vector<Value>& args, PageCallDone done) = 0;
};

}  // namespace client
