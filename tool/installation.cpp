/*
 * Classifies a program folder by its marker file first, then by write access.
 */
#include "tool/installation.h"

#include <sys/stat.h>

#include "tool/files.h"
#include "tool/path.h"

namespace tool {

// Since lstat does not follow links, even a dangling symlink counts as the marker; any lstat
// failure falls through to the write test.
bool IsManagedInstallation(const std::string& root) {
  struct stat info {};
  const std::string marker = JoinPath({root, kPackageMarkerFile});
  if (::lstat(marker.c_str(), &info) == 0) return true;
  return !IsWritableFolder(root);
}

bool IsManagedInstallation() { return IsManagedInstallation(GetRootPath()); }

}  // namespace tool
