// Lookups on the folder view's state that the cache, the preview and the batch download build on: the
// full list and its records by key, the folder on screen, the files below a folder. Any thread; none
// touches the network or the page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/app_state.h"
#include "client/cloud/cloud_records.h"

namespace client {

// Script function getDirPath: the path of the sub-folder with folder key `key` in the view on screen
// (its folder's path, the name, "/"); "" when `key` is not a position in dirList. Main thread or any.
std::string getDirPath(const BrowseState& state, std::int64_t key) EXCLUDES(state.mu);

// The keys, in ascending order, of every file whose Path begins with `dir` (the files in that folder
// and in all folders below it); every key for "". Any thread; walks the list without a lock.
std::vector<std::int64_t> getDirFiles(const BrowseState& state, const std::string& dir) EXCLUDES(state.mu);


// A copy of the file with key `key`, its K set; nothing when no such file is held. Any thread.
std::optional<FileData> FileRecord(const BrowseState& state, std::int64_t key) EXCLUDES(state.mu);

// What the view on screen shows: its folder (listPath when it was rendered), its sub-folders by
// folder key, and the keys of its files. Any thread.
struct ShownFolder {
  std::string path;
  std::vector<std::string> dirList;
  std::vector<std::int64_t> file_keys;
};
ShownFolder CurrentFolder(const BrowseState& state) EXCLUDES(state.mu);

}  // namespace client
