// The client's hooks for updating: the update check at start and the hand-over to the updater.
#include "client/desktop/update_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/tasks/task_group.h"
#include "tool/files.h"
#include "tool/installation.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/process.h"
#include "tool/settings.h"

namespace client {
namespace {

// The pause before the check, so that the window and the page come up first.
constexpr std::chrono::seconds kCheckDelay{1};

std::string InFolder(const std::string& folder, std::string_view name) {
  return tool::JoinPath({folder, name});
}

// The mode the new updater gets: the old updater's permissions when it is there, else rwxr-xr-x; the
// owner may always run it.
mode_t UpdaterMode(const std::string& updater) {
  struct stat info {};
  if (::stat(updater.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return (info.st_mode & 07777) | S_IXUSR;
  return 0755;
}

// Copies `pending` to a fresh hidden name in `folder`, makes it executable and renames it over the
// updater there, so that the updater is never a half-written file.
tool::Status ReplaceUpdater(const std::string& pending, const std::string& folder) {
  const tool::Fd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!open_folder.valid()) return tool::Status::FromErrno("open " + folder, errno);
  const mode_t mode = UpdaterMode(InFolder(folder, kUpdaterFile));
  return tool::ReplaceWithCopy(pending, open_folder.get(), folder, std::string(kUpdaterFile),
                               {static_cast<int>(mode)});
}

// `text` with every occurrence of `secret` blotted out.
std::string WithoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

void InstallPendingUpdater(const std::string& folder) {
  const std::string pending = InFolder(folder, kPendingUpdaterFile);
  struct stat info {};
  if (::stat(pending.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (tool::Status replaced = ReplaceUpdater(pending, folder); !replaced.ok()) {
    tool::Log("拷贝升级工具失败：", replaced.text());
  }
}

void RunUpdateCheck(Engine& win, const std::string& folder) {
  const std::string secret(tool::settings::AppSecret());
  const tool::Result<tool::ProgramRun> run = tool::RunProgramAt(
      InFolder(folder, kUpdaterFile),
      {"checkupdatedown", std::string(tool::settings::AppCode()),
       std::string(tool::settings::ClientVersion()), std::string(tool::settings::ApiId()), secret},
      tool::CleanPath(folder));
  // An updater that is missing or cannot start gives no output, like one that knows of no update; its
  // exit code tells nothing the output does not.
  const std::string& output = run.value.output;
  if (output.empty()) return;
  if (output.starts_with("ERROR")) {
    tool::Log("检查升级时出现错误：", WithoutSecret(output, secret));
    return;
  }
  // The page names the new version in its notice: the answer's "new_version", when it is one.
  const nlohmann::json answer = nlohmann::json::parse(output, nullptr, false);
  if (answer.is_object() && answer.contains("new_version") && answer["new_version"].is_string()) {
    win.SetAttribute(ElementRef::First("#update-notice"), "data-version",
                     answer["new_version"].get<std::string>());
  }
  if (tool::Result<Value> told = win.CallPageFunction("readyUpdate", {}); !told.ok()) {
    tool::Log("readyUpdate failed: ", told.status.text());
  }
}

void checkUpdate(Engine& win, const std::string& folder, std::stop_token stop) {
  if (!PauseTask(kCheckDelay, stop)) return;
  // An installed copy (the package's, or a folder the user cannot write) is updated by the package
  // manager: an update offered here would change files the package owns, or could not be installed.
  if (tool::IsManagedInstallation(folder)) {
    tool::Log("update check skipped: the package manager updates this installed copy: ", folder);
    return;
  }
  InstallPendingUpdater(folder);
  RunUpdateCheck(win, folder);
}

void StartUpdateCheck(Engine& win, TaskGroup& tasks) {
  (void)tasks.Start("checkUpdate",
                    [&win](std::stop_token stop) { checkUpdate(win, tool::GetRootPath(), stop); });
}

tool::Status StartInstall(const std::string& folder, int pid, const std::string& program) {
  return tool::StartProgramAt(InFolder(folder, kUpdaterFile), {"doupdate", std::to_string(pid), program},
                              tool::CleanPath(folder));
}

Value HandOverToUpdater(Engine& win, const std::string& folder, const std::function<void()>& end_client,
                        std::atomic<bool>& notice_shown) {
  if (notice_shown.load()) {
    tool::Log("doUpdate refused: the page still shows that the updater could not be started");
    return {};
  }
  const tool::Status started = StartInstall(folder, static_cast<int>(::getpid()), tool::OwnProgramName());
  if (started.ok()) {
    end_client();
    return {};
  }
  tool::Log("the updater could not be started: ", started.text());
  // Not waited for: the alert stays up until the user closes it, and the window's thread goes on.
  notice_shown = true;
  win.PostPageCall("alert", {Value::Text(std::string(kStartInstallFailed) + started.text())},
                   [&notice_shown](const tool::Result<Value>&) { notice_shown = false; });
  return {};
}

Value doUpdate(Engine& win, std::atomic<bool>& notice_shown, const std::vector<Value>& /*args*/) {
  return HandOverToUpdater(
      win, tool::GetRootPath(),
      [] {
        // The updater waits for this process to disappear. Nothing is torn down: the window and the
        // background tasks end with the process where they are.
        std::fflush(nullptr);
        std::_Exit(0);
      },
      notice_shown);
}

}  // namespace client
