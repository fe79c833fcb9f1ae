// Internal to the WebKit engine (client/engine/webkit/webkit_engine.cpp): the state one window keeps, its
// view, its pending page calls and script messages, and the main-loop work on them. Main thread unless a
// member says otherwise. Not for other callers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "client/engine/engine.h"
#include "client/engine/page_message.h"
#include "client/engine/webkit/callback_guard.h"
#include "client/engine/webkit/desktop.h"
#include "client/engine/webkit/local_files.h"
#include "client/engine/webkit/main_loop_poster.h"
#include "client/engine/webkit/navigation_policy.h"
#include "client/engine/webkit/page_calls.h"
#include "client/engine/webkit/page_script.h"
#include "tool/log.h"

namespace client::webkit {

// How long the page's own script may take to announce itself after the page starts loading.
constexpr guint kPageScriptLimitSeconds = 10;

// The reply to one page message, answered at most once: a message whose handling failed part way is
// answered with an error at the boundary unless it was answered already.
struct MessageReply {
  WebKitScriptMessageReply* reply = nullptr;
  bool answered = false;
};

struct EngineCore {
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
  LocalFileOpener local_file;
  std::function<std::string(const std::string&)> chooser_start;
  uint64_t next_token = 1;
  std::map<uint64_t, DataArrivedHandler> arrivals;

  WaitingCalls calls;

  // The desktop's dark preference as the window follows it (main thread): where it is read and told
  // of changes, and the window's own colours for either style.
  std::string background;
  std::string background_dark;
  GtkCssProvider* window_css = nullptr;
  GSettings* interface_settings = nullptr;  // the desktop's interface settings, when their schema is here
  GDBusConnection* session_bus = nullptr;   // for the settings portal, when a session bus runs
  guint portal_watch = 0;                   // its subscription to the portal's changes
  bool style_dark = false;                  // the style followed now
  bool gtk_prefers_dark = false;            // GTK's own setting, as it was before the window's

  bool closed() const { return poster->closed(); }

  void FollowDesktopStyle();
  void ApplyDesktopStyle();
  void SetWindowColour(const std::string& colour);
  void StopFollowingDesktopStyle();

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

  // Puts `html` into `element` (after its content when `append`) once the page is ready; any thread.
  // The HTML crosses as the argument of one function the page compiles once, not as the text of a
  // script of its own: a folder's pieces of tiles leave no compiled script behind each. HTML that is
  // not valid UTF-8 or holds a NUL goes as a script (whose literal repairs it), as does HTML too large.
  void PutContent(const ElementRef& element, const std::string& html, bool append) {
    if (html.size() > kMaxScriptBytes || html.find('\0') != std::string::npos ||
        !g_utf8_validate(html.data(), gssize(html.size()), nullptr)) {
      Evaluate(append ? AppendContentScript(element, html) : SetContentScript(element, html));
      return;
    }
    auto args = std::make_shared<const std::array<std::string, 2>>(
        std::array<std::string, 2>{element.by == ElementRef::By::kId ? "id" : "first", element.text});
    auto shared = std::make_shared<const std::string>(html);
    OnMain([this, args, shared, append] {
      WhenPageReady([this, args, shared, append] {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "by", g_variant_new_string((*args)[0].c_str()));
        g_variant_builder_add(&builder, "{sv}", "ref", g_variant_new_string(ValidText((*args)[1]).c_str()));
        g_variant_builder_add(&builder, "{sv}", "html", g_variant_new_string(shared->c_str()));
        g_variant_builder_add(&builder, "{sv}", "how", g_variant_new_string(append ? "append" : "set"));
        webkit_web_view_call_async_javascript_function(view, kPutContentFunction, -1,
                                                       g_variant_builder_end(&builder), nullptr, nullptr,
                                                       nullptr, OnContentPut, nullptr);
      });
    });
  }

  static void OnContentPut(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      tool::Log("the page's content could not be written: " + GErrorText(error));
      g_clear_error(&error);
    } else {
      g_object_unref(value);
    }
  }

  // `text` as valid UTF-8 without NUL (a selector or an id the client wrote): what a script's literal
  // would make of it.
  static std::string ValidText(const std::string& text) {
    if (text.find('\0') == std::string::npos && g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
      return text;
    }
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
  }

  static void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    tool::Result<Value> outcome;
    if (value == nullptr) {
      outcome = {Value(), tool::Status::Error(GErrorText(error))};
      g_clear_error(&error);
    } else {
      gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
      Guarded("a page call's result", [&] { outcome = DecodeCallResult(text != nullptr ? text : ""); });
      g_free(text);
      g_object_unref(value);
    }
    Guarded("a page call's result", [&] { (*done)(std::move(outcome)); });
  }

  // Starts the check that the page's own script announces itself in time. Main thread.
  void WatchPageScript() {
    page_script_up = false;
    if (page_watch != 0) g_source_remove(page_watch);
    page_watch = g_timeout_add_seconds(kPageScriptLimitSeconds, OnPageWatch, this);
  }

  static gboolean OnPageWatch(gpointer data) {
    auto* self = static_cast<EngineCore*>(data);
    self->page_watch = 0;
    Guarded("the page's start check", [self] {
      if (!self->page_script_up) {
        tool::Log("the page did not come up: its script did not announce itself within " +
                      std::to_string(kPageScriptLimitSeconds) + " s of loading ",
                  self->page_uri);
      }
    });
    return G_SOURCE_REMOVE;
  }

  // Ends the engine: no job runs any more, waiting page calls fail. Main thread.
  void Close() {
    StopFollowingDesktopStyle();
    poster->Close();
    if (page_watch != 0) g_source_remove(page_watch);
    page_watch = 0;
    until_ready.clear();
    arrivals.clear();
    calls.Close();
  }

  // Page to host --------------------------------------------------------------------------------

  // Handles one page message. Every field is type-checked before use (DecodePageMessage); a message
  // that is too large, nested too deep or malformed is refused with an error reply and a log line.
  void OnMessage(const std::string& text, MessageReply& reply) {
    if (text.size() > kMaxPageMessageBytes || JsonNestingDepth(text) > kMaxMessageNesting) {
      tool::Log("page message refused: " + std::to_string(text.size()) + " bytes, nested " +
                std::to_string(JsonNestingDepth(text)) + " deep (limits " +
                std::to_string(kMaxPageMessageBytes) + " bytes, " + std::to_string(kMaxMessageNesting) +
                " deep)");
      ReplyError(reply, "message too large or nested too deep");
      return;
    }
    tool::Result<PageMessage> decoded = DecodePageMessage(text);
    if (!decoded.ok()) {
      tool::Log("page message refused: ", decoded.status.text());
      ReplyError(reply, decoded.status.text());
      return;
    }
    PageMessage& message = decoded.value;
    switch (message.op) {
      case PageMessage::Op::kCall:
        OnCall(message, reply);
        break;
      case PageMessage::Op::kReady:
        Reply(reply, nlohmann::json(function_names));
        break;
      case PageMessage::Op::kChooseFolder:
        ChooseFolder(reply, message.start);
        break;
      case PageMessage::Op::kPageScript:
        page_script_up = true;
        Reply(reply, nullptr);
        break;
      case PageMessage::Op::kDomReady:
        if (page_committed) MarkPageReady();
        Reply(reply, nullptr);
        break;
      case PageMessage::Op::kData:
      case PageMessage::Op::kNoData:
        // Answered first: the handler may write to the page, which needs no answer from it.
        Reply(reply, nullptr);
        OnImageNotice(message);
        break;
    }
  }

  void OnCall(const PageMessage& message, MessageReply& reply) {
    auto found = functions.find(message.name);
    if (found == functions.end()) {
      ReplyError(reply, "no host function " + message.name);
      return;
    }
    // Keep the function alive even if it re-registers itself while it runs.
    HostFunction fn = found->second;
    Value result = fn(message.args);
    Reply(reply, result.ToJson());
  }

  void OnImageNotice(const PageMessage& message) {
    auto found = arrivals.find(message.token);
    if (found == arrivals.end()) return;
    DataArrivedHandler handler = std::move(found->second);
    arrivals.erase(found);
    if (message.op == PageMessage::Op::kData && handler) handler(message.uri);
  }

  // Answers a page message with the JSON text of `value`.
  void Reply(MessageReply& reply, const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    if (reply_context == nullptr) reply_context = jsc_context_new();
    JSCValue* result = jsc_value_new_string(reply_context, text.c_str());
    reply.answered = true;
    webkit_script_message_reply_return_value(reply.reply, result);
    g_object_unref(result);
  }

  static void ReplyError(MessageReply& reply, const std::string& message) {
    reply.answered = true;
    webkit_script_message_reply_return_error_message(reply.reply, message.c_str());
  }

  // GTK's native folder chooser, answering the page with the folder or "" when cancelled. It opens in
  // the folder chooser_start makes of the page's suggestion, where a typed path starts from too.
  void ChooseFolder(MessageReply& message_reply, const std::string& suggested) {
    WebKitScriptMessageReply* reply = message_reply.reply;
    message_reply.answered = true;  // from here on the chooser answers it
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "选择文件夹", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    const std::string start = chooser_start ? chooser_start(suggested) : std::string();
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    webkit_script_message_reply_ref(reply);
    g_object_set_data_full(G_OBJECT(chooser), "vostrel-reply", reply,
                           reinterpret_cast<GDestroyNotify>(webkit_script_message_reply_unref));
    g_signal_connect(chooser, "response", G_CALLBACK(OnFolderChosen), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    MessageReply reply{
        static_cast<WebKitScriptMessageReply*>(g_object_get_data(G_OBJECT(dialog), "vostrel-reply")), false};
    Guarded("the folder chooser", [&] {
      std::string folder;
      if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name != nullptr) folder = name;
        g_free(name);
      }
      auto* self = static_cast<EngineCore*>(data);
      if (!self->closed()) self->Reply(reply, folder);
    });
    if (!reply.answered) ReplyError(reply, "the folder chooser failed");
    g_object_unref(dialog);
  }

  // Local resources -----------------------------------------------------------------------------

  void OnSchemeRequest(WebKitURISchemeRequest* request) {
    auto handle = std::make_unique<SchemeRequest>(poster, request);
    SchemeRequest* ours = handle.get();
    std::unique_ptr<Request> declined = std::move(handle);
    if (load_data) declined = load_data(std::move(declined));
    if (declined == nullptr) return;     // taken over: its new owner answers it
    if (declined.get() != ours) return;  // not ours to serve; the handle answers when dropped
    // Served the way the engine loads a file: URL, from the file the scope allows.
    const std::string url = ours->Url();
    ServeLocalFile(ours->Release(), local_file, url);
  }
};

}  // namespace client::webkit
