// The programs' own folder, the daily log file, folders, file copies, downloads, a membership test
// on a list of names and random texts. No routine keeps state between calls; all are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/status.h"

namespace tool {

// Folder of the running executable (from /proc/self/exe), ending with "/"; empty when unknown.
std::string GetRootPath();

// True when this user may make and remove entries in `folder`.
bool IsWritableFolder(const std::string& folder);

// Full path of today's log file, "<root>/logs/YYYYMMDD.log" when the program folder is writable by this
// user (a build, a copy of the user's own), else "$XDG_STATE_HOME/pelicora/logs/YYYYMMDD.log" (with
// $HOME/.local/state when XDG_STATE_HOME is unset or relative): an installed program's folder belongs to
// the system. Creates the folder and an empty file when missing. Never fails: on trouble it returns the
// path all the same.
std::string GetLogFilename();

// Makes sure `dir` is a folder, creating missing parents (mode 0777 before umask). Fails with the
// system's text ("mkdir <path>: Not a directory" when an ordinary file is in the way).
Status CheckDir(const std::string& dir);

// Copies the bytes of `sourcePath` into `destPath` (created or emptied). Failure texts begin with
// "Couldn't open source file: ", "Couldn't open dest file: " or "Writing to output file failed: ",
// followed by "<op> <path>: <system text>". A copy that breaks off leaves the bytes written so far.
// Copying a file onto itself changes nothing and succeeds. The source is never changed.
Status CopyFile(const std::string& sourcePath, const std::string& destPath);

// How DownFile writes its file.
struct DownOptions {
  // Make the file anew, readable and writable by this user alone (mode 0600): an entry already at that
  // name, a symbolic link included, fails the download instead of being emptied or written through.
  bool exclusive = false;
  // The most bytes the file may get; a longer body ends the download with
  // "download refused: larger than N bytes". 0: no cap.
  uint64_t max_bytes = 0;
};

// GETs `url` (http or https, redirects followed, TLS verified as for Post) into savePath/saveName,
// streaming through a fixed buffer; the file is created, or emptied, only when the first byte of a 2xx
// answer arrives (or the 2xx answer ends with no body), so a failed request or an error page
// ("download failed: HTTP status 404") leaves no file. savePath must exist; no folder is made.
// Redirects may lead to other hosts (no headers of the caller's go along), but from an https URL never
// to plain http ("redirect refused: ...").
// Connecting may take 15 s; after that the transfer fails when no byte arrives for 60 s, and when fewer
// than 1024 bytes a second arrive on average over a window of 120 s ("download too slow: ..."). For
// tests, environment variables change these (each a positive whole number): VOSTREL_DOWNLOAD_STALL_SECONDS,
// VOSTREL_DOWNLOAD_MIN_SPEED (bytes a second) and VOSTREL_DOWNLOAD_SPEED_WINDOW (seconds).
// A transfer that breaks off after the file was created leaves the bytes written so far.
// Connections, DNS answers and TLS sessions are shared and reused between calls from any thread.
Status DownFile(const std::string& url, const std::string& savePath, const std::string& saveName,
                const DownOptions& options = {});

// Sorts `str_array` in ascending byte order in place, then tells by bisection whether `target` is in it.
bool InArray(const std::string& target, std::vector<std::string>& str_array);

// `size` characters drawn from a-z, A-Z, 0-9; empty for size <= 0.
std::string RandChar(int size);

}  // namespace tool
