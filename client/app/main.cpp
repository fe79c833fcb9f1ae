// The client's entry point: the log, the window, the page, the script functions, the background tasks,
// then the window's main loop until the user closes it.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "client/app/app.h"
#include "client/app/bridge.h"
#include "client/app/startup.h"
#include "client/batch/save_folder.h"
#include "client/cache/cache_folder.h"
#include "client/desktop/loader.h"
#include "client/desktop/single_instance.h"
#include "client/engine/webkit/webkit_engine.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/log_file.h"
#include "tool/path.h"
#include "tool/private_dir.h"
#include "tool/settings.h"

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

  const std::string app_id(tool::settings::AppId());
  tool::Status display = client::webkit::InitDisplay(app_id);
  if (!display.ok()) {
    tool::Log(display.text());
    std::fprintf(stderr, "vostrel: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return 1;
  }
  client::webkit::WindowOptions options;
  options.title = client::kWindowTitle;
  options.width = client::kWindowWidth;
  options.height = client::kWindowHeight;
  options.min_width = client::kWindowMinWidth;
  options.min_height = client::kWindowMinHeight;
  options.background = client::kWindowBackground;
  options.background_dark = client::kWindowBackgroundDark;
  options.chooser_start = client::ChooserStartFolder;
  options.automation = AutomationRequested();
  options.extension_dir = tool::GetRootPath();
  options.icon_name = app_id;
  options.icon_file = tool::JoinPath({tool::GetRootPath(), client::kWindowIconFile});
  // The web engine's page storage (the last save folder) and caches live under the product's folders.
  // The product's data folder is this user's alone, like its cache and log folders: the web engine
  // would make it readable by everyone.
  if (const std::string data = tool::UserDataDir(); !data.empty()) {
    const std::string product_data = tool::JoinPath({data, "pelicora"});
    // Its parents, on a first run, as the desktop's folders are made (0700); existing ones stay.
    for (size_t slash = data.find('/', 1); ; slash = data.find('/', slash + 1)) {
      (void)::mkdir(data.substr(0, slash).c_str(), 0700);
      if (slash == std::string::npos) break;
    }
    if (tool::Status made = tool::MakePrivateDir(product_data, "data folder"); !made.ok()) {
      tool::Log(made.text());
    }
    options.data_dir = tool::JoinPath({product_data, "webkit"});
  }
  if (const std::string cache = tool::UserCacheDir(); !cache.empty()) {
    options.cache_dir = tool::JoinPath({cache, "pelicora", "webkit"});
  }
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

  instance->ServeRaiseRequests([engine](const std::string& startup_id) { engine->Present(startup_id); });

  auto app = std::make_unique<client::App>(engine);
  app->sole_client = instance->role() == client::SingleInstance::Role::kFirst;
  client::StartClient(*app, client::defFunc);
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

constexpr const char* kUsage =
    "Usage: vostrel [--help | --version]\n"
    "\n"
    "Opens the window of the pelicora cloud photo download tool: log in by scanning the QR code with\n"
    "your phone, browse your folders, preview pictures and download them to a folder of your choice.\n"
    "A second start brings the running window to the front.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Logs, caches and settings: see the vostrel(1) manual page.\n";

// What the command line asks for. The window reads no arguments; WebKitWebDriver's "--automation" is
// accepted and ignored (automation is switched on by VOSTREL_AUTOMATION=1).
enum class Command { kRun, kHelp, kVersion, kBad };

Command ReadCommandLine(int argc, char** argv, std::string* bad) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Command::kHelp;
    if (arg == "--version") return Command::kVersion;
    if (arg == "--automation") continue;
    *bad = arg;
    return Command::kBad;
  }
  return Command::kRun;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bad;
  switch (ReadCommandLine(argc, argv, &bad)) {
    case Command::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Command::kVersion:
      std::printf("vostrel %s\n", std::string(tool::settings::ClientVersion()).c_str());
      return 0;
    case Command::kBad:
      std::fprintf(stderr, "vostrel: unknown argument '%s'\n\n%s", bad.c_str(), kUsage);
      return 2;
    case Command::kRun:
      break;
  }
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
