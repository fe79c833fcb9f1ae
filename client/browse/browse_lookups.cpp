// The lookups on the folder view's state, each under BrowseState::mu for no longer than a copy.
#include "client/browse/browse_lookups.h"

namespace client {

std::string getDirPath(const BrowseState& state, std::int64_t key) {
  tool::MutexLock lock(&state.mu);
  // The bounds check and the join happen under one lock, and dir_list_path is written together
  // with dirList, so a key is resolved against the folder its tiles were rendered for. With "a/"
  // and {"x", "y"}, key 1 gives "a/y/".
  if (key < 0 || static_cast<uint64_t>(key) >= state.dirList.size()) return "";
  return state.dir_list_path + state.dirList[static_cast<size_t>(key)] + "/";
}

std::vector<std::int64_t> getDirFiles(const BrowseState& state, const std::string& dir) {
  std::vector<std::int64_t> keys;
  std::shared_ptr<const std::vector<FileData>> full = FullFileList(state);
  if (!full) return keys;
  for (size_t k = 0; k < full->size(); ++k) {
    // A plain character prefix: "a/" leaves out "ab/", while "a" would take it in.
    if ((*full)[k].Path().starts_with(dir)) keys.push_back(static_cast<std::int64_t>(k));
  }
  return keys;
}

std::optional<FileData> FileRecord(const BrowseState& state, std::int64_t key) {
  std::shared_ptr<const std::vector<FileData>> full = FullFileList(state);
  if (!full || key < 0 || static_cast<uint64_t>(key) >= full->size()) return std::nullopt;
  FileData file = (*full)[static_cast<size_t>(key)];
  // K is set on the copy, because the shared list is const.
  file.K = key;
  return file;
}

ShownFolder CurrentFolder(const BrowseState& state) {
  tool::MutexLock lock(&state.mu);
  return {state.dir_list_path, state.dirList, state.fileList};
}

}  // namespace client
