/*
 * Opens an existing path with the desktop's own handler, by finding xdg-open or, failing that, gio
 * on PATH and starting it with the path as an argument.
 */
#include "client/desktop_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "tool/log.h"
#include "tool/process.h"

namespace client {
namespace {

// `name` in the folders of PATH (absolute ones only, never the working folder); "" when absent.
std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    // Each pass cuts off one entry: "/usr/bin:bin:/bin" yields "/usr/bin", then "bin", which is
    // skipped as relative, then "/bin". Without a colon, substr takes the whole rest and the loop
    // ends after this pass.
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = std::string(folder) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

tool::Status OpenOnDesktop(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone is refused too.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    return tool::Status::Error("nothing to open at \"" + path + "\"");
  }
  std::vector<std::string> args{path};
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    opener = FindOnPath("gio");
    // gio needs its subcommand first, giving "gio open <path>"; xdg-open takes the path alone.
    args.insert(args.begin(), "open");
  }
  if (opener.empty()) return tool::Status::Error("neither xdg-open nor gio is installed");
  tool::Log("opening on the desktop: ", opener + " " + path);
  return tool::StartProgramAt(opener, args, "/");
}

}  // namespace client
