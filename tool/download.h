// Downloads of both programs: a GET streamed into a file. Every routine here may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "tool/status.h"

namespace tool {

// How DownFile writes its file.
struct DownOptions {
  // Make the file anew, readable and writable by this user alone (mode 0600): an entry already at that
  // name, a symbolic link included, fails the download instead of being emptied or written through.
  bool exclusive = false;
  // The most bytes the file may get; a longer body ends the download with
  // "download refused: larger than N bytes". 0: no cap.
  uint64_t max_bytes = 0;
};

// GETs `url` (http or https, redirects followed, TLS verified as for Post in tool/http.h) into
// savePath/saveName, streaming through a fixed buffer; the file is created, or emptied, only when the first
// byte of a 2xx answer arrives (or the 2xx answer ends with no body), so a failed request or an error page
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

}  // namespace tool
