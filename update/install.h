// The "doupdate" command: installing the package that a check run left for this working folder, and
// removing what interrupted installations left beside it.
#pragma once

#include <string>
#include <vector>

#include "tool/status.h"

namespace update {

// What installing a package came to: `broken` when the package could not be unpacked (nothing of it
// is installed); any other failure leaves every file of the installation old.
struct InstallOutcome {
  tool::Status status;
  bool broken = false;
};

// Installs the package file `package` over the folder `target` in one step (SwitchFolder), the
// package's files unpacked first (UnpackZip, entries without a Unix mode keeping the executable bits
// of the files they replace). No check of where the package came from: DoUpdate makes those.
InstallOutcome InstallPackage(const std::string& package, const std::string& target);

// Waits (at most eleven one-second checks) for the process args[2] to end, unpacks this working
// folder's package into its emptied unpack folder, installs the unpacked files over the working folder
// in one step (SwitchFolder: the updater's own file arrives as its name followed by ".tmp") and starts
// args[3], when given, by its bare name from the working folder. Every run that gets past the wait starts
// args[3] again, whatever became of the installation: the new client once it is in place, else the old
// one, whole. A package that fails to unpack installs nothing ("ERROR:" and the reason, exit code 0).
// A failed installation leaves every file old and answers "ERROR: " with the reason (exit code 1); so
// does a missing package ("ERROR:tmp file is not exist") and a package folder or file that another user
// could have planted (see CheckPackageFolder and CheckPackageFile), refused before anything is unpacked.
// Writes the answer lines and returns the exit code.
int DoUpdate(const std::vector<std::string>& args);

// Removes what installations into the working folder that were interrupted (a killed updater) left
// beside it (RemoveStaleStages). Every run does this first.
void RemoveStaleInstallations();

}  // namespace update
