// The checks of the save folder, the home shorthand, the chooser's start folder and byte texts.
#include "client/batch/save_folder.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tool/path.h"
#include "tool/status.h"

namespace client {
namespace {

// Relative paths are refused, as they would depend on the process's working directory. stat
// follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// XDG_PICTURES_DIR as user-dirs.dirs gives it: `XDG_PICTURES_DIR="$HOME/Pictures"` or an absolute path
// in double quotes; "" when the file or the line is missing or malformed.
std::string PicturesFromUserDirs(const std::string& home) {
  const std::string config = tool::UserConfigDir();
  if (config.empty()) return "";
  std::ifstream file(config + "/user-dirs.dirs");
  const std::string key = "XDG_PICTURES_DIR=\"";
  std::string line;
  std::string found;
  while (std::getline(file, line)) {
    const size_t start = line.find_first_not_of(" \t");
    // The key must be the first thing on the line after blanks, which also passes over lines
    // commented out with "#".
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    const size_t end = line.find('"', start + key.size());
    if (end == std::string::npos) continue;
    std::string value = line.substr(start + key.size(), end - start - key.size());
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // "$HOME" is five characters long, so the rest keeps its slash: "$HOME/Pictures" becomes the
      // home folder followed by "/Pictures".
      value = home + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    found = value;  // the last such line counts, as for the desktop's own reader
  }
  return found;
}

}  // namespace

std::string PicturesFolder() {
  const std::string home = tool::HomeDir();
  std::string pictures = PicturesFromUserDirs(home);
  if (pictures.empty() && !home.empty()) pictures = home + "/Pictures";
  pictures = tool::CleanPath(pictures);
  // Both sides are cleaned so that another spelling of the home folder is still recognised. With
  // neither a home nor a configured folder, both are the same cleaned empty path and the answer is
  // "".
  if (pictures == tool::CleanPath(home) || !IsFolder(pictures)) return "";
  return pictures;
}

std::string ChooserStartFolder(const std::string& last) {
  const std::string typed = ExpandHome(last);
  if (!typed.empty() && typed.front() == '/') {
    const std::string folder = tool::CleanPath(typed);
    if (IsFolder(folder)) return folder;
    const std::string parent = tool::ParentFolder(folder);
    // The root is not offered as a parent: for a missing "/photos" the chooser goes on to the
    // pictures folder instead of opening at "/".
    if (folder != "/" && parent != "/" && IsFolder(parent)) return parent;
  }
  if (std::string pictures = PicturesFolder(); !pictures.empty()) return pictures;
  const std::string home = tool::HomeDir();
  return IsFolder(home) ? home : "";
}

std::string ExpandHome(const std::string& path) {
  // Only the user's own home is expanded; "~name/x" comes back unchanged.
  if (path != "~" && !path.starts_with("~/")) return path;
  const std::string home = tool::HomeDir();
  if (home.empty()) return path;
  return home + path.substr(1);
}

std::string ByteText(std::uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at TB, so larger counts simply grow: 2048 TB stays in that unit.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    // Fewer decimals as the number grows, for about three digits: 15360 bytes give "15.0 KB" and
    // 204800 give "200 KB".
    std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value,
                  units[unit]);
  }
  return text;
}

std::string SaveFolderProblem(const std::string& target, std::uint64_t bytes_needed) {
  if (target.empty() || target.front() != '/') {
    return "保存位置“" + target + "”不是完整的文件夹路径（应以 / 开头）。";
  }
  const std::string folder = tool::CleanPath(target);
  // The target itself, or the nearest folder above it that exists (the batch makes the rest).
  std::string existing = folder;
  struct stat info {};
  // Climbs until something exists. For "/a/file.txt/new", where file.txt is a file, stat fails
  // with ENOTDIR, the climb ends at "/a/file.txt" and the folder test below reports it. Other
  // errors, such as a folder that may not be searched, end the check at once.
  while (::stat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return "无法使用文件夹“" + folder + "”：" + tool::ErrnoText(errno) + "。";
    }
    if (existing == "/") break;
    existing = tool::ParentFolder(existing);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (existing == folder) return "保存位置“" + folder + "”是一个文件，不是文件夹，请换一个文件夹。";
    return "无法在“" + existing + "”下创建文件夹：它是一个文件，不是文件夹。";
  }
  // Making an entry in a folder takes both write and search permission.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    // errno is kept before the texts are built, since allocating them may change it.
    const bool read_only = errno == EROFS;
    const std::string what = existing == folder ? "文件夹“" + folder + "”" : "“" + existing + "”";
    if (read_only) return what + "位于只读的磁盘上，无法保存文件，请换一个文件夹。";
    return "没有写入" + what + "的权限，无法保存文件，请换一个文件夹。";
  }
  struct statvfs space {};
  if (::statvfs(existing.c_str(), &space) == 0) {
    if (space.f_flag & ST_RDONLY) return "文件夹“" + folder + "”位于只读的磁盘上，无法保存文件，请换一个文件夹。";
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000
    // blocks of 4096 bytes are 4096000 bytes free. When statvfs itself fails, the space goes
    // unchecked and the folder is accepted.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // The test for 0 matters when bytes_needed is 0: a full disk is refused even then.
    if (free_bytes < bytes_needed || free_bytes == 0) {
      return "文件夹“" + folder + "”所在的磁盘空间不足：需要约 " + ByteText(bytes_needed) + "，只剩 " +
             ByteText(free_bytes) + "。";
    }
  }
  return "";
}

}  // namespace client
