// The target folder of a batch and the folders below it, reached by descriptor.
//
// Saved files never leave the target folder: the path is checked by name, component by component, then
// the target is opened once per batch and every folder below it is reached from that descriptor without
// following a link (once per folder and batch, before the original is fetched); the copy is written under
// a temporary name in the folder so opened and renamed within it when complete. Two different files of
// one batch that would land on one path are both kept ("name (2).ext", ...).
#pragma once

#include <string>

#include "tool/files.h"
#include "tool/status.h"

namespace client {

// The target folder of a batch, made when missing and opened as it is named (the user chose it, links
// and all). Everything the batch writes is reached from this descriptor.
tool::Result<tool::Fd> OpenSaveTarget(const std::string& target);

// Opens the folder `dir` (a path inside `target`, whose open folder is `target_fd`), making the missing
// folders on the way, walking from the target by descriptor without following any symbolic link (a link
// below the target is refused, wherever it leads). Error when `dir` lies outside the target by name or
// the walk meets a link or cannot make a folder.
tool::Result<tool::Fd> OpenSaveFolder(int target_fd, const std::string& target, const std::string& dir);

// OpenSaveTarget and OpenSaveFolder in one, for a folder made once.
tool::Status MakeSaveFolder(const std::string& target, const std::string& dir);

// Removes from the open folder `folder` (at `folder_path`) the hidden copies (tool::ReplaceWithCopy's,
// marked as this program's) that a client which no longer runs left behind, killed while it copied;
// each removal is logged. Copies of running processes and every other entry stay, a user's file named
// like a copy included.
void RemoveCopiesOfEndedClients(int folder, const std::string& folder_path);

}  // namespace client
