// The client's start-up in order: resource hook, page, title, version text, script functions, tasks.
#include "client/app/startup.h"

#include <string>

#include "client/cache/prefetch.h"
#include "client/desktop/loader.h"
#include "client/desktop/update_hook.h"
#include "client/login/login.h"
#include "tool/files.h"
#include "tool/path.h"
#include "tool/settings.h"

namespace client {

std::string PageFullPath() {
  return tool::JoinPath({tool::GetRootPath(), kPagePath});
}

void StartClient(App& app, void (*register_functions)(App&)) {
  Engine& win = *app.win;
  win.SetLoadDataHandler(
      [&app](std::unique_ptr<Request> request) {
        return customOnLoadData(app.local_scope, app.local_reads, app.tasks, std::move(request), &app.images);
      });
  win.LoadPage(PageFullPath());
  win.SetTitle(kWindowTitle);
  win.SetContent(ElementRef::First(".user_name"), std::string(tool::settings::ClientVersion()));
  register_functions(app);
  StartBackgroundTasks(app);
}

void StartBackgroundTasks(App& app) {
  // The login task (getLoginQrcode), then the prefetch task (downloadToTemp), then the update-check
  // task (checkUpdate) start here, each through app.tasks.
  app.login_task.Run(app.tasks, [login = app.ForLogin()](std::stop_token stop) { getLoginQrcode(login, stop); });
  app.tasks.Start("downloadToTemp",
                  [prefetch = app.ForPrefetch()](std::stop_token stop) { downloadToTemp(prefetch, stop); });
  StartUpdateCheck(*app.win, app.tasks);
}

}  // namespace client
