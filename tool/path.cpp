/*
 * Works on the text of paths alone: links are not resolved and a path need not exist. JoinPath and
 * IsInside both rest on CleanPath, so their answers hold for cleaned forms. The two folder lookups
 * read the environment at each call and return an empty string when it gives nothing usable.
 */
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

std::string UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return CleanPath(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return JoinPath({home, ".cache"});
  return {};
}

std::string UserDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return CleanPath(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return JoinPath({home, ".local", "share"});
  return {};
}

}  // namespace tool
