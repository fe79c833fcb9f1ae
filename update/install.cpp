#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "tool/files.h"
#include "tool/log.h"
#include "tool/package.h"
#include "tool/path.h"
#include "tool/process.h"
#include "update/answer.h"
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

// Free space the copy leaves on the installation's file system, at least, besides the bytes it writes.
constexpr uint64_t kDefaultInstallReserve = 16ull * 1024 * 1024;
constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;

// The reserve; VOSTREL_INSTALL_FREE_RESERVE (a whole number of bytes, 0 allowed) changes it for tests.
uint64_t InstallReserve() {
  const char* text = std::getenv("VOSTREL_INSTALL_FREE_RESERVE");
  if (text == nullptr || text[0] < '0' || text[0] > '9') return kDefaultInstallReserve;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text, &end, 10);
  return *end == '\0' ? bytes : kDefaultInstallReserve;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies the unpacked tree into the installation all or nothing: every new file is first written
// beside its target under a short temporary name of this run (".part-<pid>-<n>"; a final name plus a
// suffix could pass the file system's limit on names), and only once all are written are they renamed
// into place. The old file of each name keeps a second name (a hard link) while the renames run, so
// that a rename that fails can put back the files renamed before it. Any failure leaves every file old
// and removes what the copy made. Before anything is written, the free space of the installation's
// file system must hold the new files plus a reserve. At the top level, the running updater's own file
// is written under its name followed by ".tmp", as the client expects.
class StagedCopy {
 public:
  StagedCopy(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  ~StagedCopy() { Discard(); }
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  tool::Status Run() {
    tool::Status status = Walk(from_, to_, 0);
    if (status.ok()) status = CheckSpace();
    if (status.ok()) status = Stage();
    if (status.ok()) status = Commit();
    return status;
  }

 private:
  struct File {
    std::string source;
    std::string target;  // the final path
    std::string staged;  // the temporary name beside it, once made
    std::string backup;  // the old file's second name while the renames run, once made
    uint64_t size = 0;
    mode_t exec_bits = 0;
    bool link = false;  // a symbolic link, made anew with the source's target
    std::string link_target;
    bool had_old = false;  // an old file was at the target when the renames began
    bool renamed = false;
  };

  // Lists what the copy will write, checking that each target can take it; nothing is written yet.
  tool::Status Walk(const std::string& from, const std::string& to, int level) {
    struct stat info {};
    if (::stat(to.c_str(), &info) != 0) {
      if (errno != ENOENT) return tool::Status::FromErrno("stat " + to, errno);
      new_folders_.push_back(to);
    } else if (!S_ISDIR(info.st_mode)) {
      return tool::Status::Error("cannot install into " + to + ": it is not a folder");
    }
    std::unique_ptr<DIR, DirCloser> listing(::opendir(from.c_str()));
    if (!listing) return tool::Status::FromErrno("open " + from, errno);
    const std::string own_name = level == 0 ? tool::OwnProgramName() : std::string();
    while (const dirent* item = ::readdir(listing.get())) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string source = tool::JoinPath({from, name});
      struct stat entry {};
      if (::lstat(source.c_str(), &entry) != 0) return tool::Status::FromErrno("stat " + source, errno);
      if (S_ISDIR(entry.st_mode)) {
        if (tool::Status walked = Walk(source, tool::JoinPath({to, name}), level + 1); !walked.ok()) {
          return walked;
        }
        continue;
      }
      if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
        return tool::Status::Error("cannot install " + source +
                                   ": it is neither a file, a folder nor a link");
      }
      // The running updater cannot replace its own file; the client puts it in place at its next start.
      const bool own_file = level == 0 && !own_name.empty() && name == own_name;
      const std::string target = tool::JoinPath({to, own_file ? name + ".tmp" : name});
      struct stat old {};
      if (::lstat(target.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
        return tool::Status::Error("cannot install " + target + ": a folder has that name");
      }
      File file;
      file.source = source;
      file.target = target;
      file.size = static_cast<uint64_t>(entry.st_size);
      file.exec_bits = entry.st_mode & kExecBits;
      if (S_ISLNK(entry.st_mode)) {
        file.link = true;
        std::error_code error;
        file.link_target = std::filesystem::read_symlink(source, error).string();
        if (error) return tool::Status::Error("read link " + source + ": " + error.message());
      }
      files_.push_back(std::move(file));
    }
    return {};
  }

  // The new files (whole blocks each) plus the reserve must fit into the free space of the
  // installation's file system, as the old files stay until the end.
  tool::Status CheckSpace() const {
    struct statvfs disk {};
    if (::statvfs(to_.c_str(), &disk) != 0) return tool::Status::FromErrno("statvfs " + to_, errno);
    const uint64_t block = disk.f_frsize > 0 ? disk.f_frsize : 4096;
    uint64_t bytes = block * new_folders_.size();
    for (const File& file : files_) bytes += (file.size + block - 1) / block * block;
    const uint64_t reserve = InstallReserve();
    const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * block;
    if (free >= bytes && free - bytes >= reserve) return {};
    return tool::Status::Error("not enough free space in " + to_ + " to install the update: it needs " +
                               std::to_string(bytes) + " bytes and keeps " + std::to_string(reserve) +
                               " free, but " + std::to_string(free) + " are free");
  }

  tool::Status Stage() {
    const mode_t mask = ::umask(0);  // the updater runs one thread: nothing else creates files meanwhile
    ::umask(mask);
    for (const std::string& folder : new_folders_) {
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return tool::Status::FromErrno("make folder " + folder, errno);
      }
      made_folders_.push_back(folder);
    }
    std::vector<char> buffer(64 * 1024);
    for (File& file : files_) {
      if (tool::Status written = StageOne(file, (0666 | file.exec_bits) & ~mask, buffer); !written.ok()) {
        return written;
      }
    }
    return {};
  }

  // Writes `file` under a new temporary name beside its target, with its final mode; a link is made
  // there with its target.
  tool::Status StageOne(File& file, mode_t mode, std::vector<char>& buffer) {
    const std::string folder = file.target.substr(0, file.target.rfind('/') + 1);
    while (file.link) {
      std::string name = folder + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
      if (::symlink(file.link_target.c_str(), name.c_str()) == 0) {
        file.staged = std::move(name);
        return {};
      }
      if (errno != EEXIST) return tool::Status::FromErrno("make link " + file.target, errno);
    }
    tool::Fd out;
    for (;;) {
      std::string name = folder + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
      out.Reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() >= 0) {
        file.staged = std::move(name);
        break;
      }
      if (errno != EEXIST) return tool::Status::FromErrno("write " + file.target, errno);
    }
    const tool::Fd in(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return tool::Status::FromErrno("open " + file.source, errno);
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tool::Status::FromErrno("read " + file.source, errno);
      if (got == 0) break;
      if (!tool::WriteFully(out.get(), buffer.data(), static_cast<size_t>(got))) {
        return tool::Status::FromErrno("write " + file.target, errno);
      }
    }
    if (::fchmod(out.get(), mode) != 0) return tool::Status::FromErrno("chmod " + file.target, errno);
    // A file system that reports a full disk only when the file is closed does so here.
    if (out.Close() != 0) return tool::Status::FromErrno("write " + file.target, errno);
    return {};
  }

  // Renames every staged file into place; on a failure, puts the old files back.
  tool::Status Commit() {
    for (File& file : files_) {
      const std::string backup = file.staged + ".old";
      if (::link(file.target.c_str(), backup.c_str()) == 0) {
        file.backup = backup;
        file.had_old = true;
      } else if (errno == ENOSPC || errno == EDQUOT) {
        return tool::Status::FromErrno("keep " + file.target + " until the update is in place", errno);
      } else if (errno != ENOENT) {
        file.had_old = true;
        // A file system without hard links: this file cannot be put back should a later rename fail.
        tool::Log("the old " + file.target + " cannot be kept while the update is renamed into place: ",
                  std::strerror(errno));
      }
    }
    for (File& file : files_) {
      if (::rename(file.staged.c_str(), file.target.c_str()) != 0) {
        const tool::Status failed = tool::Status::FromErrno("replace " + file.target, errno);
        PutBack();
        return failed;
      }
      file.renamed = true;
      file.staged.clear();
    }
    for (File& file : files_) {
      if (!file.backup.empty() && ::unlink(file.backup.c_str()) != 0) {
        tool::Log("cannot remove " + file.backup + ": ", std::strerror(errno));
      }
      file.backup.clear();
    }
    made_folders_.clear();  // they hold the new files now
    return {};
  }

  // Undoes the renames made so far: the old file returns under its name, a file that is new goes.
  void PutBack() {
    for (File& file : files_) {
      if (!file.renamed) continue;
      file.renamed = false;
      if (!file.backup.empty()) {
        if (::rename(file.backup.c_str(), file.target.c_str()) != 0) {
          tool::Log("cannot put back the old " + file.target + ", it stays as " + file.backup + ": ",
                    std::strerror(errno));
        }
        file.backup.clear();  // put back, or the one copy of the old file left: not to be removed
      } else if (!file.had_old && ::unlink(file.target.c_str()) != 0) {
        tool::Log("cannot remove the new " + file.target + ": ", std::strerror(errno));
      }
    }
  }

  // Removes what a copy that did not complete made: temporary files, second names, new folders.
  void Discard() {
    for (File& file : files_) {
      if (!file.staged.empty()) ::unlink(file.staged.c_str());
      if (!file.backup.empty()) ::unlink(file.backup.c_str());
    }
    for (auto folder = made_folders_.rbegin(); folder != made_folders_.rend(); ++folder) {
      ::rmdir(folder->c_str());  // only when empty: a folder made meanwhile by someone else stays
    }
  }

  std::string from_;
  std::string to_;
  std::vector<std::string> new_folders_;   // parents before children
  std::vector<std::string> made_folders_;  // made by Stage, removed again unless the copy completes
  std::vector<File> files_;
  unsigned count_ = 0;
};

// Whether something is at `package` (a link is followed): kNotFound when nothing is there or no package
// folder is known (empty `package`), else the system's failure "stat <package>: <system text>".
tool::Status PackageThere(const std::string& package) {
  if (package.empty()) return tool::Status::Error(tool::Status::Code::kNotFound, "no package folder");
  struct stat info {};
  if (::stat(package.c_str(), &info) == 0) return {};
  return tool::Status::FromErrno("stat " + package, errno);
}

}  // namespace

int DoUpdate(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    Answer("ERROR:No enough params:update doupdate pid");
    return 1;
  }
  const int pid = ParsePid(args[2]);
  if (pid > 0 && !WaitForExit(pid)) {
    Answer("ERROR:Wait time out");
    return 1;
  }
  const tool::Result<std::string> folder = PackageFolder();
  const std::string package = folder.ok() ? tool::JoinPath({folder.value, PackageName()}) : std::string();
  if (const tool::Status found = PackageThere(package); !found.ok()) {
    Answer(found.IsNotFound() ? std::string("ERROR:tmp file is not exist") : "ERROR:" + found.text());
    return 1;
  }
  // A package that another user could have planted is never installed.
  tool::Status trusted = CheckPackageFolder(folder.value);
  if (trusted.ok()) trusted = CheckPackageFile(package);
  if (!trusted.ok()) {
    Answer("ERROR:" + trusted.text());
    return 1;
  }
  const std::string cwd = tool::WorkingFolder();
  const std::string target = cwd.empty() ? std::string(".") : cwd;
  int code = 0;
  if (tool::Status unpacked = UnpackFresh(package, package + "_unpack", target); !unpacked.ok()) {
    Answer("ERROR:" + unpacked.text());  // nothing of a broken package is installed
  } else if (tool::Status copied = StagedCopy(package + "_unpack", target).Run(); !copied.ok()) {
    Answer("ERROR: " + copied.text());  // every file is still the old one
    code = 1;
  }
  if (args.size() > 3 && !args[3].empty()) {
    if (tool::Status started = tool::StartProgram(args[3], {}); !started.ok()) {
      tool::Log("cannot start the client again: ", started.text());
    }
  }
  return code;
}

}  // namespace update
