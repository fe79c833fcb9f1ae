#include "update/package_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "tool/digest.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/process.h"

namespace update {
namespace {

bool SameHex(std::string_view named, std::string_view computed) {
  return !named.empty() && std::ranges::equal(named, computed, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A missing file is no trouble; anything else is logged, since the caller goes on regardless.
void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    tool::Log("cannot delete " + path + ": ", std::strerror(errno));
  }
}

}  // namespace

tool::Result<std::string> PackageFolder() {
  tool::Result<std::string> result;
  const std::string cache = tool::UserCacheDir();
  if (cache.empty()) {
    result.status = tool::Status::Error("no cache folder: neither XDG_CACHE_HOME nor HOME is set");
  } else {
    result.value = tool::JoinPath({cache, "pelicoraupdatetmp"});
  }
  return result;
}

std::string PackageName() {
  return tool::Md5Hex(tool::WorkingFolder());
}

tool::Status VerifyPackage(const std::string& path, const FileHash& hash) {
  const tool::Result<tool::FileDigests> digests = tool::DigestFile(path);
  if (!digests.ok()) return tool::Status::Error("package check failed: " + digests.status.text());
  std::string mismatch;
  if (!SameHex(hash.Md5, digests.value.md5)) {
    mismatch += "md5 is " + digests.value.md5 + ", expected \"" + hash.Md5 + "\"";
  }
  if (!SameHex(hash.Sha1, digests.value.sha1)) {
    if (!mismatch.empty()) mismatch += "; ";
    mismatch += "sha1 is " + digests.value.sha1 + ", expected \"" + hash.Sha1 + "\"";
  }
  if (mismatch.empty()) return {};
  return tool::Status::Error("package check failed: " + mismatch);
}

tool::Status ObtainPackage(const std::string& folder, const std::string& name, const std::string& url,
                           const FileHash& hash) {
  const std::string package = tool::JoinPath({folder, name});
  struct stat info {};
  if (::stat(package.c_str(), &info) == 0 || errno != ENOENT) {
    const tool::Status kept = VerifyPackage(package, hash);
    if (kept.ok()) return {};
    tool::Log("replacing the package " + package + ": ", kept.text());
    RemoveFile(package);
  }
  // A name of this run's own, so that two runs in the same folder never write into one file.
  const std::string partial = name + ".download-" + std::to_string(::getpid());
  const std::string partial_path = tool::JoinPath({folder, partial});
  if (tool::Status fetched = tool::DownFile(url, folder, partial); !fetched.ok()) {
    RemoveFile(partial_path);
    return fetched;
  }
  if (tool::Status checked = VerifyPackage(partial_path, hash); !checked.ok()) {
    RemoveFile(partial_path);
    return checked;
  }
  if (::rename(partial_path.c_str(), package.c_str()) != 0) {
    const tool::Status failed =
        tool::Status::Error("rename " + partial_path + " " + package + ": " + std::strerror(errno));
    RemoveFile(partial_path);
    return failed;
  }
  return {};
}

}  // namespace update
