#include "tool/path.h"

#include <cstdlib>
#include <vector>

namespace tool {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t begin = 0;
  // "<=" gives an empty path one pass; after the last element `begin` is size + 1, which ends the
  // loop.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(begin, end - begin);
    begin = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." cannot be cancelled by another: "a/../../b" drops "a", keeps the second ".."
      // and gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }                           // at the root ".." goes nowhere
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // A later part never restarts the path: "/a" and "/b" give "/a/b". Its ".." still climbs,
    // though: "/a" and "../b" give "/b".
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

bool IsInside(std::string_view base, std::string_view path) {
  const std::string clean_base = CleanPath(base);
  const std::string clean_path = CleanPath(path);
  if (clean_base == clean_path) return true;
  // The root already ends in "/", so the separator test below would fail for "/a", whose second
  // character is "a".
  if (clean_base == "/") return clean_path.front() == '/';
  if (clean_base == ".") {
    // Every relative path that does not climb out of the working folder.
    return clean_path.front() != '/' && clean_path != ".." && !clean_path.starts_with("../");
  }
  // The size test comes first so that the index stays within `clean_path`.
  return clean_path.size() > clean_base.size() && clean_path.starts_with(clean_base) &&
         clean_path[clean_base.size()] == '/';
}

std::string ParentFolder(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash));
}

namespace {

// `variable` when it is set and absolute, else `below_home` in the home folder; empty when neither.
std::string XdgDir(const char* variable, std::initializer_list<std::string_view> below_home) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return CleanPath(xdg);
  const std::string home = HomeDir();
  if (home.empty()) return {};
  std::string folder = home;
  for (std::string_view part : below_home) folder = JoinPath({folder, part});
  return folder;
}

}  // namespace

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? CleanPath(home) : std::string();
}

std::string UserCacheDir() { return XdgDir("XDG_CACHE_HOME", {".cache"}); }

std::string UserDataDir() { return XdgDir("XDG_DATA_HOME", {".local", "share"}); }

std::string UserStateDir() { return XdgDir("XDG_STATE_HOME", {".local", "state"}); }

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", {".config"}); }

}  // namespace tool
