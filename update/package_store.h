// Where the update package of one installation folder lives, and how it enters that place.
#pragma once

#include <string>

#include "tool/status.h"
#include "update/server.h"

namespace update {

// The package folder: "pelicoraupdatetmp" in the user's cache folder. Fails when neither
// $XDG_CACHE_HOME nor $HOME tells where that is.
tool::Result<std::string> PackageFolder();

// Makes the package folder when it is missing, for this user alone (tool::MakePrivateDir: mode 0700;
// missing parents as usual), or checks the one there as CheckPackageFolder does.
tool::Status PreparePackageFolder(const std::string& folder);

// Refuses a package folder that another user could have planted or may write into: it must be a real
// folder (not a symbolic link), owned by this user, with no write right for group or others
// (tool::MakePrivateDir; a folder of ours that others may read is made 0700). A missing folder fails
// and is not made. The failure is one line: "package folder <path> refused: <why>".
tool::Status CheckPackageFolder(const std::string& folder);

// Refuses a package file that is not a regular file of this user's, a symbolic link included (opened
// with O_NOFOLLOW): "package <path> refused: <why>", or the system's text when it cannot be opened.
tool::Status CheckPackageFile(const std::string& path);

// Deletes the partial downloads "<name>.download-<pid>" in `folder` whose run has ended (no process
// <pid> runs, or <pid> is this process's own, which has made none yet), as a killed run leaves them;
// those of other running processes stay.
void RemoveStalePartials(const std::string& folder);

// The package name of the working folder: the lowercase hexadecimal MD5 of its full path (of the empty
// text when it cannot be read), so each installation folder has a package of its own.
std::string PackageName();

// Checks the file at `path` against `hash`: its MD5 and SHA-1 must both equal the named ones, compared
// without regard to letter case. An empty named digest or an unreadable file fails. The failure's text
// says what did not match.
tool::Status VerifyPackage(const std::string& path, const FileHash& hash);

// The file beside the package `package` that keeps the signature it was checked with:
// "<package>.sig", holding the base64 text of the signature and nothing else.
std::string SignaturePath(const std::string& package);

// With a publisher's key set (tool::settings::UpdatePublicKey), checks that `signature` (base64, as the
// server named it) signs the file at `path` with that key; without a key, succeeds. The failure is one
// line: "package signature check failed: <why>", where a missing signature is "the update server named
// no ed25519 signature".
tool::Status VerifySignature(const std::string& path, const std::string& signature);

// With a publisher's key set, checks the package `package` against the signature kept beside it
// (SignaturePath, a regular file of this user's, read without following a link): a missing, foreign,
// malformed or wrong signature fails with "package <package> refused: <why>". Without a key, succeeds.
tool::Status CheckPackageSignature(const std::string& package);

// The failure of the package's download `fetched` as the updater says it: a failure of the network or
// of the server leads with its kind in a few words ("package download failed, no connection: <detail>",
// tool::NetFailureReason), keeping the kind; any other is `fetched` as it is.
tool::Status DownloadFailure(const tool::Status& fetched);

// Makes sure `folder` (checked by the caller) /`name` holds a package that matches `hash`: both digests
// and, with a publisher's key set, the signature (VerifySignature), which is then kept beside it
// (SignaturePath). A package already there that is a regular file of this user's and matches is kept and
// nothing is downloaded; anything else under that name is deleted, with its signature file. Otherwise
// stale partial downloads are removed, and `url` is downloaded into a new private file under a temporary
// name in `folder` (at most 512 MB, see VOSTREL_PACKAGE_MAX_BYTES), checked, and renamed to `name` only
// when it matches, so nobody ever finds an unchecked package under `name`; a download that fails or does
// not match is deleted; a failed download says why (DownloadFailure).
tool::Status ObtainPackage(const std::string& folder, const std::string& name, const std::string& url,
                           const FileHash& hash);

}  // namespace update
