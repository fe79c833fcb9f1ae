// The client's side of updating. All update work is the updater's (`update`, beside the client); the
// client keeps two hooks:
// - the update-check task, started once at start-up: it puts a pending new updater in place, runs the
//   updater's "checkupdatedown" and tells the page (readyUpdate) when an update is ready;
// - the page's `doUpdate`: it starts the updater's "doupdate" and ends the client at once.
// The updater is always the one in the client's program folder, started by its full path with that folder
// as its working folder. The updater keys its package to its working folder, installs into it and starts
// the client again from it, so the whole chain stays in the client's own folder, whatever folder the
// client was started from, and a program that merely has the updater's name in that other folder or on
// PATH is never run.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/engine.h"
#include "client/tasks/task_group.h"

namespace client {

// File names in the program folder: the updater, and the new updater that an installation leaves
// beside it because the running updater cannot replace its own file.
inline constexpr std::string_view kUpdaterFile = "update";
inline constexpr std::string_view kPendingUpdaterFile = "update.tmp";

// The alert's text when the updater cannot be started; the reason follows it.
inline constexpr std::string_view kStartInstallFailed = "启动升级失败，请结结束程序后重新运行。";

// When `folder`/update.tmp is a regular file, copies it over `folder`/update and keeps that executable.
// The copy goes to a temporary name first and replaces the updater only once it is whole. A failure is
// logged ("拷贝升级工具失败：" and the reason) and leaves the old updater in place. The pending file
// stays, so it is put in place again at every start. Any thread.
void InstallPendingUpdater(const std::string& folder);

// Runs `folder`/update checkupdatedown <application code> <version> <API id> <secret> in `folder`, waits
// for it (however long its download takes) and reads its standard output and error together. Empty
// output: no update. Output beginning with "ERROR": logged ("检查升级时出现错误：" and the output, with
// the secret blotted out should it appear). Anything else: the page's readyUpdate, once. An updater that
// cannot be started counts as empty output. The secret reaches only the updater's command line. Any
// thread but the window's (it blocks, and the page call waits for the window's thread).
void RunUpdateCheck(Engine& win, const std::string& folder);

// The update-check task (`checkUpdate`): pauses one second, then puts a pending updater in place and runs
// the check, both in `folder`. A stop requested during the pause ends the task at once. An installed copy
// (tool::IsManagedInstallation: the package's, or a folder this user cannot write), which the package
// manager updates, gets one log line and no check.
void checkUpdate(Engine& win, const std::string& folder, std::stop_token stop);

// Starts checkUpdate for the program folder as a task of `tasks`.
void StartUpdateCheck(Engine& win, TaskGroup& tasks);

// Starts `folder`/update doupdate <pid> <program> in a new session with `folder` as its working folder,
// and does not wait for it. `program` is the client's file name, which the updater starts again from
// that folder once it has installed.
tool::Status StartInstall(const std::string& folder, int pid, const std::string& program);

// The work of `doUpdate` for the client in `folder`: starts the installation for this process and its
// program file name, then calls `end_client`, which does not return in the product. When starting
// fails, the page's alert shows kStartInstallFailed and the reason, without waiting for it, and the
// empty value is returned: the client stays. `notice_shown` is true while that alert is up; a call
// meanwhile is refused (logged, nothing started), so a burst of calls shows one alert. Window's thread.
Value HandOverToUpdater(Engine& win, const std::string& folder, const std::function<void()>& end_client,
                        std::atomic<bool>& notice_shown);

// Script function `doUpdate` (its arguments are ignored): HandOverToUpdater for the program folder,
// ending the process at once with exit code 0, wherever the background tasks are; `notice_shown` as
// HandOverToUpdater's.
Value doUpdate(Engine& win, std::atomic<bool>& notice_shown, const std::vector<Value>& args);

}  // namespace client
