// The rules of what a batch saves and where, without touching the disk: the page's choice and target
// text read, the download list, the saved names and the saved paths kept inside the target folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/app_state.h"
#include "client/cloud/cloud_records.h"
#include "tool/json.h"
#include "tool/status.h"

namespace client {

// The page's choice: folder keys (positions in dirList) and file keys (positions in the full list), each
// a decimal number written as a JSON text.
struct SelFile {
  std::vector<std::string> Dir{};   // "dir"
  std::vector<std::string> File{};  // "file"

  static const tool::JsonFieldList<SelFile>& JsonFields();
};

// The target folder from the page's text: decoded as a URL query component (%XX a byte, + a space; a
// malformed escape gives ""), then without a leading "file://".
std::string DecodeTarget(std::string_view text);

// The download list of a choice, against the folder on screen (`folder`, its sub-folders `dirList`):
// the files below each chosen folder (in full-list order), then the chosen files; the files of the
// folder and below when the choice names nothing. Keys that are not numbers or not positions (in
// dirList, in the full list) are skipped and logged.
std::vector<std::int64_t> DownloadList(const BrowseState& browse, const SelFile& choice, const std::string& folder,
                                       const std::vector<std::string>& dirList);

// The folder of `path` relative to `base`: `path` without `base` at its front when base is not empty
// and path begins with it; else the whole path.
std::string RelativeFolder(const std::string& path, const std::string& base);

// The saved name: FileName, or "<UploadId>_<FileName>" when the list mixes uploads, under the rule of
// tool::ValidName (a NUL or a byte that is not UTF-8 becomes U+FFFD): the name that is written, compared
// for collisions and logged.
std::string SavedName(const FileData& file, bool with_upload_id);

// "<stem> (n)<ext>": the n-th name for `name` within one folder ("x.jpg" -> "x (2).jpg"; ".profile"
// and "README" take the number at their end).
std::string NumberedName(const std::string& name, int n);

// The saved file: target / relative folder / name, when it lies inside the target folder by whole
// components; an error when the folder or name would lead out (a ".." segment split at "/" or "\", an
// absolute folder, a name holding "/" or being empty, "." or ".."), or when the target is not absolute.
tool::Result<std::string> SavedPathInside(const std::string& target, const std::string& relative,
                                          const std::string& name);

}  // namespace client
