#include "client/engine/webkit/webkit_engine.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "client/engine/webkit/page_script.h"
#include "tool/log.h"

namespace client::webkit {

namespace {

constexpr const char* kScheme = "vostrel-file";
// How long the page's own script may take to announce itself after the page starts loading.
constexpr guint kPageScriptLimitSeconds = 10;

// Whether the engine is still open, and which thread is the main thread. Shared with every job posted
// to the main loop so that a job never touches a closed engine.
class MainLoopPoster {
 public:
  MainLoopPoster() : main_thread_(std::this_thread::get_id()) {}

  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Queues `fn` on the main loop behind every job posted before; dropped once closed. Any thread.
  static void Post(const std::shared_ptr<MainLoopPoster>& self, std::function<void()> fn) {
    std::lock_guard lock(self->mu_);
    if (self->closed_) return;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, RunJob, new Job{self, std::move(fn)}, DeleteJob);
  }

  // After this no job runs and none is queued any more. Main thread.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  struct Job {
    std::shared_ptr<MainLoopPoster> owner;
    std::function<void()> fn;
  };

  static gboolean RunJob(gpointer data) {
    Job* job = static_cast<Job*>(data);
    if (!job->owner->closed()) job->fn();
    return G_SOURCE_REMOVE;
  }
  static void DeleteJob(gpointer data) { delete static_cast<Job*>(data); }

  const std::thread::id main_thread_;
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// A page call waiting for its result. It is answered by whoever takes it out of the engine's set of
// waiting calls (its result arriving, or the window closing), so exactly once.
struct PendingCall {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mu
  tool::Result<Value> result;

  // Any thread; only by the one that took the call out of the waiting set.
  void Complete(tool::Result<Value> value) {
    std::lock_guard lock(mu);
    result = std::move(value);
    done = true;
    done_cv.notify_all();
  }
  bool IsDone() {
    std::lock_guard lock(mu);
    return done;
  }
};

// Decodes the text a call script returns: {"ok":result} or {"error":message}.
tool::Result<Value> DecodeCallResult(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_object() && json.contains("ok")) return {Value::FromJson(json["ok"]), {}};
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    return {Value(), tool::Status::Error(json["error"].get<std::string>())};
  }
  return {Value(), tool::Status::Error("unexpected page call result: " + text)};
}

std::string GErrorText(const GError* error) {
  return error != nullptr ? error->message : "unknown error";
}

// A URL of our scheme back in the form the page named it: "file:" in front again, and the
// percent-escapes WebKit put into the path (spaces, non-ASCII names) decoded. A URL whose escapes
// would decode to "/" or NUL stays as it is, so it names no file of ours.
std::string OriginalUrl(const char* scheme_uri) {
  std::string uri = scheme_uri != nullptr ? scheme_uri : "";
  if (!uri.starts_with(kScheme)) return uri;
  uri = "file" + uri.substr(std::strlen(kScheme));
  gchar* decoded = g_uri_unescape_string(uri.c_str(), "/");
  if (decoded != nullptr) uri = decoded;
  g_free(decoded);
  return uri;
}

// The MIME type for `name` and its first bytes.
std::string GuessMimeType(const std::string& name, const std::string& bytes) {
  gboolean uncertain = FALSE;
  size_t sniff = bytes.size() < 4096 ? bytes.size() : 4096;
  gchar* type =
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(bytes.data()), sniff, &uncertain);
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
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Finishes a request with `bytes` as its body, handing the bytes over without a copy.
void FinishWithBytes(WebKitURISchemeRequest* request, int status, std::string bytes,
                     const std::string& mime) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gint64 length = gint64(owned->size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(data);
  FinishSchemeRequest(request, status, body, length, mime);
  g_object_unref(body);
  g_bytes_unref(data);
}

// A request of the page answerable from any thread; the answer is carried out on the main thread.
// It is the only handle of its WebKit request: answered once by its owner, or released to the engine's
// own serving, or, dropped unanswered, answered 500.
class SchemeRequest final : public Request {
 public:
  SchemeRequest(std::shared_ptr<MainLoopPoster> poster, WebKitURISchemeRequest* request, std::string url,
                Type type, DataType data_type)
      : poster_(std::move(poster)),
        request_(request),
        url_(std::move(url)),
        type_(type),
        data_type_(data_type) {
    g_object_ref(request_);
  }
  ~SchemeRequest() override {
    if (!answered_.load()) Fail(500);
  }

  // Hands the WebKit request, with this handle's reference, to the caller, who answers it; this handle
  // answers nothing any more. Main thread.
  WebKitURISchemeRequest* Release() {
    answered_ = true;
    return std::exchange(request_, nullptr);
  }

  const std::string& Url() const override { return url_; }
  Type RequestType() const override { return type_; }
  DataType RequestedDataType() const override { return data_type_; }

  void Succeed(int status, std::string bytes) override { Answer(status, std::move(bytes)); }
  void Fail(int status) override { Answer(status, {}); }

 private:
  void Answer(int status, std::string bytes) {
    if (answered_.exchange(true)) return;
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

  std::shared_ptr<MainLoopPoster> poster_;
  WebKitURISchemeRequest* request_;
  std::string url_;
  Type type_;
  DataType data_type_;
  std::atomic<bool> answered_{false};
};

}  // namespace

struct WebKitEngine::Impl {
  std::shared_ptr<MainLoopPoster> poster = std::make_shared<MainLoopPoster>();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool automation = false;
  std::string page_uri;
  // Script values of replies to the page are made here; WebKit serialises them into the page.
  JSCContext* reply_context = nullptr;  // made on first use

  // Main thread only.
  bool page_script_up = false;  // the page's own script has run and announced itself
  guint page_watch = 0;         // the timer that checks for it, while pending
  bool page_ready = false;      // the page's document has been parsed: element scripts may run
  bool page_committed = false;  // the page's document has replaced the previous one
  std::deque<std::function<void()>> until_ready;
  std::map<std::string, HostFunction> functions;
  std::vector<std::string> function_names;
  LoadDataHandler load_data;
  // The file a declined local request may be served from; empty refuses it.
  std::function<std::string(const std::string& url)> local_file;
  uint64_t next_token = 1;
  std::map<uint64_t, DataArrivedHandler> arrivals;

  std::mutex calls_mu;
  std::set<std::shared_ptr<PendingCall>> calls;  // guarded by calls_mu: the calls not yet answered
  bool calls_closed = false;                     // guarded by calls_mu

  // Takes `call` out of the waiting set; true when it was there, and the caller must answer it.
  bool TakeCall(const std::shared_ptr<PendingCall>& call) {
    std::lock_guard lock(calls_mu);
    return calls.erase(call) == 1;
  }

  bool closed() const { return poster->closed(); }

  // Runs `fn` on the main thread: at once when called there, else posted.
  void OnMain(std::function<void()> fn) {
    if (poster->OnMainThread()) {
      if (!closed()) fn();
    } else {
      MainLoopPoster::Post(poster, std::move(fn));
    }
  }

  // Runs `fn` once the page's document is ready (at once when it is). Main thread.
  void WhenPageReady(std::function<void()> fn) {
    if (closed()) return;
    if (page_ready) {
      fn();
    } else {
      until_ready.push_back(std::move(fn));
    }
  }

  void MarkPageReady() {
    page_ready = true;
    while (!until_ready.empty() && !closed()) {
      std::function<void()> fn = std::move(until_ready.front());
      until_ready.pop_front();
      fn();
    }
  }

  using ScriptDone = std::function<void(tool::Result<Value>)>;

  // Evaluates `script` in the page once it is ready; any thread, never waits. `done`, when given, gets
  // the script's value decoded as a page call result, on the main thread; it is dropped unrun when the
  // window goes first. A script larger than kMaxScriptBytes is refused and logged (`done` is told).
  void Evaluate(std::string script, ScriptDone done = {}) {
    if (script.size() > kMaxScriptBytes) {
      tool::Log("script to the page refused: " + std::to_string(script.size()) + " bytes (limit " +
                std::to_string(kMaxScriptBytes) + ")");
      if (done) done({Value(), tool::Status::Error("script too large for the page")});
      return;
    }
    auto shared = std::make_shared<const std::string>(std::move(script));
    OnMain([this, shared, done = std::move(done)] {
      WhenPageReady([this, shared, done] {
        GAsyncReadyCallback callback = done ? OnEvaluated : nullptr;
        webkit_web_view_evaluate_javascript(view, shared->c_str(), gssize(shared->size()), nullptr, nullptr,
                                            nullptr, callback, done ? new ScriptDone(done) : nullptr);
      });
    });
  }

  static void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<ScriptDone*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      (*done)({Value(), tool::Status::Error(GErrorText(error))});
      g_clear_error(&error);
    } else {
      gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
      (*done)(DecodeCallResult(text != nullptr ? text : ""));
      g_free(text);
      g_object_unref(value);
    }
    delete done;
  }

  // Starts the check that the page's own script announces itself in time. Main thread.
  void WatchPageScript() {
    page_script_up = false;
    if (page_watch != 0) g_source_remove(page_watch);
    page_watch = g_timeout_add_seconds(kPageScriptLimitSeconds, OnPageWatch, this);
  }

  static gboolean OnPageWatch(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->page_watch = 0;
    if (!self->page_script_up) {
      tool::Log("the page did not come up: its script did not announce itself within " +
                    std::to_string(kPageScriptLimitSeconds) + " s of loading ",
                self->page_uri);
    }
    return G_SOURCE_REMOVE;
  }

  // Ends the engine: no job runs any more, waiting page calls fail. Main thread.
  void Close() {
    poster->Close();
    if (page_watch != 0) g_source_remove(page_watch);
    page_watch = 0;
    until_ready.clear();
    arrivals.clear();
    std::set<std::shared_ptr<PendingCall>> waiting;
    {
      std::lock_guard lock(calls_mu);
      calls_closed = true;
      waiting.swap(calls);
    }
    for (const auto& call : waiting) call->Complete({Value(), tool::Status::Error("the window is closed")});
  }

  // Page to host --------------------------------------------------------------------------------

  void OnMessage(const std::string& text, WebKitScriptMessageReply* reply) {
    if (text.size() > kMaxPageMessageBytes || JsonNestingDepth(text) > kMaxMessageNesting) {
      tool::Log("page message refused: " + std::to_string(text.size()) + " bytes, nested " +
                std::to_string(JsonNestingDepth(text)) + " deep (limits " +
                std::to_string(kMaxPageMessageBytes) + " bytes, " + std::to_string(kMaxMessageNesting) +
                " deep)");
      webkit_script_message_reply_return_error_message(reply, "message too large or nested too deep");
      return;
    }
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                         ? message["op"].get<std::string>()
                         : "";
    if (op == "call") {
      OnCall(message, reply);
    } else if (op == "ready") {
      Reply(reply, nlohmann::json(function_names));
    } else if (op == "chooseFolder") {
      ChooseFolder(reply);
    } else if (op == "pageScript") {
      page_script_up = true;
      Reply(reply, nullptr);
    } else if (op == "domReady") {
      if (page_committed) MarkPageReady();
      Reply(reply, nullptr);
    } else if (op == "data" || op == "nodata") {
      OnImageNotice(op == "data", message);
      Reply(reply, nullptr);
    } else {
      webkit_script_message_reply_return_error_message(reply, "unknown message");
    }
  }

  void OnCall(const nlohmann::json& message, WebKitScriptMessageReply* reply) {
    std::string name = message.value("name", "");
    auto found = functions.find(name);
    if (found == functions.end()) {
      webkit_script_message_reply_return_error_message(reply, ("no host function " + name).c_str());
      return;
    }
    std::vector<Value> args;
    if (message.contains("args") && message["args"].is_array()) {
      for (const nlohmann::json& arg : message["args"]) args.push_back(Value::FromJson(arg));
    }
    // Keep the function alive even if it re-registers itself while it runs.
    HostFunction fn = found->second;
    Value result = fn(args);
    Reply(reply, result.ToJson());
  }

  void OnImageNotice(bool arrived, const nlohmann::json& message) {
    if (!message.contains("token") || !message["token"].is_number_unsigned()) return;
    auto found = arrivals.find(message["token"].get<uint64_t>());
    if (found == arrivals.end()) return;
    DataArrivedHandler handler = std::move(found->second);
    arrivals.erase(found);
    if (arrived && handler) handler(message.value("uri", ""));
  }

  // Answers a page message with the JSON text of `value`.
  void Reply(WebKitScriptMessageReply* reply, const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    if (reply_context == nullptr) reply_context = jsc_context_new();
    JSCValue* result = jsc_value_new_string(reply_context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

  // GTK's native folder chooser, answering the page with the folder or "" when cancelled.
  void ChooseFolder(WebKitScriptMessageReply* reply) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "选择文件夹", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    webkit_script_message_reply_ref(reply);
    g_object_set_data_full(G_OBJECT(chooser), "vostrel-reply", reply,
                           reinterpret_cast<GDestroyNotify>(webkit_script_message_reply_unref));
    g_signal_connect(chooser, "response", G_CALLBACK(OnFolderChosen), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* reply =
        static_cast<WebKitScriptMessageReply*>(g_object_get_data(G_OBJECT(dialog), "vostrel-reply"));
    std::string folder;
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (name != nullptr) folder = name;
      g_free(name);
    }
    auto* self = static_cast<Impl*>(data);
    if (!self->closed()) self->Reply(reply, folder);
    g_object_unref(dialog);
  }

  // Local resources -----------------------------------------------------------------------------

  void OnSchemeRequest(WebKitURISchemeRequest* request) {
    std::string url = OriginalUrl(webkit_uri_scheme_request_get_uri(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* accept = headers != nullptr ? soup_message_headers_get_one(headers, "Accept") : nullptr;
    auto type =
        method == nullptr || std::strcmp(method, "GET") == 0 ? Request::Type::kGet : Request::Type::kOther;
    auto data_type = accept != nullptr && std::strncmp(accept, "image/", 6) == 0 ? Request::DataType::kImage
                                                                                 : Request::DataType::kOther;
    auto handle = std::make_unique<SchemeRequest>(poster, request, url, type, data_type);
    SchemeRequest* ours = handle.get();
    std::unique_ptr<Request> declined = std::move(handle);
    if (load_data) declined = load_data(std::move(declined));
    if (declined == nullptr) return;     // taken over: its new owner answers it
    if (declined.get() != ours) return;  // not ours to serve; the handle answers when dropped
    ServeTheEngineWay(ours->Release(), url);
  }

  // Serves a declined request the way the engine loads a file: URL, from the file the scope allows,
  // read without blocking the main thread. Takes over the request's reference.
  void ServeTheEngineWay(WebKitURISchemeRequest* request, const std::string& url) {
    std::string path = local_file ? local_file(url) : std::string();
    if (path.empty()) {
      tool::Log("local file outside the program and cache folders refused: ", url);
      FinishWithBytes(request, 404, "", "");
      g_object_unref(request);
      return;
    }
    GFile* file = g_file_new_for_path(path.c_str());
    g_file_read_async(file, G_PRIORITY_DEFAULT, nullptr, OnEngineWayOpened, request);
    g_object_unref(file);
  }

  static void OnEngineWayOpened(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    gchar* path = g_file_get_path(G_FILE(source));
    std::string name = path != nullptr ? path : "";
    g_free(path);
    GFileInputStream* stream = g_file_read_finish(G_FILE(source), result, nullptr);
    // Only a regular file of a sane size is served; asking an open file is a quick fstat.
    GFileInfo* info =
        stream != nullptr
            ? g_file_input_stream_query_info(
                  stream, G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
            : nullptr;
    if (stream == nullptr) {
      tool::Log("open local file fail:", name);
      FinishWithBytes(request, 404, "", "");
    } else if (info == nullptr || g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) {
      tool::Log("load local file fail:", name);
      FinishWithBytes(request, 500, "", "");
    } else if (g_file_info_get_size(info) > kMaxLocalFileBytes) {
      tool::Log("local file too large to show: " + name + " (" + std::to_string(g_file_info_get_size(info)) +
                " bytes)");
      FinishWithBytes(request, 413, "", "");
    } else {
      FinishSchemeRequest(request, 200, G_INPUT_STREAM(stream), g_file_info_get_size(info),
                          GuessMimeType(name, ""));
    }
    if (info != nullptr) g_object_unref(info);
    if (stream != nullptr) g_object_unref(stream);
    g_object_unref(request);
  }
};

namespace {

using Impl = WebKitEngine::Impl;

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->closed()) {
    webkit_script_message_reply_return_error_message(reply, "the window is closed");
    return TRUE;
  }
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  impl->OnMessage(text != nullptr ? text : "", reply);
  g_free(text);
  return TRUE;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Impl*>(data)->OnSchemeRequest(request);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    impl->page_ready = false;
    impl->page_committed = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    impl->page_committed = true;
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  tool::Log("page load failed: " + std::string(uri != nullptr ? uri : "") + ": ", GErrorText(error));
  // Let waiting work run against whatever is shown; its element lookups find nothing.
  static_cast<Impl*>(data)->MarkPageReady();
  return FALSE;
}

void OnWindowDestroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->Close();
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Only the client's own page is ever shown. The page reaches the client's functions through this view,
// so a link, a dropped file, a script or a redirect must not put other content in its place, nor open
// windows. Fragment changes within the page stay allowed.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  if (!impl->page_uri.empty() && target.substr(0, target.find('#')) == impl->page_uri) return FALSE;
  tool::Log("the window stays on its page; navigation refused to ", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page (window.close()) or a WebDriver session asked to close: close the window.
void OnViewClose(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->window != nullptr) gtk_widget_destroy(impl->window);
}

WebKitWebView* OnCreateWebViewForSession(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vostrel");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebViewForSession), data);
}

void OnInitializeWebExtensions(WebKitWebContext* context, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(impl->page_uri.c_str()));
}

// Settings of the web view. The page may read files beside it (its styles, scripts and pictures
// under file:); eval stays as the engine has it; the inspector is available as a debug aid.
WebKitSettings* MakeSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A debug aid: the page's console messages on standard output.
  const char* console = std::getenv("VOSTREL_PAGE_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              console != nullptr && console[0] == '1');
  return settings;
}

}  // namespace

tool::Status InitDisplay() {
  errno = 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    int code = errno;
    return tool::Status::Error("CreateWindow failed [" + std::to_string(code) + "]");
  }
  return {};
}

tool::Result<std::shared_ptr<WebKitEngine>> CreateWindow(const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->automation = options.automation;
  impl->local_file = options.local_file;

  impl->context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(impl->context, options.extension_dir.c_str());
  g_signal_connect(impl->context, "initialize-web-extensions", G_CALLBACK(OnInitializeWebExtensions),
                   impl.get());
  webkit_web_context_register_uri_scheme(impl->context, kScheme, OnSchemeRequest, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(OnAutomationStarted), impl.get());
  }

  impl->content = webkit_user_content_manager_new();
  WebKitUserScript* shim =
      webkit_user_script_new(HostShimScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, shim);
  webkit_user_script_unref(shim);
  g_signal_connect(impl->content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(OnScriptMessage), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kMessageHandler,
                                                                         nullptr);

  WebKitSettings* settings = MakeSettings();
  impl->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "settings", settings, "user-content-manager",
      impl->content, "is-controlled-by-automation", gboolean(options.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(impl->content);
  if (impl->view == nullptr) {
    return {nullptr, tool::Status::Error("CreateWindow failed [" + std::to_string(errno) + "]")};
  }
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), impl.get());
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(OnLoadFailed), impl.get());
  g_signal_connect(impl->view, "close", G_CALLBACK(OnViewClose), impl.get());
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), impl.get());

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (impl->window == nullptr) {
    return {nullptr, tool::Status::Error("CreateWindow failed [" + std::to_string(errno) + "]")};
  }
  gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), options.width, options.height);
  gtk_window_move(GTK_WINDOW(impl->window), 0, 0);
  gtk_window_set_resizable(GTK_WINDOW(impl->window), TRUE);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "destroy", G_CALLBACK(OnWindowDestroyed), impl.get());

  return {std::shared_ptr<WebKitEngine>(new WebKitEngine(std::move(impl))), {}};
}

WebKitEngine::WebKitEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebKitEngine::~WebKitEngine() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  impl_->Close();
  if (impl_->reply_context != nullptr) g_object_unref(impl_->reply_context);
}

void WebKitEngine::Run() {
  if (impl_->window != nullptr) gtk_main();
  impl_->Close();
  // Let the jobs still queued run (as no-ops) so that their closures are freed.
  for (int round = 0; round < 10000 && g_main_context_pending(nullptr); ++round) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

void WebKitEngine::Present() {
  impl_->OnMain([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void WebKitEngine::SetTitle(const std::string& title) {
  impl_->OnMain([impl = impl_.get(), title] {
    if (impl->window != nullptr) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  });
}

void WebKitEngine::Show() {
  impl_->OnMain([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_widget_show_all(impl->window);
  });
}

void WebKitEngine::SetLoadDataHandler(LoadDataHandler handler) {
  impl_->OnMain([impl = impl_.get(), handler = std::move(handler)] { impl->load_data = handler; });
}

void WebKitEngine::LoadPage(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string page_uri = uri != nullptr ? uri : "file://" + path;
  g_free(uri);
  impl_->OnMain([impl = impl_.get(), page_uri] {
    impl->page_uri = page_uri;
    impl->page_ready = false;
    impl->page_committed = false;
    impl->WatchPageScript();
    webkit_web_view_load_uri(impl->view, page_uri.c_str());
  });
}

void WebKitEngine::RegisterFunction(const std::string& name, HostFunction fn) {
  impl_->OnMain([impl = impl_.get(), name, fn = std::move(fn)] {
    if (impl->functions.insert_or_assign(name, fn).second) impl->function_names.push_back(name);
  });
}

void WebKitEngine::SetContent(const ElementRef& element, const std::string& html) {
  impl_->Evaluate(SetContentScript(element, html));
}

void WebKitEngine::SetStyle(const ElementRef& element, const std::string& name, const std::string& value) {
  impl_->Evaluate(SetStyleScript(element, name, value));
}

void WebKitEngine::SetAttribute(const ElementRef& element, const std::string& name,
                                const std::string& value) {
  impl_->Evaluate(SetAttributeScript(element, name, value));
}

void WebKitEngine::LoadImage(const ElementRef&, const std::string& url, DataArrivedHandler on_arrived) {
  impl_->OnMain([impl = impl_.get(), url, on_arrived = std::move(on_arrived)] {
    uint64_t token = impl->next_token++;
    impl->arrivals.emplace(token, on_arrived);
    impl->Evaluate(LoadImageScript(token, url));
  });
}

tool::Result<Value> WebKitEngine::CallPageFunction(const std::string& name, const std::vector<Value>& args) {
  auto call = std::make_shared<PendingCall>();
  {
    std::lock_guard lock(impl_->calls_mu);
    if (impl_->calls_closed) return {Value(), tool::Status::Error("the window is closed")};
    impl_->calls.insert(call);
  }
  impl_->Evaluate(CallScript(name, args), [impl = impl_.get(), call](tool::Result<Value> result) {
    if (impl->TakeCall(call)) call->Complete(std::move(result));
  });
  if (impl_->poster->OnMainThread()) {
    // The result comes through the main loop: serve it until then.
    while (!call->IsDone()) g_main_context_iteration(nullptr, TRUE);
  } else {
    std::unique_lock lock(call->mu);
    call->done_cv.wait(lock, [&] { return call->done; });
  }
  std::lock_guard lock(call->mu);
  return call->result;
}

}  // namespace client::webkit
