// The page's script functions: each reads its arguments and hands its feature the parts of the App it uses.
#include "client/app/bridge.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "client/batch/batch_download.h"
#include "client/browse/browse.h"
#include "client/browse/page_image.h"
#include "client/desktop/desktop_open.h"
#include "client/desktop/update_hook.h"
#include "client/login/login.h"
#include "client/preview/preview.h"
#include "tool/log.h"
#include "tool/log_file.h"

namespace client {

BatchDownload App::ForBatch() {
  return {*win, ForCacheFetch(), downloads, tasks};
}

namespace {

using Args = std::vector<Value>;

// The argument at `index` as text; "" when the page passed fewer arguments.
std::string TextArg(const Args& args, size_t index) {
  return index < args.size() ? args[index].AsText() : "";
}

// The argument at `index` as integer; 0 when the page passed fewer arguments.
int64_t IntegerArg(const Args& args, size_t index) {
  return index < args.size() ? args[index].AsInteger() : 0;
}

// Resets the preview's zoom and its transform.
Value initView(App& app, const Args&) {
  app.zoomview = 1.0f;
  char scale[64];
  std::snprintf(scale, sizeof scale, "scale(%f)", double(app.zoomview.load()));
  app.win->SetStyle(ElementRef::First("#preview-img"), "transform", scale);
  return {};
}

// Sets the style "display" of the first element matching the selector in args[0].
Value SetDisplay(App& app, const Args& args, const char* display) {
  if (args.empty()) return {};
  app.win->SetStyle(ElementRef::First(args[0].AsText()), "display", display);
  return {};
}

// Writes each argument's text, a space, a tab and a line break to standard output.
Value gprintln(App&, const Args& args) {
  for (const Value& arg : args) {
    std::string line = arg.AsText() + " \t\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  return {};
}

// Opens `path` on the desktop from the opener's worker (looking up the opener touches the disk).
Value OpenInTask(App& app, const std::string& path) {
  (void)app.opener.Open(app.tasks, path);
  return {};
}

struct ScriptFunction {
  const char* name;
  Value (*body)(App& app, const Args& args);
};

// The page's script functions in registration order.
constexpr ScriptFunction kScriptFunctions[] = {
    {"initView", initView},
    {"request", [](App&, const Args&) { return Value(); }},
    {"hideElement", [](App& app, const Args& args) { return SetDisplay(app, args, "none"); }},
    {"gprintln", gprintln},
    {"showElement", [](App& app, const Args& args) { return SetDisplay(app, args, "block"); }},
    {"loading",
     [](App& app, const Args& args) {
       if (IntegerArg(args, 0) != 0) {
         app.busy.Show(*app.win);
       } else {
         app.busy.Hide(*app.win);
       }
       return Value();
     }},
    {"imgLoadById",
     [](App& app, const Args& args) {
       imgLoadById(*app.win, TextArg(args, 0), TextArg(args, 1));
       return Value();
     }},
    {"getDownStatus", [](App& app, const Args&) { return Value::Integer(app.download_flags.downloading.load()); }},
    // Logging out keeps every piece of state: the login stays as it is.
    {"logout", [](App&, const Args&) { return Value(); }},
    // Browsing, preview, update and download: each function lives with its own module.
    {"loadPath",
     [](App& app, const Args& args) {
       loadPath(app.ForBrowse(), TextArg(args, 0));
       return Value();
     }},
    {"getDirPath",
     [](App& app, const Args& args) { return Value::Text(getDirPath(app.browse, IntegerArg(args, 0))); }},
    {"getFileByKey",
     [](App& app, const Args& args) {
       getFileByKey(app.ForPreview(), IntegerArg(args, 0));
       return Value();
     }},
    {"doUpdate", [](App& app, const Args& args) { return doUpdate(*app.win, app.update_notice_shown, args); }},
    {"fileDownload",
     [](App& app, const Args& args) {
       fileDownload(app.ForBatch(), TextArg(args, 0), TextArg(args, 1));
       return Value();
     }},
    {"reloadLoginQrcode",
     [](App& app, const Args&) {
       reloadLoginQrcode(app.ForLogin());
       return Value();
     }},
    // Beyond the fifteen: the batch's cancel, and opening its folder or the log from its summary. The
    // page names nothing to open: the client opens the last batch's folder and its own log only.
    {"cancelDownload",
     [](App& app, const Args&) {
       CancelDownload(app.downloads);
       return Value();
     }},
    {"openSaveFolder", [](App& app, const Args&) { return OpenInTask(app, app.downloads.LastTarget()); }},
    {"openLog", [](App& app, const Args&) { return OpenInTask(app, tool::GetLogFilename()); }},
};

}  // namespace

const std::vector<std::string>& ScriptFunctionNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> list;
    for (const ScriptFunction& function : kScriptFunctions) list.push_back(function.name);
    return list;
  }();
  return kNames;
}

HostFunction GuardScriptFunction(std::string name, HostFunction fn) {
  return [name = std::move(name), fn = std::move(fn)](const Args& args) -> Value {
    try {
      return fn(args);
    } catch (const std::exception& e) {
      tool::Log("script function " + name + " failed: ", e.what());
    } catch (...) {
      tool::Log("script function " + name + " failed: ", "unknown error");
    }
    return {};
  };
}

void defFunc(App& app) {
  for (const ScriptFunction& function : kScriptFunctions) {
    auto body = function.body;
    app.win->RegisterFunction(
        function.name,
        GuardScriptFunction(function.name, [&app, body](const Args& args) { return body(app, args); }));
  }
}

}  // namespace client
