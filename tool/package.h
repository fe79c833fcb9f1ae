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
// and their CRC-32 and length are checked at the end of their data. A file entry's folder must exist
// already or come from an earlier folder entry. Files get mode 0666 plus the executable bits that the
// entry stores as Unix mode, less the umask; nothing else of the stored mode and no times are applied.
// Entry names may separate their parts with "/" or "\".
//
// Every entry name is checked before anything is written: a name that is absolute or climbs out of
// `unpackPath` through ".." fails the whole extraction with a text that names the entry, and nothing of
// the archive is written. Otherwise the first failure (archive, folder, file, data) stops the extraction
// and is returned; what was extracted before stays. The archive is not changed.
Status UnpackZip(const std::string& filename, const std::string& unpackPath);

// Copies every file below `fromDir` to the same relative place below `distDir`, making folders as
// needed, and leaves `fromDir` unchanged. Each destination file is written under a temporary name in
// its folder and then renamed over the old one, so an interrupted copy never leaves a truncated file;
// it keeps the source's executable bits. At `level` 0 (the call from outside) a file whose name equals
// the running program's own file name is written under that name followed by ".tmp". A destination
// folder that cannot be made is skipped with everything below it, and a file that cannot be copied is
// skipped; both are logged, not reported. Fails only when a folder of the source cannot be listed, at
// any depth, which ends the walk.
Status MoveFile(const std::string& fromDir, const std::string& distDir, int level);

}  // namespace tool
