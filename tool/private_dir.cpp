/*
 * Creates the folder if it can, then opens whatever lies at the path and judges it through that
 * descriptor. A new folder and an old one take the same checks: type, owner, then mode.
 * Permissions are tightened only after all of them pass.
 */
#include "tool/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tool/files.h"

namespace tool {
namespace {

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Status MakePrivateDir(const std::string& path, std::string_view what) {
  // An existing entry is no failure here, so two callers racing to make the folder both reach the
  // checks.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::FromErrno("mkdir " + path, errno);
  }
  const std::string lead = std::string(what) + " " + path + " refused: ";
  // Judged on the opened entry, never by its name again: a link swapped in afterwards changes nothing.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // Saved at once, because lstat and building the text may change errno.
    const int error = errno;
    if (error == ELOOP) return Status::Error(lead + "it is a symbolic link");
    if (error == ENOTDIR) {
      // O_NOFOLLOW | O_DIRECTORY on a link may also say "not a folder": tell the two apart.
      struct stat entry {};
      // This lookup by name only picks the wording; the entry is refused either way.
      if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
        return Status::Error(lead + "it is a symbolic link");
      }
      return Status::Error(lead + "it is not a folder");
    }
    return Status::FromErrno("open " + path, error);
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return Status::FromErrno("stat " + path, errno);
  if (!S_ISDIR(info.st_mode)) return Status::Error(lead + "it is not a folder");
  if (info.st_uid != ::geteuid()) {
    return Status::Error(lead + "it belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  // Refused, not repaired: others may have put files in already, and a mode change would not
  // remove them.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Error(lead + "others may write into it (mode " + OctalMode(info.st_mode) + ")");
  }
  // Mode 0755 has 055 left under the mask and becomes 0700; 0700 leaves zero and skips the change.
  if ((info.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return Status::Error(lead + "it cannot be made private (mode " + OctalMode(info.st_mode) +
                         "): " + Status::FromErrno("chmod", errno).text());
  }
  return {};
}

}  // namespace tool
