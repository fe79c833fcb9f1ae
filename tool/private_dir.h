// A folder for this user alone: the one rule for every folder whose contents another local user must
// neither plant nor replace (the cache folder, the one-client lock's folder, the update package folder).
#pragma once

#include <string>
#include <string_view>

#include "tool/status.h"

namespace tool {

// Makes `path` a folder of this user's alone, or checks the one already there. A missing folder is
// made with mode 0700 (its parent must exist). An existing entry is refused when it is a symbolic link
// (even one to a good folder), not a folder, another user's, or may be written by group or others;
// a folder of ours that others may only read or enter is made 0700 on the opened folder itself, and a
// change that fails refuses it. Refusals read "<what> <path> refused: <why>" ("it is a symbolic link",
// "it is not a folder", "it belongs to another user (uid N)", "others may write into it (mode 0777)");
// other failures carry the system's text. Thread-safe.
Status MakePrivateDir(const std::string& path, std::string_view what = "folder");

}  // namespace tool
