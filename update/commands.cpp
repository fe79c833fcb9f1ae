#include "update/commands.h"

#include "tool/json.h"
#include "tool/path.h"
#include "update/answer.h"
#include "update/install.h"
#include "update/package_store.h"
#include "update/server.h"

namespace update {
namespace {

void AnswerVersion(const VersionData& data) {
  std::string json;
  (void)tool::WriteJsonRecord(data, json);  // a record of texts always writes
  Answer(json);
}

// Puts the checked package of this working folder into the package folder and returns its path.
tool::Result<std::string> DownloadPackage(const VersionData& data) {
  tool::Result<std::string> result;
  const tool::Result<std::string> folder = PackageFolder();
  if (!folder.ok()) {
    result.status = folder.status;
    return result;
  }
  // Each step stores its status in `result`, so returning early hands on that failure with an
  // empty path. The folder must be prepared before the package is put there.
  if (result.status = PreparePackageFolder(folder.value); !result.ok()) return result;
  const std::string name = PackageName();
  if (result.status = ObtainPackage(folder.value, name, data.DownUrl, data.FileHash); !result.ok()) {
    return result;
  }
  result.value = tool::JoinPath({folder.value, name});
  return result;
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args, bool download) {
  if (args.size() < kCheckArgs) {
    Answer("ERROR:No enough params:update cmd app_code version api secret");
    return 1;
  }
  VersionRet ret = checkUpdate(RequestFromArgs(args));
  // Without a usable answer or a new version id this function adds no line of its own and still
  // exits with 0.
  if (ret.Code != 200 || ret.Data.NewId.empty()) return 0;
  if (download) {
    const tool::Result<std::string> package = DownloadPackage(ret.Data);
    if (!package.ok()) {
      Answer("ERROR:" + package.status.text());
      return 1;
    }
    // Set only once the package was obtained, so the JSON never names a path from a failed
    // download.
    ret.Data.TempFile = package.value;
  }
  AnswerVersion(ret.Data);
  return 0;
}

int RunCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    Answer("ERROR:No enough params:update cmd [app_code/pid] [version] [api] [secret]");
    return 1;
  }
  const std::string& command = args[1];
  if (command == "doupdate" || command == "checkupdate" || command == "checkupdatedown") {
    RemoveStaleInstallations();
  }
  if (command == "doupdate") return DoUpdate(args);
  if (command == "checkupdate") return CheckCommand(args, false);
  if (command == "checkupdatedown") return CheckCommand(args, true);
  Answer("ERROR:Unknow command ");
  return 0;
}

}  // namespace update
