// The decisions of a fetch that may resume, retry or be cut short, kept apart from the network so that
// each can be checked on its own: what an answer to a ranged request means for the partial file, when a
// body counts as whole, which failures are worth another try and how long to wait before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

// A "Content-Range: bytes FIRST-LAST/TOTAL" header; TOTAL is -1 when the server wrote "*".
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};
// Reads the header's value; nothing when it is not of that form.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// What to do with the partial file (`have` bytes, fetched from an answer that announced
// `expected_total` bytes, -1 when unknown) once the head of the answer to a request arrived.
enum class BodyUse {
  kAppend,   // a 206 that continues the partial file exactly: write after its end
  kReplace,  // a whole body (200): empty the partial file and write from the start
  kRestart,  // an answer that does not fit the partial file: ask again for the whole body
  kFail,     // no body to keep: the request failed
};
BodyUse JudgeAnswer(long status, std::int64_t have, std::int64_t expected_total,
                    const std::optional<ContentRange>& range);

// Whether `etag` (an ETag as sent) is a strong validator: a quoted entity tag not marked weak ("W/"). Only a
// strong ETag says that two answers carry the very same bytes. A Last-Modified date does not (it moves
// in whole seconds, and a file written twice within one keeps it), nor does a weak ETag; a partial
// file without a strong ETag is never continued.
bool IsStrongValidator(std::string_view etag);

// JudgeAnswer for a partial file whose bytes came with the ETag `kept`: a 206 continues it only when
// `kept` is strong and the 206 carries the same ETag (`answered`), byte for byte. A 206 without it is a
// server (or a proxy) that ignored If-Range and may send the rest of another version: kRestart.
BodyUse JudgeAnswer(long status, std::int64_t have, std::int64_t expected_total,
                    const std::optional<ContentRange>& range, std::string_view kept,
                    std::string_view answered);

// How a body ended, as the transfer saw it.
struct BodyEnd {
  long status = 0;                    // 200 or 206
  std::int64_t file_size = 0;         // bytes in the file now, the partial's included
  std::int64_t content_length = -1;   // the answer's Content-Length; -1 when it had none
  bool chunked = false;               // the body was framed (chunks, or HTTP/2 and later) and curl saw
                                      // its proper end
  std::optional<ContentRange> range;  // of a 206
};
// Empty when the file holds the whole resource; else why not. A body whose length nothing announced
// (no Content-Length, no chunks, no range) ended only by the connection closing, which a broken
// connection does too, so it is never taken as whole; neither is an empty one.
std::string JudgeEnd(const BodyEnd& end);

// Whether a failed attempt may be tried again: no answer at all (no connection, reset, time-out, a
// stall: `http_status` 0), 429 or any 5xx. Other answers are final.
bool IsTransient(long http_status, bool got_answer);

// How long to wait before try `retry` (1 for the first retry): `base` * 2^(retry-1) scaled by
// `jitter` (0..1 gives 0.75..1.25 of it), or what a Retry-After value asks (seconds or an HTTP date,
// read against `now`) when it is given and readable; never more than 5 minutes.
std::chrono::milliseconds RetryWait(int retry, std::string_view retry_after,
                                    std::chrono::system_clock::time_point now, double jitter,
                                    std::chrono::milliseconds base = std::chrono::seconds(1));

// The wait a Retry-After value asks for: whole seconds, or an HTTP date (IMF-fixdate, RFC 850 or
// asctime form) read against `now`, a date in the past giving 0; nothing when unreadable.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The longest wait any retry makes.
inline constexpr std::chrono::minutes kLongestRetryWait{5};

}  // namespace tool
