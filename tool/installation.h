// What kind of installation the running program belongs to: a copy of the user's own (a build, an
// unpacked folder), which logs beside its programs and updates itself, or a copy the package manager
// owns, which never writes into its program folder.
#pragma once

#include <string>

namespace tool {

// Name of the marker file the Debian package installs beside the programs.
inline constexpr const char* kPackageMarkerFile = "package-managed";

// True when the program folder `root` (ending with "/" or not) belongs to the system rather than to
// this user: it holds the package's marker file, or this user cannot write it. Root can write every
// folder, so for a packaged copy only the marker tells. Thread-safe.
bool IsManagedInstallation(const std::string& root);

// IsManagedInstallation of the running program's own folder.
bool IsManagedInstallation();

}  // namespace tool
