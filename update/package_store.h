// Where the update package of one installation folder lives, and how it enters that place.
#pragma once

#include <string>

#include "tool/status.h"
#include "update/server.h"

namespace update {

// The package folder: "pelicoraupdatetmp" in the user's cache folder. Fails when neither
// $XDG_CACHE_HOME nor $HOME tells where that is.
tool::Result<std::string> PackageFolder();

// The package name of the working folder: the lowercase hexadecimal MD5 of its full path (of the empty
// text when it cannot be read), so each installation folder has a package of its own.
std::string PackageName();

// Checks the file at `path` against `hash`: its MD5 and SHA-1 must both equal the named ones, compared
// without regard to letter case. An empty named digest or an unreadable file fails. The failure's text
// says what did not match.
tool::Status VerifyPackage(const std::string& path, const FileHash& hash);

// Makes sure `folder`/`name` holds a package that matches `hash`. A package already there that matches
// is kept and nothing is downloaded; one that does not is deleted. Otherwise `url` is downloaded under
// a temporary name in `folder`, checked, and renamed to `name` only when it matches, so nobody ever
// finds an unchecked package under `name`; a download that fails or does not match is deleted.
tool::Status ObtainPackage(const std::string& folder, const std::string& name, const std::string& url,
                           const FileHash& hash);

}  // namespace update
