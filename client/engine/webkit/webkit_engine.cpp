/*
 * Creates the GTK window with its web view and carries the engine's operations over to them.
 * InitDisplay comes first, then CreateWindow, which connects the signals to one Impl; the free
 * functions at the top take that Impl back out of their data pointer and forward to it. Operations
 * of WebKitEngine reach the page through Impl's OnMain, Evaluate and PutContent, and calls that
 * need a result block on a PendingCall until the script's answer or Close completes it. Closing
 * may start from the user, the page, or the destructor, and each way ends in Impl::Close.
 */
#include "client/engine/webkit/webkit_engine.h"

#include "client/engine/webkit/engine_impl.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <vector>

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

namespace {

using Impl = WebKitEngine::Impl;

// The page holds a promise for each message, so each one needs a reply. `answer` records whether
// one was given while the message was handled; TRUE tells WebKit that the reply is taken care of
// here.
gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  MessageReply answer{reply, false};
  Guarded("a page message", [&] {
    if (impl->closed()) {
      Impl::ReplyError(answer, "the window is closed");
      return;
    }
    // A value that is not a string is passed on as an empty message, not converted. The text
    // belongs to this function and is freed once copied.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text != nullptr ? text : "";
    g_free(text);
    impl->OnMessage(message, answer);
  });
  // Reached with `answered` still false when the handling failed or gave no reply; without this
  // the page's promise would stay pending.
  if (!answer.answered) Impl::ReplyError(answer, "the message could not be handled");
  return TRUE;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  // A request left unanswered by a failure is answered 500 by its handle as the failure unwinds.
  Guarded("a local resource request", [&] { static_cast<Impl*>(data)->OnSchemeRequest(request); });
}

// A new load takes back both flags, so work meant for the new page does not run in the old one.
// Commit raises only page_committed; page_ready is not raised here.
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
  Guarded("a failed page load", [&] {
    tool::Log("page load failed: " + std::string(uri != nullptr ? uri : "") + ": ", GErrorText(error));
    // Let waiting work run against whatever is shown; its element lookups find nothing.
    static_cast<Impl*>(data)->MarkPageReady();
  });
  // FALSE lets WebKit go on with its own handling, which shows an error page.
  return FALSE;
}

// GTK is destroying the widgets at this point, so both pointers are cleared before Close and
// before later jobs test them. This also keeps the destructor from destroying the window a second
// time.
void OnWindowDestroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  Guarded("closing the window", [impl] { impl->Close(); });
  // The window can also be destroyed with no main loop running, from the destructor for instance,
  // and gtk_main_quit must not be called then.
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  return Guarded("a navigation decision", gboolean(FALSE), [&] {
    return DecideNavigation(decision, type, static_cast<Impl*>(data)->page_uri);
  });
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  tool::Log("the page's process ended: ", why);
}

// The page (window.close()) or a WebDriver session asked to close: close the window.
void OnViewClose(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Destroying the window emits "destroy", so the rest of the closing happens in
  // OnWindowDestroyed.
  if (impl->window != nullptr) gtk_widget_destroy(impl->window);
}

// The session is given the view that already exists; no second one is made for it.
WebKitWebView* OnCreateWebViewForSession(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

// The session asks for its view through "create-web-view", so the handler has to be connected
// here, before the session makes that request.
void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // GLib and WebKit calls only: nothing here throws.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vostrel");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebViewForSession), data);
}

// Emitted when a web process is about to start. The extension compares "file:" requests with this
// address to leave the page itself alone, which is why LoadPage stores page_uri before it starts
// the load.
void OnInitializeWebExtensions(WebKitWebContext* context, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Reads a kept text: nothing here throws.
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
  // Only the first character counts: "1" and "10" turn the messages on, "true" and an unset
  // variable leave them off.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              console != nullptr && console[0] == '1');
  return settings;
}

void OnInterfaceSettingChanged(GSettings*, gchar*, gpointer data) {
  Guarded("the desktop's colour scheme", [data] { static_cast<Impl*>(data)->ApplyDesktopStyle(); });
}

// Listens for the portal's changes. The new value in the signal is not used: ApplyDesktopStyle
// asks all sources again, so a choice made by GTK_THEME keeps its precedence.
void OnPortalSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // g_variant_get needs a format that matches the value, so the type is checked first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  // The & forms borrow the two strings from `parameters`, while `value` comes with a reference of
  // its own that must be released.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  const bool ours = g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, "color-scheme") == 0;
  g_variant_unref(value);
  if (ours) Guarded("the desktop's colour scheme", [data] { static_cast<Impl*>(data)->ApplyDesktopStyle(); });
}

}  // namespace

// The names are set before GTK starts, so that windows made later carry them. An empty app_id
// leaves the defaults.
tool::Status InitDisplay(const std::string& app_id) {
  if (!app_id.empty()) {
    g_set_prgname(app_id.c_str());
    gdk_set_program_class(app_id.c_str());
  }
  errno = 0;
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // program.
  if (!gtk_init_check(nullptr, nullptr)) {
    // Copied at once, before building the message can change it. If nothing set errno, the text
    // ends in [0].
    int code = errno;
    return tool::Status::Error("CreateWindow failed [" + std::to_string(code) + "]");
  }
  return {};
}

// Builds from the outside in: context, content manager, view, window. What a web process needs at
// its start, such as the extension folder, the scheme and the shim, is in place before the view
// exists. The signal handlers keep the raw Impl pointer, so the Impl must outlive the widgets.
tool::Result<std::shared_ptr<WebKitEngine>> CreateWindow(const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->automation = options.automation;
  impl->local_file = options.local_file;
  impl->chooser_start = options.chooser_start;

  // With one folder given, the other is passed as null and WebKit picks its default for it. The
  // default context is used only when both are empty.
  if (options.data_dir.empty() && options.cache_dir.empty()) {
    impl->context = webkit_web_context_get_default();
  } else {
    // The engine's page storage and caches go under the product's own folders.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options.data_dir.empty() ? nullptr : options.data_dir.c_str(),
        "base-cache-directory", options.cache_dir.empty() ? nullptr : options.cache_dir.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(data);
    // The new context holds its own reference to the data manager.
    g_object_unref(data);
  }
  webkit_web_context_set_web_extensions_directory(impl->context, options.extension_dir.c_str());
  g_signal_connect(impl->context, "initialize-web-extensions", G_CALLBACK(OnInitializeWebExtensions),
                   impl.get());
  webkit_web_context_register_uri_scheme(impl->context, kScheme, OnSchemeRequest, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Lets the page make cross-origin requests to the scheme, since its own address is a "file:"
  // one.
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
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal's detail has to be the registered name.
  g_signal_connect(impl->content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(OnScriptMessage), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kMessageHandler,
                                                                         nullptr);

  WebKitSettings* settings = MakeSettings();
  // The context, the content manager and the automation flag can be given only while the view is
  // constructed, hence g_object_new with its null-terminated property list.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "settings", settings, "user-content-manager",
      impl->content, "is-controlled-by-automation", gboolean(options.automation), nullptr));
  g_object_unref(settings);
  // The view keeps the content manager alive from here on.
  g_object_unref(impl->content);
  if (impl->view == nullptr) {
    return {nullptr, tool::Status::Error("CreateWindow failed [" + std::to_string(errno) + "]")};
  }
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), impl.get());
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(OnLoadFailed), impl.get());
  g_signal_connect(impl->view, "close", G_CALLBACK(OnViewClose), impl.get());
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), impl.get());
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), impl.get());

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (impl->window == nullptr) {
    return {nullptr, tool::Status::Error("CreateWindow failed [" + std::to_string(errno) + "]")};
  }
  gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
  // Dark or light as the desktop prefers, the window's own colour too, from the first frame on.
  impl->background = options.background;
  impl->background_dark = options.background_dark;
  // Needs window, view and both background colours set, because ApplyDesktopStyle returns at once
  // when a widget is missing.
  impl->FollowDesktopStyle();
  SetWindowIcon(GTK_WINDOW(impl->window), options.icon_name, options.icon_file);
  const WindowGeometry fit = FitWorkArea(options);
  gtk_window_set_default_size(GTK_WINDOW(impl->window), fit.width, fit.height);
  // The page's controls need this much room; the window never gets smaller.
  if (fit.min_width > 0 || fit.min_height > 0) {
    // The request is made on the view, and GTK derives the window's smallest size from it.
    gtk_widget_set_size_request(GTK_WIDGET(impl->view), fit.min_width, fit.min_height);
  }
  gtk_window_move(GTK_WINDOW(impl->window), fit.x, fit.y);
  gtk_window_set_resizable(GTK_WINDOW(impl->window), TRUE);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "destroy", G_CALLBACK(OnWindowDestroyed), impl.get());

  // Moving the unique_ptr does not move the Impl, so the pointers given to the signals stay valid.
  return {std::shared_ptr<WebKitEngine>(new WebKitEngine(std::move(impl))), {}};
}

// Reads the desktop's preference now and follows its changes: the settings portal, else the interface
// settings, unless GTK_THEME names the style. Main thread.
void Impl::FollowDesktopStyle() {
  session_bus = RunningSessionBus();
  if (session_bus != nullptr) {
    // The match on kAppearance as first argument lets the bus drop notices about other groups of
    // settings; the handler then checks the key.
    portal_watch = g_dbus_connection_signal_subscribe(
        session_bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, OnPortalSettingChanged, this, nullptr);
  }
  // GTK's own choice, before this window makes one of its own.
  if (GtkSettings* gtk = gtk_settings_get_default(); gtk != nullptr) {
    gboolean prefer = FALSE;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    // Must be read before ApplyDesktopStyle below writes the same property, or the engine would
    // later take its own setting for the user's.
    gtk_prefers_dark = prefer != FALSE;
  }
  interface_settings = InterfaceSettings();
  if (interface_settings != nullptr) {
    g_signal_connect(interface_settings, "changed::color-scheme", G_CALLBACK(OnInterfaceSettingChanged),
                     this);
  }
  ApplyDesktopStyle();
}

// GTK's dark setting, which the web view hands the page as prefers-color-scheme, and the window's colour.
void Impl::ApplyDesktopStyle() {
  if (window == nullptr || view == nullptr) return;
  ColourScheme scheme = SchemeOfThemeVariable();
  if (scheme == ColourScheme::kNoPreference) scheme = SchemeOfPortal(session_bus);
  if (scheme == ColourScheme::kNoPreference) scheme = SchemeOfInterfaceSettings(interface_settings);
  GtkSettings* gtk = gtk_settings_get_default();
  bool dark = scheme == ColourScheme::kDark;
  if (scheme == ColourScheme::kNoPreference && gtk != nullptr) {
    // No choice of the desktop's: GTK's own settings (settings.ini, XSettings) decide, a dark theme by
    // name among them.
    gchar* theme = nullptr;
    g_object_get(gtk, "gtk-theme-name", &theme, nullptr);
    // If no source has a preference and the theme is "Adwaita-dark", the suffix makes the style
    // dark even with gtk_prefers_dark false.
    dark = gtk_prefers_dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
    g_free(theme);
  }
  // Applies to the whole process, as these are GTK's default settings for the screen.
  if (gtk != nullptr) g_object_set(gtk, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
  if (dark != style_dark)
    tool::Log(dark ? "the desktop prefers a dark style" : "the desktop prefers a light style");
  style_dark = dark;
  // Without a dark background colour, the ordinary one serves both styles.
  SetWindowColour(dark && !background_dark.empty() ? background_dark : background);
}

// Until the page has painted its first frame, the window (and the view, where it draws before the page)
// shows the page's own background colour instead of a blank area.
void Impl::SetWindowColour(const std::string& colour) {
  GdkRGBA rgba{};
  // An empty or unreadable colour leaves the one shown so far. Parsing first also keeps such a
  // text out of the style rule below.
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  // The provider is made once and attached to this window only; later calls load a new rule into
  // it, which replaces the old one.
  if (window_css == nullptr) {
    window_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(window_css, rule.c_str(), -1, nullptr);
}

// Can run more than once: each handle is cleared after its release. The subscription has to end
// before the bus reference is dropped, and both kinds of notice must stop before the Impl they
// point to goes away.
void Impl::StopFollowingDesktopStyle() {
  if (interface_settings != nullptr) {
    g_signal_handlers_disconnect_by_data(interface_settings, this);
    g_clear_object(&interface_settings);
  }
  if (portal_watch != 0) g_dbus_connection_signal_unsubscribe(session_bus, portal_watch);
  portal_watch = 0;
  g_clear_object(&session_bus);
  g_clear_object(&window_css);
}

WebKitEngine::WebKitEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the window runs OnWindowDestroyed, which already closes the Impl; the direct Close
// covers an engine whose window was gone before. Close must therefore accept being called again.
WebKitEngine::~WebKitEngine() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  impl_->Close();
  if (impl_->reply_context != nullptr) g_object_unref(impl_->reply_context);
}

// Blocks until the window is destroyed, and returns without a loop if that has already happened.
void WebKitEngine::Run() {
  if (impl_->window != nullptr) gtk_main();
  impl_->Close();
  // Let the jobs still queued run (as no-ops) so that their closures are freed.
  for (int round = 0; round < 10000 && g_main_context_pending(nullptr); ++round) {
    // FALSE keeps an iteration from waiting for new events, and the bound on rounds ends the loop
    // even if some source is ready every time.
    g_main_context_iteration(nullptr, FALSE);
  }
}

// The job may run after the window was closed, so it tests the pointer when it runs, not when it
// is queued; SetTitle and Show do the same.
void WebKitEngine::Present(const std::string& startup_id) {
  impl_->OnMain([impl = impl_.get(), startup_id] {
    if (impl->window == nullptr) return;
    // With the desktop's id of the second start, the window manager lets the window take the focus
    // (an X11 startup notification id, or an xdg-activation token on Wayland).
    if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(impl->window), startup_id.c_str());
    gtk_window_present(GTK_WINDOW(impl->window));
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
  // The handler is stored on the main thread, so replacing it needs no lock against the code that
  // runs there.
  impl_->OnMain([impl = impl_.get(), handler = std::move(handler)] { impl->load_data = handler; });
}

void WebKitEngine::LoadPage(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string page_uri = uri != nullptr ? uri : "file://" + path;
  g_free(uri);
  impl_->OnMain([impl = impl_.get(), page_uri] {
    impl->page_uri = page_uri;
    // Cleared here and not just in OnLoadChanged, so jobs that run between this one and the start
    // of the load do not take the old page for the new one.
    impl->page_ready = false;
    impl->page_committed = false;
    impl->WatchPageScript();
    webkit_web_view_load_uri(impl->view, page_uri.c_str());
  });
}

void WebKitEngine::RegisterFunction(const std::string& name, HostFunction fn) {
  impl_->OnMain([impl = impl_.get(), name, fn = std::move(fn)] {
    // `second` is true only for a new name, so registering a name again replaces its function and
    // function_names lists it once, in the order of first registration.
    if (impl->functions.insert_or_assign(name, fn).second) impl->function_names.push_back(name);
  });
}

void WebKitEngine::SetContent(const ElementRef& element, const std::string& html) {
  impl_->PutContent(element, html, false);
}

void WebKitEngine::AppendContent(const ElementRef& element, const std::string& html) {
  impl_->PutContent(element, html, true);
}

void WebKitEngine::SetStyle(const ElementRef& element, const std::string& name, const std::string& value) {
  impl_->Evaluate(SetStyleScript(element, name, value));
}

void WebKitEngine::SetAttribute(const ElementRef& element, const std::string& name,
                                const std::string& value) {
  impl_->Evaluate(SetAttributeScript(element, name, value));
}

// The element is not used. The handler is filed under a fresh token before the script is sent, so
// it is there when the shim reports "data" or "nodata" for that token.
void WebKitEngine::LoadImage(const ElementRef&, const std::string& url, DataArrivedHandler on_arrived) {
  impl_->OnMain([impl = impl_.get(), url, on_arrived = std::move(on_arrived)] {
    uint64_t token = impl->next_token++;
    impl->arrivals.emplace(token, on_arrived);
    impl->Evaluate(LoadImageScript(token, url));
  });
}

// Blocks the calling thread until the page answers or the window closes. The main thread is
// refused because the answer is delivered there.
tool::Result<Value> WebKitEngine::CallPageFunction(const std::string& name, const std::vector<Value>& args) {
  if (impl_->poster->OnMainThread()) {
    // Waiting here would mean running the main loop inside the call, which would hand the page's next
    // messages to host functions nested inside this one, without limit.
    tool::Log("page call refused: the window's thread cannot wait for the result of ", name);
    return {Value(), tool::Status::Error("a page call from the window's thread cannot wait for its result")};
  }
  auto call = std::make_shared<PendingCall>();
  // Added before the script is sent: an answer that came first would find nothing to take and
  // leave Wait blocked. After Close, Add fails and no wait begins.
  if (!impl_->calls.Add(call)) return {Value(), tool::Status::Error("the window is closed")};
  impl_->Evaluate(CallScript(name, args), [impl = impl_.get(), call](tool::Result<Value> result) {
    // Close may have taken the call already; Take then gives false and the late result is dropped.
    // The shared pointer keeps the record alive for whichever side finishes last.
    if (impl->calls.Take(call)) call->Complete(std::move(result));
  });
  return call->Wait();
}

// Uses the same waiting set as CallPageFunction, so closing the window ends a flush as well.
tool::Status WebKitEngine::Flush() {
  if (impl_->poster->OnMainThread()) {
    // As for CallPageFunction: the window's thread never runs the main loop inside a call.
    tool::Log("page flush refused: the window's thread cannot wait for the page");
    return tool::Status::Error("the window's thread cannot wait for the page");
  }
  // An empty call queued behind this thread's earlier operations: its answer means they are done.
  auto call = std::make_shared<PendingCall>();
  if (!impl_->calls.Add(call)) return tool::Status::Error("the window is closed");
  impl_->Evaluate("JSON.stringify({ok: null});", [impl = impl_.get(), call](tool::Result<Value> result) {
    if (impl->calls.Take(call)) call->Complete(std::move(result));
  });
  // The value is just the null of the script above; only success or failure matters.
  return call->Wait().status;
}

// Does not block, so unlike CallPageFunction it has no check for the main thread. The call is not
// put in the waiting set; its outcome goes to `done` through Evaluate.
void WebKitEngine::PostPageCall(const std::string& name, const std::vector<Value>& args, PageCallDone done) {
  impl_->Evaluate(CallScript(name, args), std::move(done));
}

}  // namespace client::webkit
