// Installing an update package: extracting the ZIP archive into a folder, and copying a folder tree into
// the installation folder with the running program's own file set aside. Both routines are meant for
// the updater's one task; they take no locks and keep no state.
#pragma once

#include <string>

#include "tool/status.h"

namespace tool {

// Extracts every entry of the ZIP archive `filename` below `unpackPath` (made first, with its parents).
// Entries are taken in the archive's order; folder entries (name ending in "/", or marked as folders by
// their stored attributes) are made with their parents; file entries are created or emptied and filled,
// and their CRC-32 and length are checked at the end of their data. A file entry's missing folders are
// made too, so a package needs no folder entries. Every folder on an entry's way below `unpackPath`
// must be a real folder: a file or a link there fails the entry. Entry names may separate their parts
// with "/" or "\". Other data before the archive (a self-extracting stub) and after its end record (up
// to the 64 KiB that the record's comment may span) is left aside, as other readers of the format do:
// the end record is the last one in that area whose central directory is where it says; an archive
// with 64-bit sizes after other data is not read, and its failure says so. A name holding a NUL byte
// refuses the package before anything is written (readers differ on what it names).
//
// Links: an entry whose stored Unix mode marks a symbolic link becomes a link with the entry's data
// as its target. A target that is empty or absolute, or that climbs with ".." above the top folder or
// after a part that goes down (which may be a link of the package), refuses the package, as does an
// entry that lies below a link of the package; these checks come before anything is written.
//
// Modes: files get mode 0666 less the umask, plus executable bits. An entry stored with a Unix mode
// (by an archiver on Unix or macOS) brings its own executable bits; one stored without (an archive made on
// Windows, which knows no such bits) keeps those of the file it replaces: the file of the same relative name
// below `install_path` when that is given (the installation that the unpacked files go on to), else the file
// it overwrites below `unpackPath`. A new file gets none. Nothing else of a stored mode, and no times, are
// applied.
//
// Every entry is checked before anything is written, and the whole extraction fails with one line
// that says why: a name that is absolute or climbs out of `unpackPath` through ".." (the text names the
// entry); a link as above; more than 10,000 entries; more than 1 GB unpacked in all; a file entry above 1 MB
// that unpacks to more than 100 times its stored size; less free space on the unpack folder's file system
// than the unpacked size plus 64 MB. For tests, VOSTREL_UNPACK_MAX_ENTRIES, VOSTREL_UNPACK_MAX_BYTES
// and VOSTREL_UNPACK_FREE_RESERVE (whole numbers) change the count, the bytes and the free reserve. An
// entry whose data runs past the size it declares fails when it does. Otherwise the first failure
// (archive, folder, file, data) stops the extraction and is returned; what was extracted before stays.
// The archive is not changed.
Status UnpackZip(const std::string& filename, const std::string& unpackPath,
                 const std::string& install_path = "");

// Copies every file below `fromDir` to the same relative place below `distDir`, making folders as
// needed, and leaves `fromDir` unchanged. Each destination file is written under a short temporary
// name of this run in its folder (see ReplaceWithCopy; a name of any allowed length fits) and then
// renamed over the old one, so an interrupted copy never leaves a truncated file; it keeps the source's executable bits. At `level` 0 (the call from outside) a file whose name equals
// the running program's own file name is written under that name followed by ".tmp". A destination
// folder that cannot be made is skipped with everything below it, and a file that cannot be copied is
// skipped; both are logged, not reported. Fails only when a folder of the source cannot be listed, at
// any depth, which ends the walk.
Status MoveFile(const std::string& fromDir, const std::string& distDir, int level);

}  // namespace tool
