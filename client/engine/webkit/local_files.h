// The page's local requests (file: URLs, loaded under the engine's own scheme): the handle the client's
// load-data handler gets for each, and the engine's own serving of the ones it declines. Each answer
// carries its type (from the file's name or first bytes) and allows the page's file: origin to read it
// (the page's script modules are fetched as CORS requests).
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client/engine/engine.h"
#include "client/engine/webkit/main_loop_poster.h"
#include "tool/files.h"

namespace client::webkit {

// The scheme under which the page's file: URLs are loaded, so that every one of them passes the client.
inline constexpr const char* kScheme = "vostrel-file";

// A URL of our scheme back in the form the page named it: "file:" in front again, and the
// percent-escapes WebKit put into the path (spaces, non-ASCII names) decoded. A URL whose escapes
// would decode to "/" or NUL stays as it is, so it names no file of ours.
std::string OriginalUrl(const char* scheme_uri);

// A request of the page answerable from any thread; the answer is carried out on the main thread.
// It is the only handle of its WebKit request: answered once by its owner, or released to the engine's
// own serving, or, dropped unanswered, answered 500.
class SchemeRequest final : public Request {
 public:
  // Takes a reference to `request`; reads its URL, method and Accept header. Main thread.
  SchemeRequest(std::shared_ptr<MainLoopPoster> poster, WebKitURISchemeRequest* request);
  ~SchemeRequest() override;

  // Hands the WebKit request, with this handle's reference, to the caller, who answers it; this handle
  // answers nothing any more. Main thread.
  WebKitURISchemeRequest* Release();

  const std::string& Url() const override { return url_; }
  Type RequestType() const override { return type_; }
  DataType RequestedDataType() const override { return data_type_; }

  void Succeed(int status, std::string bytes) override { Answer(status, std::move(bytes)); }
  void Fail(int status) override { Answer(status, {}); }

 private:
  void Answer(int status, std::string bytes);

  std::shared_ptr<MainLoopPoster> poster_;
  WebKitURISchemeRequest* request_;
  std::string url_;
  Type type_ = Type::kGet;
  DataType data_type_ = DataType::kOther;
  std::atomic<bool> answered_{false};
};

// Opens the file a local URL may be served from (tool::OpenServedFile's rules and logs). Called on a
// worker thread.
using LocalFileOpener = std::function<tool::ServedFile(const std::string& url)>;

// Serves `request` (for `url`) from the file `open` gives, opened and checked on a worker thread and
// read without blocking the main thread: the refusal's status (404, 413, 500), or 200 streaming the
// opened descriptor itself. No `open` refuses (404, logged). Takes over the request's reference. Main
// thread.
void ServeLocalFile(WebKitURISchemeRequest* request, LocalFileOpener open, const std::string& url);

}  // namespace client::webkit
