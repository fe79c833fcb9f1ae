// The log of both programs. A line reads
//   2021/06/09 09:26:53.004127 /full/path/of/source.cpp:23: message
// and is written whole, with one append write, to the day's file, so several processes can share it.
// Where that file lives is tool/log_file.h's concern: the log itself needs only a path.
#pragma once

#include <sys/types.h>

#include <source_location>
#include <string>
#include <string_view>

namespace tool {

// The log names the customer's files: its files are this user's alone, as the cache is.
inline constexpr mode_t kLogFileMode = 0600;

// Routes log lines to the file `path` (opened for appending, created with mode 0600). When it cannot
// be opened, nothing changes and lines go to standard error as "date time message". Returns whether
// the file was opened. Thread-safe.
bool InitLog(const std::string& path);

// `text` with every character that could end a line, make a viewer start a new one or show the text
// in another order than written, written visibly: line feed, carriage return and tab as "\n", "\r",
// "\t", other control characters, DEL, the C1 controls, the line and paragraph separators (U+0085,
// U+2028, ...) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) as "\uXXXX". Each byte that is not part of valid UTF-8 becomes U+FFFD, so the result is
// always valid UTF-8. Every other character passes unchanged, so ordinary text reads as it was; these
// are JSON's own escapes, so a JSON text stays the same JSON.
std::string EscapeControls(std::string_view text);

// Writes one log line; control characters in the message are escaped (EscapeControls), so a name
// from outside cannot forge a second line. Thread-safe; the line is in the file before the call returns.
void Log(std::string_view message, std::source_location where = std::source_location::current());

// Writes one log line whose message is `text` followed directly by `more`.
void Log(std::string_view text, std::string_view more,
         std::source_location where = std::source_location::current());

// Writes one log line like Log, soon rather than at once, for lines written once per item of a long
// loop: the line (its time taken now) waits, with the others so written, for the next Log of any
// thread, which writes them ahead of its own, in order; for FlushLog; or for the next LogSoon once the
// first waiting line is 50 ms old or 64 KiB wait. One write then carries them all. Thread-safe.
void LogSoon(std::string_view text, std::string_view more,
             std::source_location where = std::source_location::current());

// Writes the lines LogSoon holds back, if any.
void FlushLog();

}  // namespace tool
