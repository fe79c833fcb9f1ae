// The batch's folders opened from the target's descriptor, and the hidden copies of ended clients
// removed from them.
#include "client/batch/save_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tool/log.h"
#include "tool/path.h"

namespace client {

tool::Result<tool::Fd> OpenSaveTarget(const std::string& target) {
  const std::string base = tool::CleanPath(target);
  // Made before it is opened, since the open below does not create a folder.
  if (tool::Status made = tool::CheckDir(base); !made.ok()) return {tool::Fd(), made};
  // O_DIRECTORY makes the open fail if something other than a folder stands there, and O_CLOEXEC
  // keeps the descriptor out of programs this process starts.
  tool::Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {tool::Fd(), tool::Status::FromErrno("open " + base, errno)};
  return {std::move(folder), {}};
}

tool::Result<tool::Fd> OpenSaveFolder(int target_fd, const std::string& target, const std::string& dir) {
  const std::string base = tool::CleanPath(target);
  const std::string clean = tool::CleanPath(dir);
  if (!tool::IsInside(base, clean)) {
    return {tool::Fd(), tool::Status::Error(dir + " leads outside the target folder")};
  }
  // The part below the target, without a leading slash, as the walk starts at target_fd: base "/a"
  // and "/a/b/c" give "b/c". The root already ends in its slash, so only one character is cut
  // there.
  const std::string below = clean == base ? "." : clean.substr(base == "/" ? 1 : base.size() + 1);
  tool::Result<tool::Fd> made = tool::MakeFoldersBeneath(target_fd, below);
  if (!made.ok()) {
    // The status code is carried over with the longer text, so that ReasonOfWrite can still tell a
    // full disk from a folder that may not be written.
    return {tool::Fd(), tool::Status::Error(made.status.code(), dir + " leads outside the target folder or cannot be made (" +
                                                               made.status.text() + ")")};
  }
  return made;
}

tool::Status MakeSaveFolder(const std::string& target, const std::string& dir) {
  tool::Result<tool::Fd> folder = OpenSaveTarget(target);
  if (!folder.ok()) return folder.status;
  // The target's descriptor stays open in `folder` for the whole walk; both descriptors close on
  // return and only the status is left.
  return OpenSaveFolder(folder.value.get(), target, dir).status;
}

void RemoveCopiesOfEndedClients(int folder, const std::string& folder_path) {
  for (const std::string& name : tool::RemoveUnfinishedCopies(folder)) {
    tool::Log("removed the copy a closed client left unfinished: ", tool::JoinPath({folder_path, name}));
  }
}

}  // namespace client
