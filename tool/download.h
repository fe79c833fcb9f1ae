// Downloads of both programs: a GET streamed into a new file (DownFile), and one fetch into a partial
// file that may resume it (FetchInto). Every routine here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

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
  // Called with each piece of the body right after it was written to the file, in order, on the
  // calling thread (a package's digests are computed as it arrives).
  std::function<void(std::string_view)> on_bytes{};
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
// A failure of the network or of the server carries its kind (Status::net_failure, tool/net_failure.h);
// one of the file's side (open, write, the size cap) carries none.
// Connections, DNS answers and TLS sessions are shared and reused between calls from any thread.
Status DownFile(const std::string& url, const std::string& savePath, const std::string& saveName,
                const DownOptions& options = {});

// A file being fetched, open for writing, and what is known of the bytes it holds.
struct PartialFile {
  int fd = -1;               // open read-write; FetchInto writes by offset and never closes it
  std::int64_t have = 0;     // bytes of the resource it holds (its length)
  std::string validator;     // the ETag of the answer those bytes came from ("" when it had none)
  std::int64_t total = -1;   // the resource's length as that answer announced it; -1 when unknown
  // The resource's length as the caller knows it (the file list's size); -1 when unknown. An answer
  // that announces another length, or a body that ends at another, fails the attempt as transient.
  std::int64_t expected = -1;
  // Called when a whole body (200) begins to replace the file's bytes, with the answer's validator and
  // announced length, so that the caller can note them before any byte arrives.
  std::function<void(const std::string& validator, std::int64_t total)> on_replace;
  // When set, called with the announced length of the resource (-1 when unknown) before the first
  // byte of a body is written; an error refuses the body (the attempt fails with it, not transient,
  // no_room set): room for a length nobody knew before is claimed here.
  std::function<Status(std::int64_t total)> admit;
  // When set, called on the transfer's thread after each piece of the body is written, with the bytes
  // the file holds now (they fall back to 0 when a whole body replaces the file's bytes). Keep it
  // cheap: it runs for every piece libcurl hands over.
  std::function<void(std::int64_t have)> on_progress;
};

// What one attempt of FetchInto did.
struct FetchAttempt {
  Status status;             // ok: the file holds the whole resource, its length checked
  long http_status = 0;      // status of the final answer; 0 when none came
  bool transient = false;    // failed in a way that another try may mend (see IsTransient)
  bool restart = false;      // the answer did not continue the partial file: ask again for all of it
  std::string retry_after;   // the final answer's Retry-After, as sent
  std::string content_type;  // the final answer's Content-Type, as sent
  std::string validator;     // of the answer the file's bytes now come from
  std::int64_t total = -1;   // the resource's length as that answer announced it
  std::int64_t have = 0;     // bytes in the file after the attempt
  bool resumed = false;      // the answer continued the partial file (206)
  bool no_room = false;      // a write failed for lack of room on the disk (ENOSPC, EDQUOT), or admit refused
  bool wrong_length = false;  // the answer announced, or the body reached, another length than expected:
                              // the file's bytes are not to be continued
};

// GETs `url` as DownFile does (redirects, TLS, stall and speed limits) into `partial`. When the file
// holds bytes and a strong validator (IsStrongValidator), asks for the rest ("Range: bytes=N-" with
// "If-Range: <validator>") and appends only a 206 that carries that same validator and continues the
// file exactly (tool/transfer_rules.h JudgeAnswer); bytes without a strong validator are never
// continued: the whole resource is asked for. A whole body (200) empties the file first. The attempt
// succeeds only when the file's length is known to be right (JudgeEnd) and is `expected` when that is
// known. A body that is empty, cut short or of another length than `expected` is transient. Bytes that
// arrived stay in the file whatever the outcome. `stop` ends the transfer early.
FetchAttempt FetchInto(const std::string& url, const PartialFile& partial, std::stop_token stop = {});

}  // namespace tool
