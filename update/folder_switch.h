// Replacing the installation folder by its new version in one step, and removing what an interrupted
// replacement left beside it.
#pragma once

#include <string>

#include "tool/status.h"

namespace update {

// Installs the unpacked package `from` over the folder `target` (an absolute path, not "/") all or
// nothing. The whole new folder is first built beside `target` as the stage folder
// "<parent>/.vostrel-update-<pid>": the package's files are moved there from `from` by name, or copied
// where `from` lies on another file system (at the top level the running program's own file under its
// name followed by ".tmp"), so `from` is used up; every other entry of `target` is carried over as a
// hard link (a copy where the file system allows no link), folders keep their modes, and the file
// system is flushed to the disk (syncfs) once everything is in place. Only then are the stage folder and `target`
// swapped in one rename (RENAME_EXCHANGE), so that a program started from `target` finds either the old
// folder or the new one, never a mix; the process's working folder is moved to the new folder and the
// old one, now under the stage name, is removed.
//
// Before anything is written: the free space of the file system of `target` must hold the new files,
// the stage's folders and a reserve (16 MB; VOSTREL_INSTALL_FREE_RESERVE for tests); a package file in
// the place of a folder of `target`, or a package folder in the place of one of its files, refuses the
// installation, and so does a mount point at or below `target` (the old folder is removed after the swap,
// and nothing of another file system may go with it). Any failure before the swap (including the swap
// itself) removes the stage folder and leaves `target` as it was; the text names the installed path
// concerned. A failure to remove the old folder afterwards is only logged (the next run removes it).
tool::Status SwitchFolder(const std::string& from, const std::string& target);

// Removes the stage folders beside the folder `target` (absolute) that no running process owns: those
// of this user whose process id has ended, left by a run that was killed. Logs what it removes and what
// it cannot remove.
void RemoveStaleStages(const std::string& target);

}  // namespace update
