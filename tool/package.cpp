#include "tool/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "tool/env_number.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/process.h"

namespace tool {
namespace {

constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;

// What a package may unpack to. Real packages hold some hundreds of files and some tens of MB, and
// compress a few times over at most; a package beyond these is refused before anything is written.
constexpr uint64_t kDefaultMaxEntries = 10000;
constexpr uint64_t kDefaultMaxUnpackedBytes = 1024ull * 1024 * 1024;
// An entry above kRatioFloor bytes may unpack to at most kMaxRatio times its stored size.
constexpr uint64_t kMaxRatio = 100;
constexpr uint64_t kRatioFloor = 1024 * 1024;
// Room left free on the unpack folder's file system after the unpacking.
constexpr uint64_t kDefaultFreeReserve = 64 * 1024 * 1024;

// The process's umask, read without changing it (umask(2) would race with other threads creating files).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Mode of a file that this package code writes: read and write for all, the given executable bits,
// both less the umask, as if the file had been created with that mode.
mode_t FileMode(mode_t exec_bits) {
  return (0666 | (exec_bits & kExecBits)) & ~CurrentUmask();
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryData = std::unique_ptr<zip_file_t, EntryCloser>;

// One archive entry, checked and ready to be written.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;      // as stored
  std::string target;    // cleaned path below the unpack folder
  std::string relative;  // the same, relative to the unpack folder
  bool folder = false;
  bool has_unix_mode = false;  // false for an archive made on Windows
  mode_t exec_bits = 0;        // from the Unix mode, when there is one
  uint64_t size = 0;           // unpacked bytes, as the archive states them
  uint64_t stored_size = 0;    // bytes in the archive
};

Result<Archive> OpenArchive(const std::string& filename) {
  Result<Archive> result;
  int code = 0;
  result.value.reset(zip_open(filename.c_str(), ZIP_RDONLY, &code));
  if (!result.value) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    result.status = Status::Error("open " + filename + ": " + zip_error_strerror(&error));
    zip_error_fini(&error);
  }
  return result;
}

// Reads the name and attributes of every entry and refuses names that would land outside `unpackPath`.
Result<std::vector<Entry>> ListEntries(zip_t* archive, const std::string& unpackPath) {
  Result<std::vector<Entry>> result;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive, entry.index, 0);
    entry.name = stored != nullptr ? stored : "";
    std::string name = entry.name;
    for (char& c : name) {
      if (c == '\\') c = '/';  // archives made on Windows may separate with "\"
    }
    entry.target = JoinPath({unpackPath, name});
    if (name.starts_with('/') || !IsInside(unpackPath, entry.target)) {
      result.status = Status::Error(Status::Code::kInvalid, "illegal file path in package: " + entry.name);
      return result;
    }
    const size_t base = CleanPath(unpackPath).size();
    entry.relative = entry.target.size() > base ? entry.target.substr(base) : "";
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, entry.index, 0, &opsys, &attributes);
    entry.folder = name.ends_with('/');
    if (opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
      const mode_t mode = attributes >> 16;
      entry.folder = entry.folder || S_ISDIR(mode);
      entry.has_unix_mode = true;
      entry.exec_bits = mode & kExecBits;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
      entry.folder = entry.folder || (attributes & 0x10) != 0;  // the DOS folder attribute
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, entry.index, 0, &stat) == 0) {
      entry.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
      entry.stored_size = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
    }
    result.value.push_back(std::move(entry));
  }
  return result;
}

// Refuses an archive that no real package resembles, and one that the disk has no room for, before
// anything is written. Each refusal is one line.
Status CheckSizes(const std::vector<Entry>& entries, const std::string& unpackPath) {
  const uint64_t max_entries = NumberFromEnv("VOSTREL_UNPACK_MAX_ENTRIES").value_or(kDefaultMaxEntries);
  if (entries.size() > max_entries) {
    return Status::Error("package refused: " + std::to_string(entries.size()) + " entries, more than the " +
                         std::to_string(max_entries) + " allowed");
  }
  uint64_t total = 0;
  for (const Entry& entry : entries) {
    if (entry.folder) continue;
    if (entry.size > kRatioFloor && entry.size / kMaxRatio > entry.stored_size) {
      return Status::Error("package refused: " + entry.name + " unpacks to " + std::to_string(entry.size) +
                           " bytes from " + std::to_string(entry.stored_size) + ", more than " +
                           std::to_string(kMaxRatio) + " to 1");
    }
    // Stated sizes come from outside: saturate rather than wrap.
    total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
  }
  const uint64_t max_bytes = NumberFromEnv("VOSTREL_UNPACK_MAX_BYTES").value_or(kDefaultMaxUnpackedBytes);
  if (total > max_bytes) {
    return Status::Error("package refused: it unpacks to " + std::to_string(total) +
                         " bytes, more than the " + std::to_string(max_bytes) + " allowed");
  }
  struct statvfs disk {};
  if (::statvfs(unpackPath.c_str(), &disk) == 0) {
    const uint64_t available = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    const uint64_t reserve = NumberFromEnv("VOSTREL_UNPACK_FREE_RESERVE").value_or(kDefaultFreeReserve);
    if (total > available || reserve > available - total) {
      return Status::Error("not enough free space in " + unpackPath + ": the package needs " +
                           std::to_string(total) + " bytes and " + std::to_string(reserve) +
                           " more are kept free, " + std::to_string(available) + " are available");
    }
  }
  return {};
}

// The executable bits of the regular file at `path`; none when there is no such file.
mode_t ExecBitsOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return info.st_mode & kExecBits;
}

// The executable bits an entry's file gets: those of its Unix mode; without one (an archive made on
// Windows, which has no such bits) those of the file it replaces, in `install_path` when given, else
// in the unpack folder; a new file gets none.
mode_t ExecBitsFor(const Entry& entry, const std::string& install_path) {
  if (entry.has_unix_mode) return entry.exec_bits;
  return ExecBitsOf(install_path.empty() ? entry.target : JoinPath({install_path, entry.relative}));
}

// Streams one file entry into its target through a fixed buffer, never beyond the size it declares.
Status WriteEntry(zip_t* archive, const std::string& filename, const Entry& entry, mode_t exec_bits) {
  EntryData data(zip_fopen_index(archive, entry.index, 0));
  if (!data) return Status::Error("open " + entry.name + " in " + filename + ": " + zip_strerror(archive));
  // O_NOFOLLOW: a link planted at the target is not written through.
  Fd fd(::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FileMode(exec_bits)));
  if (!fd.valid()) return Status::FromErrno("open " + entry.target, errno);
  ::fchmod(fd.get(), FileMode(exec_bits));  // a file that existed keeps no mode of its own
  uint64_t unpacked = 0;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const zip_int64_t got = zip_fread(data.get(), buffer.data(), buffer.size());
    if (got < 0) {
      return Status::Error("read " + entry.name + " in " + filename + ": " + zip_file_strerror(data.get()));
    }
    if (got == 0) break;
    unpacked += static_cast<uint64_t>(got);
    if (unpacked > entry.size) {
      return Status::Error("package refused: " + entry.name + " holds more than the " +
                           std::to_string(entry.size) + " bytes it declares");
    }
    if (!WriteFully(fd.get(), buffer.data(), static_cast<size_t>(got))) {
      return Status::FromErrno("write " + entry.target, errno);
    }
  }
  return {};  // a failure to close is not reported: every byte went through write() already
}

// Copies `source` over `dest_name` in `distDir` (open as `folder`) through a hidden file beside it and
// a rename, keeping the source's executable bits. Logs and returns false when the file is skipped.
bool ReplaceFile(const std::string& source, int folder, const std::string& distDir, const std::string& dest_name) {
  struct stat info {};
  const mode_t exec_bits = ::stat(source.c_str(), &info) == 0 ? info.st_mode & kExecBits : 0;
  const Status copied =
      ReplaceWithCopy(source, folder, distDir, dest_name, {static_cast<int>(FileMode(exec_bits))});
  if (!copied.ok()) {
    Log("skipped " + JoinPath({distDir, dest_name}) + ": ", copied.text());
    return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsFolder(const std::string& path, const dirent* item) {
  if (item->d_type != DT_UNKNOWN) return item->d_type == DT_DIR;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Status UnpackZip(const std::string& filename, const std::string& unpackPath,
                 const std::string& install_path) {
  if (Status made = CheckDir(unpackPath); !made.ok()) return made;
  Result<Archive> archive = OpenArchive(filename);
  if (!archive.ok()) return archive.status;
  Result<std::vector<Entry>> entries = ListEntries(archive.value.get(), unpackPath);
  if (!entries.ok()) return entries.status;
  if (Status fits = CheckSizes(entries.value, unpackPath); !fits.ok()) return fits;
  for (const Entry& entry : entries.value) {
    Status done = entry.folder
                      ? CheckDir(entry.target)
                      : WriteEntry(archive.value.get(), filename, entry, ExecBitsFor(entry, install_path));
    if (!done.ok()) return done;
  }
  return {};
}

Status MoveFile(const std::string& fromDir, const std::string& distDir, int level) {
  if (Status made = CheckDir(distDir); !made.ok()) {
    Log("skipped folder " + distDir + ": ", made.text());
    return {};
  }
  std::unique_ptr<DIR, DirCloser> listing(::opendir(fromDir.c_str()));
  if (!listing) return Status::FromErrno("open " + fromDir, errno);
  const Fd folder(::open(distDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string own_name = level == 0 ? OwnProgramName() : std::string();
  while (const dirent* item = ::readdir(listing.get())) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string source = JoinPath({fromDir, name});
    if (IsFolder(source, item)) {
      if (Status copied = MoveFile(source, JoinPath({distDir, name}), level + 1); !copied.ok()) return copied;
      continue;
    }
    // The running updater's own file is set aside; the client puts it in place at its next start.
    const bool own_file = level == 0 && !own_name.empty() && name == own_name;
    if (!folder.valid()) {
      Log("skipped " + JoinPath({distDir, name}) + ": ", Status::FromErrno("open " + distDir, errno).text());
      continue;
    }
    ReplaceFile(source, folder.get(), distDir, own_file ? name + ".tmp" : name);
  }
  return {};
}

}  // namespace tool
