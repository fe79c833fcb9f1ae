#include "client/engine/webkit/local_files.h"

#include <gio/gunixinputstream.h>

#include <cstring>
#include <exception>
#include <utility>

#include "tool/log.h"

namespace client::webkit {
namespace {

// The origin of the page as WebKit names it in CORS requests: every file: page has this one.
constexpr const char* kPageOrigin = "file://";

// The MIME type for `name` and its first bytes.
std::string GuessMimeType(const std::string& name, const std::string& bytes) {
  gboolean uncertain = FALSE;
  size_t sniff = bytes.size() < 4096 ? bytes.size() : 4096;
  // No bytes at hand: the name alone decides (an empty buffer would make every file "zero size").
  const guchar* data = bytes.empty() ? nullptr : reinterpret_cast<const guchar*>(bytes.data());
  gchar* type = g_content_type_guess(name.c_str(), data, sniff, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  std::string result = mime != nullptr ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return result;
}

// Finishes a scheme request with a status and a body (possibly empty).
void FinishSchemeRequest(WebKitURISchemeRequest* request, int status, GInputStream* body, gint64 length,
                         const std::string& mime) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  // The page is a file: page, and what it loads comes from our scheme: another origin. Its script
  // modules are fetched as CORS requests, which the answer must allow for the file: origin.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Finishes a request with `bytes` as its body, handing the bytes over without a copy.
void FinishWithBytes(WebKitURISchemeRequest* request, int status, std::string bytes,
                     const std::string& mime) {
  // The string moves to the heap so that its buffer outlives this call; the free function deletes
  // it when the last reference to the GBytes goes.
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gint64 length = gint64(owned->size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(data);
  FinishSchemeRequest(request, status, body, length, mime);
  // These drop only this function's own references; the response keeps the stream, and the stream
  // the bytes, for as long as WebKit reads them.
  g_object_unref(body);
  g_bytes_unref(data);
}

// A local file opened off the main thread: how to open it, which URL, and what came of it.
struct LocalOpen {
  // Owned by the task and used by one thread at a time: filled before the worker starts, written
  // by the worker, then read in the completion callback.
  LocalFileOpener open;
  std::string url;
  tool::ServedFile file{};
};

// The outcome travels in job->file and its status, so the task itself reports TRUE even for a
// refusal or an exception.
void OpenInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<LocalOpen*>(data);
  try {
    if (job->open) {
      job->file = job->open(job->url);
    } else {
      tool::Log("local file outside the program and cache folders refused: ", job->url);
    }
  } catch (const std::exception& e) {
    tool::Log("load local file fail:" + job->url + " (" + e.what() + ")");
    job->file = tool::ServedFile{};
    job->file.status = 500;
  }
  g_task_return_boolean(task, TRUE);
}

// Runs on the main loop once the worker has returned, and drops the request reference that
// ServeLocalFile took over.
void OnLocalFileOpened(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<LocalOpen*>(g_task_get_task_data(G_TASK(result)));
  if (job->file.status == 200) {
    // Release gives up the descriptor and TRUE makes the stream close it, so it has one owner
    // throughout.
    GInputStream* body = g_unix_input_stream_new(job->file.fd.Release(), TRUE);
    // The type is guessed from the name alone, since reading the content here could block the main
    // thread.
    FinishSchemeRequest(request, 200, body, job->file.size, GuessMimeType(job->file.path, ""));
    g_object_unref(body);
  } else {
    FinishWithBytes(request, job->file.status, "", "");
  }
  g_object_unref(request);
}

}  // namespace

std::string OriginalUrl(const char* scheme_uri) {
  std::string uri = scheme_uri != nullptr ? scheme_uri : "";
  if (!uri.starts_with(kScheme)) return uri;
  uri = "file" + uri.substr(std::strlen(kScheme));
  // A path such as /my%20img/a.png becomes /my img/a.png. An escaped slash (%2F) or NUL makes the
  // call return null, and the URL then keeps its escapes.
  gchar* decoded = g_uri_unescape_string(uri.c_str(), "/");
  if (decoded != nullptr) uri = decoded;
  g_free(decoded);
  return uri;
}

SchemeRequest::SchemeRequest(std::shared_ptr<MainLoopPoster> poster, WebKitURISchemeRequest* request)
    : poster_(std::move(poster)),
      request_(request),
      url_(OriginalUrl(webkit_uri_scheme_request_get_uri(request))) {
  // Keeps the WebKit request alive until the answer has been carried out or Release hands the
  // reference on.
  g_object_ref(request_);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* accept = headers != nullptr ? soup_message_headers_get_one(headers, "Accept") : nullptr;
  type_ = method == nullptr || std::strcmp(method, "GET") == 0 ? Type::kGet : Type::kOther;
  data_type_ =
      accept != nullptr && std::strncmp(accept, "image/", 6) == 0 ? DataType::kImage : DataType::kOther;
}

SchemeRequest::~SchemeRequest() {
  if (!answered_.load()) Fail(500);
}

// Call it on an unanswered handle only: after Answer the queued job already owns the reference.
// Marking it answered keeps the destructor from sending a 500.
WebKitURISchemeRequest* SchemeRequest::Release() {
  answered_ = true;
  return std::exchange(request_, nullptr);
}

void SchemeRequest::Answer(int status, std::string bytes) {
  // The atomic exchange lets the first answer through and drops later ones, including those racing
  // on other threads.
  if (answered_.exchange(true)) return;
  // The job gets copies because this handle may be destroyed before the main loop runs it.
  WebKitURISchemeRequest* request = request_;
  std::string name = url_;
  // The request's reference is given up on the main thread; after the window has gone it is left
  // to the end of the process.
  MainLoopPoster::Post(poster_, [request, status, name, bytes = std::move(bytes)]() mutable {
    std::string mime = bytes.empty() ? "" : GuessMimeType(name, bytes);
    FinishWithBytes(request, status, std::move(bytes), mime);
    g_object_unref(request);
  });
}

void ServeLocalFile(WebKitURISchemeRequest* request, LocalFileOpener open, const std::string& url) {
  // The callback arrives in the main context of the thread that creates the task, hence the main
  // thread rule.
  GTask* task = g_task_new(nullptr, nullptr, OnLocalFileOpened, request);
  g_task_set_task_data(task, new LocalOpen{std::move(open), url},
                       [](gpointer job) { delete static_cast<LocalOpen*>(job); });
  g_task_run_in_thread(task, OpenInThread);
  // The running task holds its own reference until its callback has returned.
  g_object_unref(task);
}

}  // namespace client::webkit
