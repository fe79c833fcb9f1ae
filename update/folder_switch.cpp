#include "update/folder_switch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/process.h"

namespace update {
namespace {

// The stage folder of process <pid> is "<parent>/.vostrel-update-<pid>".
constexpr std::string_view kStagePrefix = ".vostrel-update-";

// Free space the installation leaves on the installation's file system, at least, besides what it writes.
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

// The decimal number that makes up all of `text`; 0 for anything else.
int WholeNumber(std::string_view text) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return (error == std::errc() && end == text.data() + text.size()) ? number : 0;
}

// The process whose stage folder `name` is; 0 when it is none.
int StageOwner(std::string_view name) {
  return name.starts_with(kStagePrefix) ? WholeNumber(name.substr(kStagePrefix.size())) : 0;
}

// The process of a temporary file "<.part-<pid>-<n>" or "<.part-<pid>-<n>.old" that earlier versions of
// the updater wrote beside each installed file; 0 when `name` is none.
int LeftoverOwner(std::string_view name) {
  if (!name.starts_with(".part-")) return 0;
  name.remove_prefix(6);
  if (name.ends_with(".old")) name.remove_suffix(4);
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || WholeNumber(name.substr(dash + 1)) <= 0) return 0;
  return WholeNumber(name.substr(0, dash));
}

// Whether the entry `name` of the folder `folder` is the root of a mounted file system (a bind mount
// of a single file included).
bool IsMountRoot(int folder, const char* name) {
  struct statx info {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &info) != 0) {
    return false;
  }
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Removes the entry `name` of the folder `parent` with everything below it, never following a link
// and never entering another mounted file system (such a mount point stays, and so do the folders
// above it). `shown` names the entry in log lines. True when the entry is gone.
bool RemoveTree(int parent, const std::string& name, const std::string& shown) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno != ENOTDIR && errno != ELOOP) {
      tool::Log(tool::Status::FromErrno("cannot remove " + shown, errno).text());
      return false;
    }
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    tool::Log(tool::Status::FromErrno("cannot remove " + shown, errno).text());
    return false;
  }
  Listing listing(::fdopendir(fd));
  if (!listing) {
    ::close(fd);
    tool::Log(tool::Status::FromErrno("cannot remove " + shown, errno).text());
    return false;
  }
  bool all = true;
  while (const dirent* item = ::readdir(listing.get())) {
    const std::string entry = item->d_name;
    if (entry == "." || entry == "..") continue;
    if (IsMountRoot(fd, entry.c_str())) {
      tool::Log("left in place: " + shown + "/" + entry + " is a mount point");
      all = false;
      continue;
    }
    all = RemoveTree(fd, entry, shown + "/" + entry) && all;
  }
  listing.reset();
  if (!all) return false;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  tool::Log(tool::Status::FromErrno("cannot remove " + shown, errno).text());
  return false;
}

// The folder that holds `path` ("/" for a top-level entry) and the last part of `path`.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// One thing the stage folder gets, at its path relative to the installation.
struct Item {
  enum class Kind {
    kFolder,  // made, later given `mode`
    kNew,     // a file or link of the package, at `source`
    kKeep,    // carried over from the installation
  };
  Kind kind = Kind::kFolder;
  std::string relative;
  std::string source;
  bool link = false;  // kNew: a symbolic link to `link_target`
  std::string link_target;
  mode_t mode = 0;  // kFolder: its final mode; kNew: the file's mode
  uint64_t size = 0;
  mode_t source_mode = 0;  // kNew: the mode the package's file has now
};

// Builds the new installation beside the old one and swaps the two; see SwitchFolder.
class FolderSwitch {
 public:
  FolderSwitch(std::string from, std::string target) : from_(std::move(from)), target_(std::move(target)) {
    std::tie(parent_, base_) = SplitPath(target_);
    stage_name_ = std::string(kStagePrefix) + std::to_string(::getpid());
    stage_ = tool::JoinPath({parent_, stage_name_});
  }
  ~FolderSwitch() {
    if (stage_made_) RemoveTree(parent_fd_.get(), stage_name_, stage_);
  }
  FolderSwitch(const FolderSwitch&) = delete;
  FolderSwitch& operator=(const FolderSwitch&) = delete;

  tool::Status Run() {
    if (base_.empty() || target_.front() != '/') {
      return tool::Status::Error("cannot install into " + target_ + ": it has no folder above it");
    }
    if (IsMountRoot(AT_FDCWD, target_.c_str())) {
      return tool::Status::Error("cannot install into " + target_ +
                                 ": it is a mount point, and the new version is made beside it");
    }
    umask_ = ::umask(0);  // the updater runs one thread: nothing else creates files meanwhile
    ::umask(umask_);
    struct stat top {};
    if (::stat(target_.c_str(), &top) != 0) return tool::Status::FromErrno("stat " + target_, errno);
    top_mode_ = top.st_mode & 07777;
    top_device_ = top.st_dev;
    tool::Status status = Plan(from_, "", 0);
    if (status.ok()) status = CheckSpace();
    if (status.ok()) status = Stage();
    if (status.ok()) status = Swap();
    return status;
  }

 private:
  std::string Installed(const std::string& relative) const { return tool::JoinPath({target_, relative}); }

  // Lists what the stage gets from the package folder `from` (empty for a folder of the installation
  // that the package does not have) and from the installation's folder `relative`, checking everything
  // that could refuse the installation; nothing is written yet. The package's folder stays open while
  // its sub-folders are listed.
  tool::Status Plan(const std::string& from, const std::string& relative, int level) {
    std::set<std::string> taken;  // names of this folder that the package fills
    if (!from.empty()) {
      Listing listing(::opendir(from.c_str()));
      if (!listing) return tool::Status::FromErrno("open " + from, errno);
      const std::string own_name = level == 0 ? tool::OwnProgramName() : std::string();
      while (const dirent* item = ::readdir(listing.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (tool::Status planned = PlanNew(from, relative, name, level == 0 && name == own_name, taken);
            !planned.ok()) {
          return planned;
        }
      }
    }
    return PlanKept(relative, taken);
  }

  // Plans the package entry `name` of the package folder `from` (into the installation's folder
  // `relative`); `own_file` when it is the running program's own file, which goes under its name
  // followed by ".tmp".
  tool::Status PlanNew(const std::string& from, const std::string& relative, const std::string& name,
                       bool own_file, std::set<std::string>& taken) {
    const std::string source = tool::JoinPath({from, name});
    struct stat entry {};
    if (::lstat(source.c_str(), &entry) != 0) return tool::Status::FromErrno("stat " + source, errno);
    const std::string final_name = own_file ? name + ".tmp" : name;
    const std::string path = relative.empty() ? final_name : relative + "/" + final_name;
    struct stat old {};
    const bool had_old = ::lstat(Installed(path).c_str(), &old) == 0;
    if (S_ISDIR(entry.st_mode)) {
      if (had_old && !S_ISDIR(old.st_mode)) {
        return tool::Status::Error("cannot install into " + Installed(path) + ": it is not a folder");
      }
      if (had_old && (old.st_dev != top_device_ || IsMountRoot(AT_FDCWD, Installed(path).c_str()))) {
        return MountRefusal(path);
      }
      taken.insert(final_name);
      items_.push_back({Item::Kind::kFolder, path, "", false, "",
                        had_old ? (old.st_mode & 07777) : (0777 & ~umask_), 0});
      return Plan(source, path, 1);
    }
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
      return tool::Status::Error("cannot install " + source + ": it is neither a file, a folder nor a link");
    }
    if (had_old && S_ISDIR(old.st_mode)) {
      return tool::Status::Error("cannot install " + Installed(path) + ": a folder has that name");
    }
    Item item{Item::Kind::kNew, path, source, false, "", (0666 | (entry.st_mode & kExecBits)) & ~umask_,
              static_cast<uint64_t>(entry.st_size), entry.st_mode & 07777};
    if (S_ISLNK(entry.st_mode)) {
      item.link = true;
      std::error_code error;
      item.link_target = std::filesystem::read_symlink(source, error).string();
      if (error) return tool::Status::Error("read link " + source + ": " + error.message());
    }
    taken.insert(final_name);
    items_.push_back(std::move(item));
    return {};
  }

  // Plans the carrying over of the entries of the installation's folder `relative` that the package
  // does not fill. A temporary file that an earlier updater of a run that has ended left is dropped.
  tool::Status PlanKept(const std::string& relative, const std::set<std::string>& taken) {
    const std::string folder = Installed(relative);
    Listing listing(::opendir(folder.c_str()));
    if (!listing) {
      if (errno == ENOENT) return {};  // a folder that only the package has
      return tool::Status::FromErrno("open " + folder, errno);
    }
    const int fd = ::dirfd(listing.get());
    std::vector<std::string> folders;
    while (const dirent* item = ::readdir(listing.get())) {
      const std::string name = item->d_name;
      if (name == "." || name == ".." || taken.contains(name)) continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat old {};
      if (::fstatat(fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        return tool::Status::FromErrno("stat " + Installed(path), errno);
      }
      if (IsMountRoot(fd, name.c_str()) || old.st_dev != top_device_) return MountRefusal(path);
      if (S_ISDIR(old.st_mode)) {
        folders.push_back(name);
        items_.push_back({Item::Kind::kFolder, path, "", false, "", old.st_mode & 07777, 0});
        continue;
      }
      if (const int owner = LeftoverOwner(name); owner > 0 && !tool::CheckPid(owner)) {
        tool::Log("dropped the leftover of an ended installation: ", Installed(path));
        continue;
      }
      items_.push_back({Item::Kind::kKeep, path, "", false, "", 0, 0});
    }
    listing.reset();
    for (const std::string& name : folders) {
      if (tool::Status planned = PlanKept(relative.empty() ? name : relative + "/" + name, {});
          !planned.ok()) {
        return planned;
      }
    }
    return {};
  }

  tool::Status MountRefusal(const std::string& relative) const {
    return tool::Status::Error("cannot install into " + target_ + ": " + Installed(relative) +
                               " is a mount point");
  }

  // The new files (whole blocks each), the stage's folders and the reserve must fit into the free space
  // of the installation's file system: the old installation stays whole until the swap.
  tool::Status CheckSpace() const {
    struct statvfs disk {};
    if (::statvfs(target_.c_str(), &disk) != 0) return tool::Status::FromErrno("statvfs " + target_, errno);
    const uint64_t block = disk.f_frsize > 0 ? disk.f_frsize : 4096;
    uint64_t bytes = block;  // the stage folder itself
    for (const Item& item : items_) {
      if (item.kind == Item::Kind::kFolder) bytes += block;
      if (item.kind == Item::Kind::kNew) bytes += (item.size + block - 1) / block * block;
    }
    const uint64_t reserve = InstallReserve();
    const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * block;
    if (free >= bytes && free - bytes >= reserve) return {};
    return tool::Status::Error("not enough free space in " + target_ + " to install the update: it needs " +
                               std::to_string(bytes) + " bytes and keeps " + std::to_string(reserve) +
                               " free, but " + std::to_string(free) + " are free");
  }

  // Makes the stage folder, an empty folder of this process's own beside the installation.
  tool::Status MakeStage() {
    parent_fd_.Reset(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd_.valid()) return tool::Status::FromErrno("open " + parent_, errno);
    if (::mkdirat(parent_fd_.get(), stage_name_.c_str(), 0700) != 0) {
      if (errno != EEXIST) return tool::Status::FromErrno("make folder " + stage_, errno);
      // A stage under this process's id is a killed run's whose id came round again.
      RemoveTree(parent_fd_.get(), stage_name_, stage_);
      if (::mkdirat(parent_fd_.get(), stage_name_.c_str(), 0700) != 0) {
        return tool::Status::FromErrno("make folder " + stage_, errno);
      }
    }
    stage_made_ = true;
    stage_fd_.Reset(::openat(parent_fd_.get(), stage_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage_fd_.valid()) return tool::Status::FromErrno("open " + stage_, errno);
    old_fd_.Reset(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!old_fd_.valid()) return tool::Status::FromErrno("open " + target_, errno);
    return {};
  }

  tool::Status Stage() {
    if (tool::Status made = MakeStage(); !made.ok()) return made;
    std::vector<char> buffer(64 * 1024);
    for (const Item& item : items_) {
      tool::Status done;
      switch (item.kind) {
        case Item::Kind::kFolder:
          if (::mkdirat(stage_fd_.get(), item.relative.c_str(), 0700) != 0) {
            done = tool::Status::FromErrno("make folder " + Installed(item.relative), errno);
          }
          break;
        case Item::Kind::kNew:
          done = item.link ? MakeLink(item.link_target, item.relative) : WriteNew(item, buffer);
          break;
        case Item::Kind::kKeep:
          done = CarryOver(item.relative, buffer);
          break;
      }
      if (!done.ok()) return done;
    }
    // Deepest first, each folder gets its final mode.
    for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
      if (item->kind != Item::Kind::kFolder) continue;
      const tool::Fd folder(::openat(stage_fd_.get(), item->relative.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.valid()) return tool::Status::FromErrno("open " + Installed(item->relative), errno);
      if (::fchmod(folder.get(), item->mode) != 0) {
        return tool::Status::FromErrno("chmod " + Installed(item->relative), errno);
      }
    }
    if (::fchmod(stage_fd_.get(), top_mode_) != 0) return tool::Status::FromErrno("chmod " + stage_, errno);
    // Every file and folder of the stage goes to the disk before the swap, in one flush of the file
    // system rather than one per file (a flush per file costs a wait for the disk each).
    if (::syncfs(stage_fd_.get()) != 0) return tool::Status::FromErrno("write " + stage_, errno);
    return {};
  }

  tool::Status MakeLink(const std::string& link_target, const std::string& relative) {
    if (::symlinkat(link_target.c_str(), stage_fd_.get(), relative.c_str()) == 0) return {};
    return tool::Status::FromErrno("make link " + Installed(relative), errno);
  }

  // Copies the open file `in` into the new stage file `relative` with `mode`.
  tool::Status WriteFile(int in, const std::string& shown_source, const std::string& relative, mode_t mode,
                         std::vector<char>& buffer) {
    const std::string shown = Installed(relative);
    tool::Fd out(::openat(stage_fd_.get(), relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
    if (!out.valid()) return tool::Status::FromErrno("write " + shown, errno);
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tool::Status::FromErrno("read " + shown_source, errno);
      if (got == 0) break;
      if (!tool::WriteFully(out.get(), buffer.data(), static_cast<size_t>(got))) {
        return tool::Status::FromErrno("write " + shown, errno);
      }
    }
    if (::fchmod(out.get(), mode) != 0) return tool::Status::FromErrno("chmod " + shown, errno);
    // A file system that reports a full disk only when the file is closed does so here.
    if (out.Close() != 0) return tool::Status::FromErrno("write " + shown, errno);
    return {};
  }

  // The package's file goes into the stage by name when both lie on one file system (unpacked once,
  // never copied again); across file systems it is copied.
  tool::Status WriteNew(const Item& item, std::vector<char>& buffer) {
    if (::renameat(AT_FDCWD, item.source.c_str(), stage_fd_.get(), item.relative.c_str()) == 0) {
      if (item.source_mode != item.mode &&
          ::fchmodat(stage_fd_.get(), item.relative.c_str(), item.mode, 0) != 0) {
        return tool::Status::FromErrno("chmod " + Installed(item.relative), errno);
      }
      return {};
    }
    if (errno != EXDEV) return tool::Status::FromErrno("write " + Installed(item.relative), errno);
    const tool::Fd in(::open(item.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return tool::Status::FromErrno("open " + item.source, errno);
    return WriteFile(in.get(), item.source, item.relative, item.mode, buffer);
  }

  // Gives the stage the installation's entry `relative`: a second name of the same file, or a copy
  // where the file system makes no such name.
  tool::Status CarryOver(const std::string& relative, std::vector<char>& buffer) {
    if (::linkat(old_fd_.get(), relative.c_str(), stage_fd_.get(), relative.c_str(), 0) == 0) return {};
    const int error = errno;
    const std::string shown = Installed(relative);
    if (error != EXDEV && error != EPERM && error != EMLINK && error != EOPNOTSUPP) {
      return tool::Status::FromErrno("keep " + shown, error);
    }
    tool::Log(tool::Status::FromErrno("copied " + shown + " into the new installation, as it cannot be linked", error).text());
    struct stat old {};
    if (::fstatat(old_fd_.get(), relative.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
      return tool::Status::FromErrno("stat " + shown, errno);
    }
    if (S_ISLNK(old.st_mode)) {
      std::error_code read_error;
      const std::string link_target = std::filesystem::read_symlink(shown, read_error).string();
      if (read_error) return tool::Status::Error("read link " + shown + ": " + read_error.message());
      return MakeLink(link_target, relative);
    }
    if (!S_ISREG(old.st_mode)) return tool::Status::FromErrno("keep " + shown, error);
    const tool::Fd in(::openat(old_fd_.get(), relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return tool::Status::FromErrno("open " + shown, errno);
    return WriteFile(in.get(), shown, relative, old.st_mode & 07777, buffer);
  }

  // Swaps the stage folder and the installation, then removes the old one.
  tool::Status Swap() {
    if (::renameat2(parent_fd_.get(), stage_name_.c_str(), parent_fd_.get(), base_.c_str(), RENAME_EXCHANGE) != 0) {
      return tool::Status::FromErrno("switch " + target_ + " to the new version", errno);
    }
    if (::fsync(parent_fd_.get()) != 0) tool::Log(tool::Status::FromErrno("cannot flush " + parent_, errno).text());
    // The working folder is the old installation until it is entered again by its name.
    if (::chdir(target_.c_str()) != 0) tool::Log(tool::Status::FromErrno("cannot enter " + target_, errno).text());
    stage_made_ = false;
    RemoveTree(parent_fd_.get(), stage_name_, stage_ + " (the old installation)");
    return {};
  }

  std::string from_;
  std::string target_;
  std::string parent_;
  std::string base_;
  std::string stage_name_;
  std::string stage_;
  mode_t umask_ = 022;
  mode_t top_mode_ = 0755;
  dev_t top_device_ = 0;
  std::vector<Item> items_;  // parents before what they hold
  tool::Fd parent_fd_;
  tool::Fd stage_fd_;
  tool::Fd old_fd_;
  bool stage_made_ = false;
};

}  // namespace

tool::Status SwitchFolder(const std::string& from, const std::string& target) {
  return FolderSwitch(from, target).Run();
}

void RemoveStaleStages(const std::string& target) {
  if (target.empty() || target.front() != '/' || target == "/") return;
  const std::string parent = SplitPath(target).first;
  const tool::Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  Listing listing(::fdopendir(::dup(fd.get())));
  if (!listing) return;
  std::vector<std::string> stale;
  while (const dirent* item = ::readdir(listing.get())) {
    const int owner = StageOwner(item->d_name);
    if (owner <= 0 || tool::CheckPid(owner)) continue;
    struct stat info {};
    if (::fstatat(fd.get(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) stale.push_back(item->d_name);
  }
  listing.reset();
  for (const std::string& name : stale) {
    const std::string path = tool::JoinPath({parent, name});
    if (RemoveTree(fd.get(), name, path)) tool::Log("removed what an interrupted installation left: ", path);
  }
}

}  // namespace update
