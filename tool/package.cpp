#include "tool/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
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
  bool link = false;           // a symbolic link, whose target is the entry's data
  std::string link_target;     // read and checked before anything is written
  bool has_unix_mode = false;  // false for an archive made on Windows
  mode_t exec_bits = 0;        // from the Unix mode, when there is one
  uint64_t size = 0;           // unpacked bytes, as the archive states them
  uint64_t stored_size = 0;    // bytes in the archive
};

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

uint32_t Le32(const unsigned char* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint16_t Le16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint64_t Le64(const unsigned char* bytes) {
  return Le32(bytes) | (static_cast<uint64_t>(Le32(bytes + 4)) << 32);
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr size_t kEndRecord = 22;   // the end record without its comment
constexpr size_t kMaxComment = 65535;

// Where the archive lies in its file, found as other readers find it: its end record lies in the last
// 22 + 65,535 bytes (the longest comment), the last such record whose comment fits in the file and
// whose central directory is where it says; bytes after the comment are left aside. The central
// directory ends right before the end record, so its real place less the offset the record states is
// the length of what was put in front (a self-extracting stub, a script).
struct ArchiveSpan {
  bool found = false;
  bool large = false;          // 64-bit sizes after other data, whose offsets are not read
  uint64_t start = 0;          // bytes of other data in front
  uint64_t end = 0;            // where the end record's comment ends
  uint64_t directory = 0;      // the central directory's place in the file
  uint64_t directory_size = 0;
};

bool ReadAt(int fd, unsigned char* bytes, size_t size, uint64_t at) {
  return ::pread(fd, bytes, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

// The central directory of an archive with 64-bit sizes whose end record lies at `record_place`;
// `span.large` when it is not where it says (other data in front).
void Directory64(int fd, uint64_t record_place, ArchiveSpan& span) {
  unsigned char locator[20];
  unsigned char end[56];
  if (record_place < sizeof locator || !ReadAt(fd, locator, sizeof locator, record_place - sizeof locator) ||
      Le32(locator) != kEnd64LocatorSignature) {
    return;
  }
  const uint64_t stated = Le64(locator + 8);
  if (!ReadAt(fd, end, sizeof end, stated) || Le32(end) != kEnd64Signature ||
      stated + 12 + Le64(end + 4) != record_place - sizeof locator) {
    span.large = true;
    return;
  }
  span.directory_size = Le64(end + 40);
  span.directory = Le64(end + 48);
  span.found = true;
}

ArchiveSpan FindArchive(const std::string& filename) {
  ArchiveSpan span;
  const Fd file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0) return span;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < kEndRecord) return span;
  std::vector<unsigned char> tail(std::min<uint64_t>(size, kEndRecord + kMaxComment));
  const uint64_t tail_start = size - tail.size();
  if (!ReadAt(file.get(), tail.data(), tail.size(), tail_start)) return span;
  for (size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    const unsigned char* record = tail.data() + at;
    if (Le32(record) != kEndSignature) continue;
    if (at + kEndRecord + Le16(record + 20) > tail.size()) continue;  // its comment would not fit
    const uint64_t record_place = tail_start + at;
    const uint32_t directory_size = Le32(record + 12);
    const uint32_t directory_offset = Le32(record + 16);
    ArchiveSpan candidate;
    candidate.end = record_place + kEndRecord + Le16(record + 20);
    if (directory_offset == 0xffffffff || directory_size == 0xffffffff) {
      Directory64(file.get(), record_place, candidate);
      if (candidate.found || candidate.large) return candidate;
      continue;
    }
    if (record_place < directory_size || record_place - directory_size < directory_offset) continue;
    candidate.directory = record_place - directory_size;
    candidate.directory_size = directory_size;
    candidate.start = candidate.directory - directory_offset;
    unsigned char signature[4];
    if (Le16(record + 10) > 0 &&
        (!ReadAt(file.get(), signature, sizeof signature, candidate.directory) ||
         Le32(signature) != kDirectorySignature)) {
      continue;  // four bytes that only look like an end record
    }
    candidate.found = true;
    return candidate;
  }
  return span;
}

// Opens the archive; one that other data comes before (a self-extracting stub) or after is opened as
// the part of the file that `span` gives.
Result<Archive> OpenArchive(const std::string& filename, const ArchiveSpan& span) {
  Result<Archive> result;
  int code = 0;
  result.value.reset(zip_open(filename.c_str(), ZIP_RDONLY, &code));
  if (result.value) return result;
  std::string text = "open " + filename + ": " + ZipErrorText(code);
  struct stat info {};
  const uint64_t size = ::stat(filename.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  if (span.large) {
    text += " (other data comes before an archive with 64-bit sizes, which is not read)";
  } else if (span.found && (span.start > 0 || span.end < size)) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(filename.c_str(), span.start,
                                                  static_cast<zip_int64_t>(span.end - span.start), &error);
    if (source != nullptr) {
      result.value.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
      if (result.value) {
        zip_error_fini(&error);
        return result;
      }
      zip_source_free(source);
    }
    text += " (nor is the archive at bytes " + std::to_string(span.start) + " to " + std::to_string(span.end) +
            " of " + std::to_string(size) + ": " + zip_error_strerror(&error) + ")";
    zip_error_fini(&error);
  }
  result.status = Status::Error(text);
  return result;
}

// Refuses an archive whose central directory names an entry with a NUL byte: readers disagree on
// such a name (cut at the NUL, kept whole, the NUL made a blank), so what it would install as is
// anybody's guess. Reads the directory as `span` places it; one it cannot walk is left to the reader.
Status CheckNamesForNul(const std::string& filename, const ArchiveSpan& span) {
  if (!span.found) return {};
  const Fd file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  constexpr size_t kHeader = 46;
  const uint64_t end = span.directory + span.directory_size;
  std::string name;
  for (uint64_t at = span.directory; at + kHeader <= end;) {
    unsigned char header[kHeader];
    if (!ReadAt(file.get(), header, sizeof header, at) || Le32(header) != kDirectorySignature) return {};
    name.resize(Le16(header + 28));
    if (!ReadAt(file.get(), reinterpret_cast<unsigned char*>(name.data()), name.size(), at + kHeader)) return {};
    if (name.find('\0') != std::string::npos) {
      return Status::Error(Status::Code::kInvalid, "package refused: the name " + name + " holds a NUL byte");
    }
    at += kHeader + name.size() + Le16(header + 30) + Le16(header + 32);
  }
  return {};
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
    // Archivers on Unix and on macOS (the "OS X" creator) both store a Unix mode in the upper half.
    if ((opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) && (attributes >> 16) != 0) {
      const mode_t mode = attributes >> 16;
      entry.folder = entry.folder || S_ISDIR(mode);
      entry.link = !entry.folder && S_ISLNK(mode);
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

// The parts of `path` between its slashes, empty parts left out.
std::vector<std::string> PartsOf(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The longest link target read; the system allows no longer path.
constexpr size_t kMaxLinkTarget = 4096;

// Reads the target of every link entry and refuses the package, before anything is written, when a
// link could lead out of the folder it is unpacked to (and so out of the installation it is copied
// to): a target that is empty, absolute, or climbs above the top folder with "..". A ".." is allowed
// only at the start of the target, where it climbs from the link's own folder, a real folder; after a
// part that may itself be a link of the package, where ".." leads cannot be known from the names. An
// entry that lies below a link of the package is refused too, as it would be written through it.
Status CheckLinks(zip_t* archive, const std::string& filename, std::vector<Entry>& entries) {
  std::vector<const Entry*> links;
  for (Entry& entry : entries) {
    if (!entry.link) continue;
    EntryData data(zip_fopen_index(archive, entry.index, 0));
    if (!data) return Status::Error("open " + entry.name + " in " + filename + ": " + zip_strerror(archive));
    std::array<char, kMaxLinkTarget + 1> buffer;
    size_t size = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(data.get(), buffer.data() + size, buffer.size() - size);
      if (got < 0) {
        return Status::Error("read " + entry.name + " in " + filename + ": " + zip_file_strerror(data.get()));
      }
      if (got == 0 || size + static_cast<size_t>(got) == buffer.size()) {
        size += static_cast<size_t>(got);
        break;
      }
      size += static_cast<size_t>(got);
    }
    entry.link_target.assign(buffer.data(), size);
    const std::string refused = "package refused: the link " + entry.name +
                                " points outside the installation (" + entry.link_target + ")";
    if (size > kMaxLinkTarget)
      return Status::Error("package refused: the link " + entry.name + " is too long");
    if (entry.link_target.empty() || entry.link_target.starts_with('/') ||
        entry.link_target.find('\0') != std::string::npos) {
      return Status::Error(refused);
    }
    const size_t parts = PartsOf(entry.relative).size();
    if (parts == 0) return Status::Error(refused);  // a link in place of the top folder
    const size_t depth = parts - 1;                 // folders above the link
    size_t climbs = 0;
    bool descended = false;
    for (const std::string& part : PartsOf(entry.link_target)) {
      if (part == ".") continue;
      if (part != "..") {
        descended = true;
      } else if (descended || ++climbs > depth) {
        return Status::Error(refused);
      }
    }
    links.push_back(&entry);
  }
  for (const Entry& entry : entries) {
    for (const Entry* link : links) {
      if (entry.relative.size() > link->relative.size() && entry.relative.starts_with(link->relative) &&
          entry.relative[link->relative.size()] == '/') {
        return Status::Error("package refused: " + entry.name + " lies below the link " + link->name);
      }
    }
  }
  return {};
}

// Makes the folders of `entry` below `unpackPath` that are missing: those above it, and for a folder
// entry the folder itself. Each one that exists must be a folder, not a link or a file.
Status MakeFolders(const std::string& unpackPath, const Entry& entry) {
  std::vector<std::string> parts = PartsOf(entry.relative);
  if (!entry.folder && !parts.empty()) parts.pop_back();
  std::string path = CleanPath(unpackPath);
  for (const std::string& part : parts) {
    path += "/" + part;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return Status::Error("cannot unpack " + entry.name + ": " + path + " is not a folder");
    }
    if (errno != ENOENT) return Status::FromErrno("stat " + path, errno);
    if (::mkdir(path.c_str(), 0777) != 0) return Status::FromErrno("make folder " + path, errno);
  }
  return {};
}

// Makes the link of a link entry, in place of a file of that name.
Status WriteLink(const Entry& entry) {
  if (::symlink(entry.link_target.c_str(), entry.target.c_str()) == 0) return {};
  if (errno == EEXIST && ::unlink(entry.target.c_str()) == 0 &&
      ::symlink(entry.link_target.c_str(), entry.target.c_str()) == 0) {
    return {};
  }
  return Status::FromErrno("make link " + entry.target, errno);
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
  const ArchiveSpan span = FindArchive(filename);
  Result<Archive> archive = OpenArchive(filename, span);
  if (!archive.ok()) return archive.status;
  if (Status named = CheckNamesForNul(filename, span); !named.ok()) return named;
  Result<std::vector<Entry>> entries = ListEntries(archive.value.get(), unpackPath);
  if (!entries.ok()) return entries.status;
  if (Status fits = CheckSizes(entries.value, unpackPath); !fits.ok()) return fits;
  if (Status linked = CheckLinks(archive.value.get(), filename, entries.value); !linked.ok()) return linked;
  for (const Entry& entry : entries.value) {
    Status done = MakeFolders(unpackPath, entry);
    if (done.ok() && entry.link) done = WriteLink(entry);
    if (done.ok() && !entry.folder && !entry.link) {
      done = WriteEntry(archive.value.get(), filename, entry, ExecBitsFor(entry, install_path));
    }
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
