#include "tool/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/process.h"

namespace tool {
namespace {

constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;

std::string ErrnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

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
  std::string name;    // as stored
  std::string target;  // cleaned path below the unpack folder
  bool folder = false;
  mode_t exec_bits = 0;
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
      result.status = Status::Error("illegal file path in package: " + entry.name);
      return result;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, entry.index, 0, &opsys, &attributes);
    entry.folder = name.ends_with('/');
    if (opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = attributes >> 16;
      entry.folder = entry.folder || S_ISDIR(mode);
      entry.exec_bits = mode & kExecBits;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
      entry.folder = entry.folder || (attributes & 0x10) != 0;  // the DOS folder attribute
    }
    result.value.push_back(std::move(entry));
  }
  return result;
}

// Streams one file entry into its target through a fixed buffer.
Status WriteEntry(zip_t* archive, const std::string& filename, const Entry& entry) {
  EntryData data(zip_fopen_index(archive, entry.index, 0));
  if (!data) return Status::Error("open " + entry.name + " in " + filename + ": " + zip_strerror(archive));
  // O_NOFOLLOW: a link planted at the target is not written through.
  const int fd = ::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        FileMode(entry.exec_bits));
  if (fd < 0) return Status::Error(ErrnoText("open", entry.target));
  ::fchmod(fd, FileMode(entry.exec_bits));  // a file that existed keeps no mode of its own
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const zip_int64_t got = zip_fread(data.get(), buffer.data(), buffer.size());
    if (got < 0) {
      ::close(fd);
      return Status::Error("read " + entry.name + " in " + filename + ": " + zip_file_strerror(data.get()));
    }
    if (got == 0) break;
    for (zip_int64_t done = 0; done < got;) {
      const ssize_t written = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        Status failed = Status::Error(ErrnoText("write", entry.target));
        ::close(fd);
        return failed;
      }
      done += written;
    }
  }
  ::close(fd);  // a failure to close is not reported: every byte went through write() already
  return {};
}

// Copies `source` over `dest` through a temporary file beside `dest` and a rename, keeping the
// source's executable bits. Logs and returns false when the file is skipped.
bool ReplaceFile(const std::string& source, const std::string& distDir, const std::string& dest_name) {
  const std::string dest = JoinPath({distDir, dest_name});
  const std::string temporary = JoinPath({distDir, "." + dest_name + ".part-" + std::to_string(::getpid())});
  if (Status copied = CopyFile(source, temporary); !copied.ok()) {
    ::unlink(temporary.c_str());
    Log("skipped " + dest + ": ", copied.text());
    return false;
  }
  struct stat info {};
  const mode_t exec_bits = ::stat(source.c_str(), &info) == 0 ? info.st_mode & kExecBits : 0;
  if (::chmod(temporary.c_str(), FileMode(exec_bits)) != 0 ||
      ::rename(temporary.c_str(), dest.c_str()) != 0) {
    const std::string reason = ErrnoText("replace", dest);
    ::unlink(temporary.c_str());
    Log("skipped " + dest + ": ", reason);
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

Status UnpackZip(const std::string& filename, const std::string& unpackPath) {
  if (Status made = CheckDir(unpackPath); !made.ok()) return made;
  Result<Archive> archive = OpenArchive(filename);
  if (!archive.ok()) return archive.status;
  Result<std::vector<Entry>> entries = ListEntries(archive.value.get(), unpackPath);
  if (!entries.ok()) return entries.status;
  for (const Entry& entry : entries.value) {
    Status done = entry.folder ? CheckDir(entry.target) : WriteEntry(archive.value.get(), filename, entry);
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
  if (!listing) return Status::Error(ErrnoText("open", fromDir));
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
    ReplaceFile(source, distDir, own_file ? name + ".tmp" : name);
  }
  return {};
}

}  // namespace tool
