#include "update/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tool/log.h"
#include "tool/package.h"
#include "tool/path.h"
#include "tool/process.h"
#include "update/answer.h"
#include "update/folder_switch.h"
#include "update/package_store.h"

namespace update {
namespace {

// Checks before giving up on the client; each check that finds it running is followed by a pause.
constexpr int kMaxWaitChecks = 11;

// A decimal process id; any other text counts as 0.
int ParsePid(const std::string& text) {
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return (error == std::errc() && end == text.data() + text.size()) ? pid : 0;
}

// True once process `pid` has ended, checking once a second at most kMaxWaitChecks times.
bool WaitForExit(int pid) {
  for (int pauses = 0; tool::CheckPid(pid);) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (++pauses >= kMaxWaitChecks) return false;
  }
  return true;
}

// Unpacks into an emptied folder, so that files of an earlier package never travel along. Entries
// stored without a Unix mode keep the executable bits of the files they replace in `target`.
tool::Status UnpackFresh(const std::string& package, const std::string& unpack, const std::string& target) {
  std::error_code error;
  std::filesystem::remove_all(unpack, error);
  if (error) return tool::Status::Error("empty " + unpack + ": " + error.message());
  return tool::UnpackZip(package, unpack, target);
}

// Whether something is at `package` (a link is followed): kNotFound when nothing is there or no package
// folder is known (empty `package`), else the system's failure "stat <package>: <system text>".
tool::Status PackageThere(const std::string& package) {
  if (package.empty()) return tool::Status::Error(tool::Status::Code::kNotFound, "no package folder");
  struct stat info {};
  if (::stat(package.c_str(), &info) == 0) return {};
  return tool::Status::FromErrno("stat " + package, errno);
}

// Installs this working folder's package into `target`; writes the answer lines of a failure and
// returns the exit code.
int Install(const std::string& target) {
  const tool::Result<std::string> folder = PackageFolder();
  const std::string package = folder.ok() ? tool::JoinPath({folder.value, PackageName()}) : std::string();
  if (const tool::Status found = PackageThere(package); !found.ok()) {
    Answer(found.IsNotFound() ? std::string("ERROR:tmp file is not exist") : "ERROR:" + found.text());
    return 1;
  }
  // A package that another user could have planted is never installed.
  tool::Status trusted = CheckPackageFolder(folder.value);
  if (trusted.ok()) trusted = CheckPackageFile(package);
  // The package is checked again here: the answer line of the check run is not trusted, and the package
  // may have been replaced since.
  if (trusted.ok()) trusted = CheckPackageSignature(package);
  if (!trusted.ok()) {
    Answer("ERROR:" + trusted.text());
    return 1;
  }
  const InstallOutcome installed = InstallPackage(package, target);
  if (installed.broken) {
    Answer("ERROR:" + installed.status.text());  // nothing of a broken package is installed
    return 0;
  }
  if (!installed.status.ok()) {
    Answer("ERROR: " + installed.status.text());  // every file is still the old one
    return 1;
  }
  return 0;
}

}  // namespace

InstallOutcome InstallPackage(const std::string& package, const std::string& target) {
  if (tool::Status unpacked = UnpackFresh(package, package + "_unpack", target); !unpacked.ok()) {
    return {unpacked, true};
  }
  return {SwitchFolder(package + "_unpack", target), false};
}

int DoUpdate(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    Answer("ERROR:No enough params:update doupdate pid");
    return 1;
  }
  const int pid = ParsePid(args[2]);
  if (pid > 0 && !WaitForExit(pid)) {
    Answer("ERROR:Wait time out");  // the client still runs: it is not started a second time
    return 1;
  }
  const std::string cwd = tool::WorkingFolder();
  const int code = Install(cwd.empty() ? std::string(".") : cwd);
  // Whatever became of the installation, the client (the new one, or the old one whole) starts again.
  if (args.size() > 3 && !args[3].empty()) {
    if (tool::Status started = tool::StartProgram(args[3], {}); !started.ok()) {
      tool::Log("cannot start the client again: ", started.text());
    }
  }
  return code;
}

void RemoveStaleInstallations() {
  if (const std::string cwd = tool::WorkingFolder(); !cwd.empty()) RemoveStaleStages(cwd);
}

}  // namespace update
