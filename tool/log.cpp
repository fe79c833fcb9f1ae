#include "tool/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tool/mutex.h"
#include "tool/utf8.h"

namespace tool {
namespace {

// The log's file descriptor, -1 while lines go to standard error. Writers hold the lock shared so that
// InitLog cannot close a descriptor under them; the append itself needs no lock (O_APPEND).
SharedMutex log_mutex;
int log_fd GUARDED_BY(log_mutex) = -1;

// "2021/06/09 09:26:53" and, when `micros`, ".004127" behind it, in local time.
std::string Timestamp(bool micros) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, static_cast<size_t>(n));
  if (micros) {
    std::snprintf(text, sizeof text, ".%06ld", static_cast<long>(now.tv_nsec / 1000));
    out += text;
  }
  return out;
}

// Writes the line with as few write() calls as the system allows: one, for any log line of sane size.
void WriteAll(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report a failing log
    done += static_cast<size_t>(n);
  }
}

// The lines LogSoon holds back, written ahead of the next line so that the file keeps their order.
Mutex soon_mutex;
std::string soon_lines GUARDED_BY(soon_mutex);
std::chrono::steady_clock::time_point soon_since GUARDED_BY(soon_mutex);
std::atomic<bool> soon_waiting{false};
constexpr auto kSoonAge = std::chrono::milliseconds(50);
constexpr size_t kSoonBytes = 64 * 1024;

// The line as written: with the microseconds and the source's place in the file (`to_file`), without
// them on standard error.
std::string Line(std::string_view message, const std::source_location& where, bool to_file) {
  std::string line;
  if (to_file) {
    line = Timestamp(true) + ' ' + where.file_name() + ':' + std::to_string(where.line()) + ": ";
  } else {
    line = Timestamp(false) + ' ';
  }
  line += EscapeControls(message);
  line += '\n';
  return line;
}

void WriteLine(std::string_view message, const std::source_location& where) {
  ReaderLock lock(&log_mutex);
  std::string line = Line(message, where, log_fd >= 0);
  const int fd = log_fd >= 0 ? log_fd : STDERR_FILENO;
  if (!soon_waiting.load(std::memory_order_acquire)) {
    WriteAll(fd, line);
    return;
  }
  MutexLock soon(&soon_mutex);
  soon_lines += line;
  WriteAll(fd, soon_lines);
  soon_lines.clear();
  soon_waiting.store(false, std::memory_order_release);
}

// Characters above U+007F that are written as escapes: the C1 controls, the line and paragraph
// separators (a viewer may start a new line at them) and the bidirectional controls, which make a
// viewer show text in another order than it was written ("invoice\u202egpj.exe" would read as
// "invoiceexe.jpg").
bool MustEscape(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 || code == 0x061c ||
         code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  auto escape = [&](std::string& out, char32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0x0f];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7f) {
        escape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {  // a byte that starts no valid sequence
      out += kReplacement;
      ++i;
      continue;
    }
    char32_t code = byte & (0xff >> (length + 1));
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (MustEscape(code)) {
      escape(out, code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool InitLog(const std::string& path) {
  FlushLog();  // the lines held back belong to the file they were written for
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  WriterLock lock(&log_mutex);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  return true;
}

void LogSoon(std::string_view text, std::string_view more, std::source_location where) {
  std::string joined(text);
  joined.append(more);
  ReaderLock lock(&log_mutex);
  std::string line = Line(joined, where, log_fd >= 0);
  const auto now = std::chrono::steady_clock::now();
  MutexLock soon(&soon_mutex);
  if (soon_lines.empty()) soon_since = now;
  soon_lines += line;
  if (now - soon_since < kSoonAge && soon_lines.size() < kSoonBytes) {
    soon_waiting.store(true, std::memory_order_release);
    return;
  }
  WriteAll(log_fd >= 0 ? log_fd : STDERR_FILENO, soon_lines);
  soon_lines.clear();
  soon_waiting.store(false, std::memory_order_release);
}

void FlushLog() {
  if (!soon_waiting.load(std::memory_order_acquire)) return;
  ReaderLock lock(&log_mutex);
  MutexLock soon(&soon_mutex);
  WriteAll(log_fd >= 0 ? log_fd : STDERR_FILENO, soon_lines);
  soon_lines.clear();
  soon_waiting.store(false, std::memory_order_release);
}

void Log(std::string_view message, std::source_location where) {
  WriteLine(message, where);
}

void Log(std::string_view text, std::string_view more, std::source_location where) {
  std::string joined(text);
  joined.append(more);
  WriteLine(joined, where);
}

}  // namespace tool
