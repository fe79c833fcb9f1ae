// The programs' own folder, the daily log file, folders, file copies, downloads, a membership test
// on a list of names and random texts. No routine keeps state between calls; all are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tool/status.h"

namespace tool {

// Folder of the running executable (from /proc/self/exe), ending with "/"; empty when unknown.
std::string GetRootPath();

// Full path of today's log file, "<root>/logs/YYYYMMDD.log"; creates the folder and an empty file when
// missing. Never fails: on trouble it returns the path all the same.
std::string GetLogFilename();

// Makes sure `dir` is a folder, creating missing parents (mode 0777 before umask).
Status CheckDir(const std::string& dir);

// Copies the bytes of `sourcePath` into `destPath` (created or emptied). Failure texts begin with
// "Couldn't open source file: ", "Couldn't open dest file: " or "Writing to output file failed: ".
Status CopyFile(const std::string& sourcePath, const std::string& destPath);

// GETs `url` into savePath/saveName, streaming through a fixed buffer. Fails and creates no file when
// the request fails or the status is not 2xx; fails when no byte arrives for 60 s. Connections to a
// host are reused between calls from any thread.
Status DownFile(const std::string& url, const std::string& savePath, const std::string& saveName);

// Sorts `str_array` in ascending byte order in place, then tells by bisection whether `target` is in it.
bool InArray(const std::string& target, std::vector<std::string>& str_array);

// `size` characters drawn from a-z, A-Z, 0-9; empty for size <= 0.
std::string RandChar(int size);

}  // namespace tool
