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
#include "tool/files.h"
#include "tool/status.h"

namespace client::webkit {

struct WindowOptions {
  std::string title;
  // The window's icon, by its name in the icon theme (the desktop file's id), and a picture file used
  // when the theme has no such icon (a copy that is not installed). Either may be empty.
  std::string icon_name;
  std::string icon_file;
  // Where the web engine keeps its own data (page storage) and caches; empty: the engine's defaults.
  std::string data_dir;
  std::string cache_dir;
  // The first window's size, and the smallest size the user may make it (0: no limit); each made
  // smaller where the monitor's work area is smaller (at any scale: all in the desktop's logical pixels).
  int width = 800;
  int height = 500;
  int min_width = 0;
  int min_height = 0;
  // The colour the window shows until the page has painted (a CSS colour, "#f4f6fa"), and the one it
  // shows while the desktop prefers a dark style; empty: the engine's white (the light one for dark).
  std::string background;
  std::string background_dark;
  // Accept WebDriver sessions from WebKitWebDriver (the window's web view is handed to the session).
  bool automation = false;
  // The folder the folder chooser opens in, given the one the page suggests (the last save folder); none
  // or "": the chooser's own choice. Main thread.
  std::function<std::string(const std::string& suggested)> chooser_start;
  // Folder holding the web process extension.
  std::string extension_dir;
  // Opens the file a local request that the load-data handler leaves to the engine is served from
  // (refused with the status it answers). Called on a worker thread; none refuses every such request.
  std::function<tool::ServedFile(const std::string& url)> local_file;
};

class WebKitEngine;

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

  struct Impl;

 private:
  friend tool::Result<std::shared_ptr<WebKitEngine>> CreateWindow(const WindowOptions& options);
  explicit WebKitEngine(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace client::webkit
