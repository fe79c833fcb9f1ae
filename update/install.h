// The "doupdate" command: installing the package that a check run left for this working folder.
#pragma once

#include <string>
#include <vector>

namespace update {

// Waits (at most eleven one-second checks) for the process args[2] to end, unpacks this working
// folder's package into its emptied unpack folder, copies the unpacked files into the working folder
// (the updater's own file as its name followed by ".tmp") and starts args[3], when given, by its bare
// name. A package that fails to unpack installs nothing, but the program is still started again. The
// copy is all or nothing: it needs room for the new files plus a reserve (16 MB;
// VOSTREL_INSTALL_FREE_RESERVE for tests), writes each beside its target first and renames them all at
// the end; any failure leaves every file old, answers "ERROR: " with the reason and makes the exit code
// 1, and the old program is started again. A
// package folder or file that another user could have planted (see CheckPackageFolder and
// CheckPackageFile) is refused with an "ERROR:" line before anything is unpacked.
// Writes the answer lines and returns the exit code.
int DoUpdate(const std::vector<std::string>& args);

}  // namespace update
