// The lexical path handling on arbitrary parts: a cleaned or joined path holds no "//", no "." element
// and no ".." element except at the front of a relative path; cleaning is idempotent; and IsInside agrees
// with a component-wise prefix test on the cleaned forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "tool/path.h"

using fuzz::Check;

namespace {

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

// The shape of a cleaned path: "/" alone, or elements joined by single "/", no "." (unless the whole
// path is "."), no "..", except leading ".." elements of a relative path; no trailing "/".
void CheckClean(std::string_view input, const std::string& clean) {
  if (clean.empty()) return;  // only JoinPath of empty parts, checked by the caller
  if (clean == "/" || clean == ".") return;
  Check(clean.find("//") == std::string::npos, "clean path holds //", input, clean);
  Check(clean.back() != '/', "clean path ends with /", input, clean);
  const bool absolute = clean.front() == '/';
  std::vector<std::string_view> elements = Elements(absolute ? std::string_view(clean).substr(1) : clean);
  bool leading = !absolute;
  for (std::string_view e : elements) {
    Check(!e.empty() && e != ".", "clean path holds an empty or . element", input, clean);
    if (e == "..") {
      Check(leading, "clean path holds /../ or a climbing element", input, clean);
    } else {
      leading = false;
    }
  }
  if (absolute)
    Check(clean.find("/../") == std::string::npos, "absolute clean path holds /../", input, clean);
}

// IsInside as a component-wise prefix test on the cleaned forms (never empty).
bool Inside(const std::string& base, const std::string& path) {
  if (base == path) return true;
  // The working folder holds every relative path that does not climb out of it.
  if (base == ".") return path.front() != '/' && path != ".." && !path.starts_with("../");
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
  return base == "/" || path[base.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three parts separated by NUL bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    size_t end = i == 2 ? text.size() : text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    parts[i] = text.substr(start, end - start);
    start = end + 1;
  }

  for (std::string_view part : parts) {
    const std::string clean = tool::CleanPath(part);
    Check(!clean.empty(), "CleanPath gave an empty path", part);
    CheckClean(part, clean);
    Check(tool::CleanPath(clean) == clean, "CleanPath is not idempotent", part, clean);
    Check(tool::IsInside(part, part), "a path is not inside itself", part);
  }

  const std::string joined = tool::JoinPath({parts[0], parts[1], parts[2]});
  if (parts[0].empty() && parts[1].empty() && parts[2].empty()) {
    Check(joined.empty(), "JoinPath of empty parts is not empty", joined);
  } else {
    CheckClean(text, joined);
  }

  // A base joined with a relative part that does not climb lies inside the base.
  const std::string base = tool::CleanPath(parts[0]);
  const std::string rel = tool::CleanPath(parts[1]);
  if (!parts[0].empty() && !rel.empty() && rel.front() != '/' && rel != ".." && rel.rfind("../", 0) != 0) {
    Check(tool::IsInside(parts[0], tool::JoinPath({parts[0], parts[1]})),
          "joined path is not inside its base", parts[0], parts[1]);
  }

  // IsInside agrees with the prefix test on the cleaned forms.
  const std::string other = tool::CleanPath(parts[2]);
  Check(tool::IsInside(parts[0], parts[2]) == Inside(base, other), "IsInside disagrees with the prefix test",
        parts[0], parts[2]);
  return 0;
}
