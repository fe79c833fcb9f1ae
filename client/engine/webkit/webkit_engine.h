// The engine over WebKitGTK 4.1 and GTK 3: one window holding one web view.
//
// Threads: every GTK/WebKit call happens on the main thread (the one that created the engine).
// Operations from other threads are posted to the main loop in order (g_idle_add_full); a page call
// from another thread waits on its result; the main thread never waits for one (it would have to run
// the loop inside the call) and uses PostPageCall. Once the
// window has been destroyed every operation is dropped and waiting page calls fail.
//
// Local resources: a web process extension (vostrel-webext.so beside the program) redirects every
// "file:" request but the page itself to the scheme "vostrel-file:" with the rest of the URL
// unchanged, so "file://source/img/dir.png" arrives as "vostrel-file://source/img/dir.png" and the
// original URL is recovered by putting "file" back in front (and decoding the percent-escapes WebKit
// added). The scheme handler hands each request to the load-data handler (image when its Accept header
// begins with "image/") and serves the ones it declines from the file `local_file` opens. Every answer
// allows the page's origin (file:) to read it, as the page's script modules are fetched as CORS
// requests.
//
// The page's own script announces itself (window.host.pageScript()); a page whose script has not
// done so 10 s after loading began is logged as not come up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/engine/engine.h"
#include "client/engine/webkit/window_options.h"
#include "tool/files.h"
#include "tool/status.h"

namespace client::webkit {

class WebKitEngine;
// The window's state behind the engine (client/engine/webkit/engine_impl.h).
struct EngineCore;

// Initialises GTK for the display, with `app_id` as the program's name towards the desktop (WM_CLASS,
// the Wayland application id), so that the window matches its desktop file. Fails with a readable text
// when no display can be opened. Main thread, once, before CreateWindow.
tool::Status InitDisplay(const std::string& app_id);

// Creates the window with its web view (not yet shown). Main thread, after InitDisplay().
tool::Result<std::shared_ptr<WebKitEngine>> CreateWindow(const WindowOptions& options);

class WebKitEngine final : public Engine {
 public:
  ~WebKitEngine() override;

  // Runs the main loop until the window has been destroyed, then closes the engine: later operations
  // are no-ops and waiting page calls fail. Main thread.
  void Run();

  // Brings the window to the front of the desktop. Main thread.
  // Brings the window to the front. `startup_id` is the startup notification id or activation token a
  // second start was given by the desktop (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN), which lets the
  // window manager raise it; empty presents without one. Any thread.
  void Present(const std::string& startup_id = "");

  // Engine
  void SetTitle(const std::string& title) override;
  void Show() override;
  void SetLoadDataHandler(LoadDataHandler handler) override;
  void LoadPage(const std::string& path) override;
  void RegisterFunction(const std::string& name, HostFunction fn) override;
  void SetContent(const ElementRef& element, const std::string& html) override;
  void AppendContent(const ElementRef& element, const std::string& html) override;
  void SetStyle(const ElementRef& element, const std::string& name, const std::string& value) override;
  void SetAttribute(const ElementRef& element, const std::string& name, const std::string& value) override;
  void LoadImage(const ElementRef& element, const std::string& url, DataArrivedHandler on_arrived) override;
  tool::Result<Value> CallPageFunction(const std::string& name, const std::vector<Value>& args) override;
  tool::Status Flush() override;
  void PostPageCall(const std::string& name, const std::vector<Value>& args, PageCallDone done) override;

  using Impl = EngineCore;

 private:
  friend tool::Result<std::shared_ptr<WebKitEngine>> CreateWindow(const WindowOptions& options);
  explicit WebKitEngine(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace client::webkit
