// The cache's folders, made private to the user, and the cached names of the records.
#include "client/cache/cache_folder.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "client/cache/link_refresher.h"
#include "tool/digest.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/private_dir.h"

namespace client {

// Turns a customer id and a file record into the path of a cached copy, and tells whether a whole
// copy is there. CachedNameOf passes through NameIn, which checks the id, has TempFileIn make the
// customer's folder through MakePrivateDirs, and then picks a plain or a digest name. An unknown
// user cache folder travels as an empty string up to TempFileIn, where it becomes an error status.
// Path, Exists and Holds mean something only once the status is ok, since dir or name may be empty
// otherwise.
std::string CacheRootDir() {
  std::string cache = tool::UserCacheDir();
  return cache.empty() ? std::string() : tool::JoinPath({cache, "pelicora", "files"});
}

std::string CustomerCacheDir(std::int64_t customerId) {
  const std::string root = CacheRootDir();
  return root.empty() ? std::string() : tool::JoinPath({root, std::to_string(customerId)});
}

tool::Status MakePrivateDirs(const std::string& base, const std::string& dir) {
  if (base.empty() || !tool::IsInside(base, dir)) {
    return tool::Status::Error("cache folder " + dir + " is not inside " + base);
  }
  // The base itself is only checked, not made: the loop below creates just the parts under it.
  if (tool::Status made = tool::CheckDir(base); !made.ok()) return made;
  // Both paths are cleaned before the base's length is cut off the folder's, since a doubled slash
  // or a "." in either would shift the cut.
  const std::string clean_base = tool::CleanPath(base);
  const std::string clean_dir = tool::CleanPath(dir);
  std::string path = clean_base;
  std::string_view rest = std::string_view(clean_dir).substr(clean_base.size());
  // Goes from the outermost part inwards, as each folder needs its parent first. With base "/c"
  // and dir "/c/pelicora/files/7", rest starts as "/pelicora/files/7" and the calls are for
  // "/c/pelicora", "/c/pelicora/files" and "/c/pelicora/files/7". The first refusal ends the walk
  // and leaves the outer folders in place.
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t end = rest.find('/');
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    path = tool::JoinPath({path, name});
    if (tool::Status made = tool::MakePrivateDir(path, "cache folder"); !made.ok()) return made;
  }
  return {};
}

namespace {

// The cache folder of the logged-in customer and the cached name of `file_id`; the folder is made
// unless it is `made` already (then nothing is asked of the disk).
TempFileName TempFileIn(const LoginSession& session, std::int64_t file_id, const std::string* made) {
  const std::int64_t customerId = CurrentCredentials(session).customerId;
  TempFileName result;
  result.savePath = CustomerCacheDir(customerId);
  if (result.savePath.empty()) {
    // The comparison is with the folder of the customer logged in now, so after a change of
    // customer the remembered folder no longer matches and the new one is made.
    result.status = tool::Status::Error("the user's cache folder is unknown");
  } else if (made == nullptr || *made != result.savePath) {
    result.status = MakePrivateDirs(tool::UserCacheDir(), result.savePath);
  }
  if (!result.status.ok()) {
    tool::Log("创建临时文件夹失败：", result.status.text());
    return result;
  }
  result.file_name = std::to_string(file_id) + ".tmp";
  return result;
}

CachedName NameIn(const CacheFetch& fetch, const FileData& file, std::string* made) {
  CachedName cached;
  if (file.FileId <= 0) {
    // A text, a fraction or a missing id all read as 0: such records would share one cached copy.
    cached.status =
        tool::Status::Error("the file's id is not a positive number: " + std::string(file.Path()) +
                            std::string(file.FileName()));
    return cached;
  }
  TempFileName name = TempFileIn(fetch.session, file.FileId, made);
  cached.dir = std::move(name.savePath);
  cached.name = std::move(name.file_name);
  cached.status = std::move(name.status);
  if (!cached.status.ok()) return cached;
  // Remembered only after success, so a folder that could not be made is tried again for the next
  // file.
  if (made != nullptr) *made = cached.dir;
  if (fetch.cache.SharedId(FullFileList(fetch.browse), file.FileId)) {
    // Records that share an id are told apart by what the service says of each.
    const std::string digest = tool::Sha1Hex(RecordTraits(file));
    // The first 16 hex digits keep 64 bits of the digest; the id stays in front, so names of
    // different ids cannot meet.
    cached.name = std::to_string(file.FileId) + "-" + digest.substr(0, 16) + ".tmp";
  }
  return cached;
}

}  // namespace

TempFileName getTempFile(const LoginSession& session, std::int64_t file_id) {
  return TempFileIn(session, file_id, nullptr);
}

std::string CachedName::Path() const {
  return tool::JoinPath({dir, name});
}

// lstat looks at the entry itself, so a link whose target is gone, or a folder, counts as existing
// too.
bool CachedName::Exists() const {
  struct stat info {};
  return ::lstat(Path().c_str(), &info) == 0;
}

bool CachedName::Holds(const FileData& file) const {
  return IsWholeCopy(Path(), file);
}

// Both answers come from a single lstat, so they describe the same moment. A link is not followed
// and fails the regular-file test: exists is then true and the result false.
bool CachedName::Holds(const FileData& file, bool& exists) const {
  struct stat info {};
  exists = ::lstat(Path().c_str(), &info) == 0;
  return exists && S_ISREG(info.st_mode) && (file.Size <= 0 || info.st_size == file.Size);
}

bool IsWholeCopy(const std::string& path, const FileData& file) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return file.Size <= 0 || info.st_size == file.Size;
}

CachedName CachedNameOf(const CacheFetch& fetch, const FileData& file) {
  return NameIn(fetch, file, nullptr);
}

CachedName CachedNameOf(const CacheFetch& fetch, const FileData& file, std::string& made) {
  return NameIn(fetch, file, &made);
}

}  // namespace client
