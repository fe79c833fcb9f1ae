// What the client saved into each save folder, kept in the client's own state beside the cache (never
// in the user's folder): by saved name, the record of the file list it saved there, the size and
// modification time the saved file had once written, its inode and a digest of its bytes taken before
// its rename. A later batch reads it to tell a saved file that is still current (skipped) from one the
// cloud changed (written again) and from one the user changed (kept; the new version goes beside it).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "client/cloud/cloud_records.h"
#include "tool/status.h"

namespace client {

// The identity of a record of the file list as its saved copies know it: its FileId with the traits
// that tell records sharing that id apart (RecordTraits), digested to 40 hexadecimal characters.
std::string SavedIdentity(const FileData& file);

// One file the client saved.
struct SavedCopy {
  std::string identity;       // SavedIdentity of the record saved
  std::int64_t size = 0;      // bytes of the saved file once written
  std::int64_t mtime_ns = 0;  // its modification time once written (the picture's date, if set)
  std::uint64_t inode = 0;
  std::string digest;  // SHA-256 of its bytes, 64 hexadecimal characters

  bool operator==(const SavedCopy&) const = default;
};

// The SHA-256 of the whole open file `fd` (read from its start, by offset), as 64 hexadecimal
// characters. Fails with "read <what>: <reason>".
tool::Result<std::string> DigestOfOpenFile(int fd, const std::string& what);
// The same, for a file of `size` bytes (as its stat says): read to that length, with fewer reads, and
// each piece shown to `seen` in order, until it returns false.
tool::Result<std::string> DigestOfOpenFile(int fd, const std::string& what, std::uint64_t size,
                                           const std::function<bool(const char*, size_t)>& seen);

// Whether the open files `a` and `b` hold the same bytes, read from their starts; when they do,
// `digest` is the SHA-256 of those bytes. Fails with "read <what>: <reason>".
tool::Result<bool> SameBytes(int a, int b, const std::string& what, std::string& digest);

// The size, modification time and inode that `info` (an fstat) gives (identity and digest left empty).
SavedCopy CopyOfStat(const struct stat& info);

// The folder that holds the records: "saved" beside the cache's folder of every customer
// ("<user cache folder>/pelicora/saved"); "" when the user's cache folder is unknown.
std::string SavedRecordsDir();

// The records of one save folder: loaded once per batch, changed in memory, stored atomically (a new
// file renamed over the old one). A record file belongs to the folder it was written for (by the
// digest of its path in its name, by the folder's device and inode inside): a folder that was
// removed and made again starts without records. At most kMaxEntries names are kept per folder, and
// at most kMaxFolders folders have records (the least recently written go first). Not thread-safe:
// one batch task uses it.
class SavedFolder {
 public:
  static constexpr size_t kMaxEntries = 200000;
  static constexpr size_t kMaxFolders = 4096;

  // The records of `folder` (a cleaned absolute path, whose open descriptor's fstat is `folder_info`)
  // kept in `records_dir`. A missing, unreadable or damaged record file gives none (a damaged one is
  // logged).
  static SavedFolder Load(const std::string& records_dir, const std::string& folder,
                          const struct stat& folder_info);

  // The record of the file saved as `name`; nullptr when there is none.
  const SavedCopy* Find(const std::string& name) const;
  // Records `copy` as saved under `name` (replacing what was recorded for that name).
  void Put(const std::string& name, SavedCopy copy);
  bool dirty() const { return dirty_; }
  size_t size() const { return entries_.size(); }
  // Writes the records if they changed since they were loaded or last stored; the records folder is
  // made private to the user if missing. A failure is returned (and nothing is lost in memory).
  tool::Status Store();
  // The file the records of `folder` are kept in, below `records_dir`.
  static std::string FileFor(const std::string& records_dir, const std::string& folder);

 private:
  std::string records_dir_;
  std::string folder_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::map<std::string, SavedCopy> entries_;
  std::set<std::string> touched_;  // names put since loading: kept first when the cap is reached
  bool dirty_ = false;
};

// What a batch finds at a saved name, judged against the client's record of it.
enum class SavedVerdict {
  kAbsent,        // nothing there: the file is saved there
  kNotAFile,      // a link, a folder or another special file: handled as before any record
  kCurrent,       // the client's own copy of this very record, untouched since: skipped
  kCloudChanged,  // the client's own copy, untouched, of another record or size: written again
  kKept,          // a file the client did not save as it is now (changed since, or never the client's):
                  // never overwritten
  kUnrecorded,    // a file of the record's size that the client has no record of: compared by content
                  // with the cached copy
};

// The verdict for `name` in the open folder `folder` (whose path `folder_path` names it in texts) for
// the record `file`, with `recorded` the record of that name (nullptr for none). A file whose size
// matches the record but whose time or inode does not is digested: when its bytes are the ones
// recorded it counts as untouched, and `refreshed` then holds its record with its time and inode as
// they are now (to be put in place of the old one). Nothing is written; the folder is reached by
// descriptor, and a link at `name` is never followed.
SavedVerdict JudgeSaved(int folder, const std::string& folder_path, const std::string& name,
                        const SavedCopy* recorded, const FileData& file, std::optional<SavedCopy>& refreshed);

}  // namespace client
