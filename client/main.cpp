// The client's entry point: the log, the window, the page, the script functions, the background tasks,
// then the window's main loop until the user closes it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "client/app.h"
#include "client/engine/webkit/webkit_engine.h"
#include "client/loader.h"
#include "client/single_instance.h"
#include "client/startup.h"
#include "tool/files.h"
#include "tool/log.h"

namespace {

// How long the tasks may take to end once the window has closed; the process ends regardless.
constexpr std::chrono::milliseconds kTaskShutdownLimit{1500};

bool AutomationRequested() {
  const char* value = std::getenv("VOSTREL_AUTOMATION");
  return value != nullptr && std::string(value) == "1";
}

int RunClient() {
  // A second start for the same user and cache folder brings the running window to the front and ends.
  std::unique_ptr<client::SingleInstance> instance = client::SingleInstance::Claim(client::CacheRootDir());
  if (instance->role() == client::SingleInstance::Role::kSecond) return 0;

  tool::Status display = client::webkit::InitDisplay();
  if (!display.ok()) {
    tool::Log(display.text());
    std::fprintf(stderr, "vostrel: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return 1;
  }
  client::webkit::WindowOptions options;
  options.title = client::kWindowTitle;
  options.width = client::kWindowWidth;
  options.height = client::kWindowHeight;
  options.automation = AutomationRequested();
  options.extension_dir = tool::GetRootPath();
  options.local_file = [scope = client::DefaultLocalScope()](const std::string& url) {
    return client::OpenLocalFile(url, scope);
  };
  auto window = client::webkit::CreateWindow(options);
  if (!window.ok()) {
    tool::Log(window.status.text());
    std::fprintf(stderr, "vostrel: the window cannot be created: %s\n", window.status.text().c_str());
    return 1;
  }
  std::shared_ptr<client::webkit::WebKitEngine> engine = window.value;

  instance->ServeRaiseRequests([engine] { engine->Present(); });

  auto app = std::make_unique<client::App>(engine);
  app->sole_client = instance->role() == client::SingleInstance::Role::kFirst;
  client::StartClient(*app);
  engine->Show();
  engine->Run();

  if (!app->tasks.Shutdown(kTaskShutdownLimit)) {
    // A task is stuck in a network or disk call: the work it does dies with the process anyway.
    tool::Log("background tasks still running at exit; ending anyway");
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

// The client reads no command-line arguments; WebKitWebDriver's "--automation" is accepted and ignored
// like any other (automation is switched on by VOSTREL_AUTOMATION=1).
int main() {
  tool::InitLog();
  try {
    return RunClient();
  } catch (const std::exception& e) {
    tool::Log("fatal error at start-up: ", e.what());
  } catch (...) {
    tool::Log("fatal error at start-up: ", "unknown error");
  }
  std::fprintf(stderr, "vostrel: fatal error at start-up, see the log\n");
  return 1;
}
