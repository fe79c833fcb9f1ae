// Where the cache keeps its copies: the folder of every customer, each customer's private folder, and
// the cached name of each record of the file list.
#pragma once

#include <cstdint>
#include <string>

#include "client/app/app_state.h"
#include "client/cache/file_cache.h"
#include "client/cloud/cloud_records.h"
#include "tool/status.h"

namespace client {

// The cache folder of every customer: "<user cache folder>/pelicora/files"; empty when the user's cache
// folder is unknown.
std::string CacheRootDir();

// The cache folder of `customerId`: "<CacheRootDir()>/<customerId>"; "" when the user's cache folder
// is unknown.
std::string CustomerCacheDir(std::int64_t customerId);

// Makes sure `dir` (a folder below the user's cache folder) exists with every missing parent below
// `base`, each private to the user (tool::MakePrivateDir: made 0700; a link, another user's folder,
// one others may write into or anything not a folder on the way below `base` is refused; a folder of
// ours readable by others is made private).
tool::Status MakePrivateDirs(const std::string& base, const std::string& dir);

// The cache folder of the logged-in customer, made if missing, and the cached name "<file_id>.tmp".
// (A record whose FileId other records share is cached under a name of its own: see
// downloadOneFileToTemp.)
// When the folder cannot be made: logs "创建临时文件夹失败：" and the error, and returns the folder,
// an empty name and the error.
struct TempFileName {
  std::string savePath;
  std::string file_name;
  tool::Status status;
};
TempFileName getTempFile(const LoginSession& session, std::int64_t file_id);

// Where `file`'s cached copy lives: the cache folder (made if missing, as getTempFile does) and the
// cached name ("<FileId>.tmp", or "<FileId>-<digest of its folder, name, size and upload>.tmp" for a
// record whose FileId other records of the full list share). An error for a FileId that is no positive
// number, or a cache folder that cannot be made (logged as getTempFile does).
struct CachedName {
  std::string dir;
  std::string name;
  tool::Status status;

  std::string Path() const;
  // Whether the cache holds the file under its final name.
  bool Exists() const;
  // Whether the cache holds `file` whole under its final name: a file there of another length than
  // `file.Size` (when above 0) is no copy of it.
  bool Holds(const FileData& file) const;
  // The same, with `exists` telling whether anything is under the final name at all; one look.
  bool Holds(const FileData& file, bool& exists) const;
};

// Whether `path` is a whole copy of `file`: a regular file of `file.Size` bytes (any length when the
// size is unknown, 0).
bool IsWholeCopy(const std::string& path, const FileData& file);
CachedName CachedNameOf(const CacheFetch& fetch, const FileData& file);

// As CachedNameOf, for a caller that names many files in a row: the cache folder is made and checked
// only when it is not `made` (the folder this caller had made last), and `made` is then that folder.
// A folder removed since is made again by the fetch into it (CachedNameOf there).
CachedName CachedNameOf(const CacheFetch& fetch, const FileData& file, std::string& made);

}  // namespace client
