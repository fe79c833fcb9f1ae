// The batch's pure rules: target text, download list, names and contained paths.
#include "client/batch/save_rules.h"

#include <charconv>
#include <optional>
#include <utility>

#include "client/browse/browse_lookups.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/utf8.h"

namespace client {

using tool::JsonField;

const tool::JsonFieldList<SelFile>& SelFile::JsonFields() {
  static const tool::JsonFieldList<SelFile> kFields{
      JsonField<&SelFile::Dir>("dir"),
      JsonField<&SelFile::File>("file"),
  };
  return kFields;
}

namespace {

// A decimal integer key from the page's text; nothing when it is not one.
std::optional<std::int64_t> ParseKey(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading plus sign, so it is skipped here.
  if (first != last && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  // The whole text must be the number: "12a" stops early, and a value beyond 64 bits sets an
  // error.
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeTarget(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign. In "a%2" the escape starts at 1 and 1 + 2
      // reaches the size 3, so the whole text is refused rather than half decoded.
      if (i + 2 >= text.size()) return {};
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return {};
      // Each escape is one byte, so a UTF-8 character of several bytes is put together from
      // consecutive escapes.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  constexpr std::string_view kScheme = "file://";
  if (std::string_view(out).starts_with(kScheme)) out.erase(0, kScheme.size());
  return out;
}

std::vector<std::int64_t> DownloadList(const BrowseState& browse, const SelFile& choice, const std::string& folder,
                                       const std::vector<std::string>& dirList) {
  std::vector<std::int64_t> keys;
  for (const std::string& text : choice.Dir) {
    std::optional<std::int64_t> key = ParseKey(text);
    // The sign is tested before the cast, because a negative key would turn into a huge unsigned
    // number.
    if (!key || *key < 0 || static_cast<std::uint64_t>(*key) >= dirList.size()) {
      tool::Log("下载的文件夹序号不在当前目录中，跳过：", text);
      continue;
    }
    // `folder` must already end in "/", as the sub-folder's name is appended directly: "/a/" and
    // "b" make "/a/b/".
    std::vector<std::int64_t> below = getDirFiles(browse, folder + dirList[static_cast<size_t>(*key)] + "/");
    keys.insert(keys.end(), below.begin(), below.end());
  }
  std::shared_ptr<const std::vector<FileData>> all = FullFileList(browse);
  // Without a full list the size is 0, so each file key is skipped and logged and none is taken
  // unchecked.
  const size_t files = all ? all->size() : 0;
  for (const std::string& text : choice.File) {
    std::optional<std::int64_t> key = ParseKey(text);
    if (!key || *key < 0 || static_cast<std::uint64_t>(*key) >= files) {
      tool::Log("下载的文件序号不在文件列表中，跳过：", text);
      continue;
    }
    keys.push_back(*key);
  }
  // Asks whether the choice was empty, not the result: a choice whose keys were all skipped yields
  // an empty list and must not turn into a download of the whole folder.
  if (choice.Dir.empty() && choice.File.empty()) keys = getDirFiles(browse, folder);
  return keys;
}

// The comparison is by characters, so `base` should end in "/": "/a/b/c" against "/a/" gives
// "b/c", while against "/a" it gives "/b/c", which SavedPathInside refuses as absolute.
std::string RelativeFolder(const std::string& path, const std::string& base) {
  if (!base.empty() && path.starts_with(base)) return path.substr(base.size());
  return path;
}

std::string SavedName(const FileData& file, bool with_upload_id) {
  return tool::ValidName(with_upload_id ? std::to_string(file.UploadId) + "_" + std::string(file.FileName()) : std::string(file.FileName()));
}

std::string NumberedName(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  const std::string number = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + number;
  // Only the last dot starts the extension: "a.tar.gz" with 2 becomes "a.tar (2).gz".
  return name.substr(0, dot) + number + name.substr(dot);
}

tool::Result<std::string> SavedPathInside(const std::string& target, const std::string& relative,
                                          const std::string& name) {
  auto refuse = [](std::string why) { return tool::Result<std::string>{{}, tool::Status::Error(why)}; };
  if (target.empty() || target.front() != '/') return refuse("the target folder is not an absolute path");
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
    return refuse("absolute folder " + relative);
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return refuse("bad file name " + name);
  }
  // Whole segments are compared, so "a..b" and "..." pass while "a\..\b" is refused, although a
  // backslash is an ordinary character in a Linux file name.
  for (const std::string& text : {relative, name}) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("/\\", start);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(start, end - start) == "..") return refuse("\"..\" in " + text);
      start = end + 1;
    }
  }
  const std::string base = tool::CleanPath(target);
  std::string joined = tool::JoinPath({base, relative, name});
  // A second check, on the path as finally joined, that does not rely on the segment test. The
  // target itself is refused as well, since a file cannot take its folder's place.
  if (joined == base || !tool::IsInside(base, joined)) return refuse(joined + " is outside " + base);
  return {std::move(joined), {}};
}

}  // namespace client
