#include "tool/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "tool/curl_easy.h"
#include "tool/path.h"
#include "tool/process.h"

namespace tool {
namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr long kDownloadConnectLimitMs = 15000;
constexpr long kDefaultStallSeconds = 60;
// Besides the stall: a download slower than this on average over a window of this many seconds ends.
constexpr long kDefaultMinBytesPerSecond = 1024;
constexpr long kDefaultSpeedWindowSeconds = 120;
constexpr std::string_view kRandAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// "<op> <path>: <system text>", the form in which the system's failures are passed on.
Status SystemError(std::string_view op, const std::string& path, int error) {
  return Status::Error(std::string(op) + ' ' + path + ": " + std::strerror(error));
}

constexpr char kSourceFailed[] = "Couldn't open source file: ";
constexpr char kDestFailed[] = "Couldn't open dest file: ";
constexpr char kCopyFailed[] = "Writing to output file failed: ";

// One of CopyFile's failures: its lead text followed by the system's.
Status CopyError(const char* lead, std::string_view op, const std::string& path, int error) {
  return Status::Error(lead + SystemError(op, path, error).text());
}

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { (void)Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    (void)Close();
    fd_ = fd;
  }
  // Closes the descriptor; returns close()'s result (0 when there was none).
  int Close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Writes all of `data` to `fd`; false with errno set on failure.
bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates `dir` and its missing parents with mode 0777 (before umask).
Status MakeDirs(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? Status() : SystemError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = MakeDirs(parent.substr(0, slash));
    if (!made.ok()) return made;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int error = errno;
  // Another task may have made it in the meantime.
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return SystemError("mkdir", dir, error);
}

// A positive whole number from the environment variable `name`, or `fallback` when it is unset or
// not such a number.
long PositiveFromEnv(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value > 0) ? value : fallback;
}

// How long a download may go without receiving a byte before it fails. VOSTREL_DOWNLOAD_STALL_SECONDS
// (a positive number of seconds) shortens it for tests.
long StallSeconds() {
  return PositiveFromEnv("VOSTREL_DOWNLOAD_STALL_SECONDS", kDefaultStallSeconds);
}

// Ends a download whose average speed over a whole window falls below a minimum, so that a trickle
// that always beats the stall limit cannot keep it alive for ever. The windows follow each other from
// the start of the transfer. VOSTREL_DOWNLOAD_MIN_SPEED (bytes per second) and
// VOSTREL_DOWNLOAD_SPEED_WINDOW (seconds) change the two for tests.
class SpeedWatch {
 public:
  SpeedWatch()
      : min_bytes_per_second_(PositiveFromEnv("VOSTREL_DOWNLOAD_MIN_SPEED", kDefaultMinBytesPerSecond)),
        window_(std::chrono::seconds(
            PositiveFromEnv("VOSTREL_DOWNLOAD_SPEED_WINDOW", kDefaultSpeedWindowSeconds))),
        window_start_(std::chrono::steady_clock::now()) {}

  void Install(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SpeedWatch::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }

  // One line that says why the transfer ended, when it was too slow; else empty.
  const std::string& refusal() const { return refusal_; }

 private:
  static int OnProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return static_cast<SpeedWatch*>(self)->Check(received) ? 0 : 1;  // not 0: the transfer ends
  }

  bool Check(curl_off_t received) {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ < window_) return true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
    if (received - window_bytes_ < static_cast<curl_off_t>(min_bytes_per_second_) * seconds) {
      refusal_ = "download too slow: less than " + std::to_string(min_bytes_per_second_) +
                 " bytes a second over the last " + std::to_string(seconds) + " s";
      return false;
    }
    window_start_ = now;
    window_bytes_ = received;
    return true;
  }

  long min_bytes_per_second_;
  std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point window_start_;
  curl_off_t window_bytes_ = 0;
  std::string refusal_;
};

// The file side of a download: opened on the first body byte of a successful answer, so that neither a
// failed request nor an error page leaves a file behind.
class DownloadSink {
 public:
  DownloadSink(std::string path, const curl_internal::ResponseHead& head, const DownOptions& options)
      : path_(std::move(path)), head_(head), options_(options) {}

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* sink = static_cast<DownloadSink*>(self);
    return sink->Write(data, size * count) ? size * count : 0;
  }

  // Opens the file if the answer succeeded; used for the first byte and for an answer with no body.
  bool Open() {
    if (file_.get() >= 0) return true;
    if (!StatusGood() || !error_.ok()) return false;
    // An exclusive file is made anew for this user alone; an entry of that name already there, a
    // link included, is not written through.
    const int flags = options_.exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                         : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    file_.Reset(::open(path_.c_str(), flags, options_.exclusive ? 0600 : 0666));
    if (file_.get() < 0) error_ = SystemError("open", path_, errno);
    return file_.get() >= 0;
  }

  bool StatusGood() const { return head_.status() >= 200 && head_.status() < 300; }
  // A failure of the file side, if there was one.
  const Status& error() const { return error_; }
  // Closes the file; a failed close is reported (the data may not have reached the disk).
  Status Finish() {
    if (file_.Close() != 0 && error_.ok()) error_ = SystemError("close", path_, errno);
    return error_;
  }

 private:
  bool Write(const char* data, size_t size) {
    if (!Open()) return false;
    if (options_.max_bytes > 0 && size > options_.max_bytes - written_) {
      error_ =
          Status::Error("download refused: larger than " + std::to_string(options_.max_bytes) + " bytes");
      return false;
    }
    if (!WriteFully(file_.get(), data, size)) {
      error_ = SystemError("write", path_, errno);
      return false;
    }
    written_ += size;
    return true;
  }

  std::string path_;
  const curl_internal::ResponseHead& head_;
  DownOptions options_;
  uint64_t written_ = 0;
  Fd file_;
  Status error_;
};

}  // namespace

std::string GetRootPath() {
  const std::string path = OwnProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsWritableFolder(const std::string& folder) {
  return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string GetLogFilename() {
  // Beside the programs when their folder is the user's; else (an installed copy) in the user's state
  // folder: $XDG_STATE_HOME when set and absolute, else $HOME/.local/state.
  const std::string root = GetRootPath();
  std::string folder = JoinPath({root, "logs"});
  if (!IsWritableFolder(root)) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') {
      folder = JoinPath({state, "pelicora", "logs"});
    } else if (home != nullptr && home[0] == '/') {
      folder = JoinPath({home, ".local", "state", "pelicora", "logs"});
    }
  }
  (void)MakeDirs(folder);  // failures show when the caller opens the file
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::snprintf(name, sizeof name, "%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const std::string path = JoinPath({folder, name});
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // O_EXCL: an entry made meanwhile by another process is left alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  return path;
}

Status CheckDir(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
  } else if (errno != ENOENT) {
    return SystemError("stat", dir, errno);
  }
  return MakeDirs(dir);
}

Status CopyFile(const std::string& sourcePath, const std::string& destPath) {
  Fd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat source_info {};
  if (source.get() < 0) return CopyError(kSourceFailed, "open", sourcePath, errno);
  if (::fstat(source.get(), &source_info) != 0) {
    return CopyError(kSourceFailed, "stat", sourcePath, errno);
  }
  if (S_ISDIR(source_info.st_mode)) {
    return CopyError(kSourceFailed, "open", sourcePath, EISDIR);
  }
  // Opened without O_TRUNC first: emptying the destination when it is the source itself would lose it.
  Fd dest(::open(destPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (dest.get() < 0) return CopyError(kDestFailed, "open", destPath, errno);
  struct stat dest_info {};
  if (::fstat(dest.get(), &dest_info) != 0) {
    return CopyError(kDestFailed, "stat", destPath, errno);
  }
  if (dest_info.st_dev == source_info.st_dev && dest_info.st_ino == source_info.st_ino) {
    return {};  // the destination already holds exactly the source's bytes
  }
  // Only a regular file can be emptied; like O_TRUNC, anything else (a device) is written as it is.
  if (S_ISREG(dest_info.st_mode) && ::ftruncate(dest.get(), 0) != 0) {
    return CopyError(kDestFailed, "truncate", destPath, errno);
  }
  std::vector<char> buffer(kCopyBufferSize);
  Status result;
  while (true) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = CopyError(kCopyFailed, "read", sourcePath, errno);
      break;
    }
    if (n == 0) break;
    if (!WriteFully(dest.get(), buffer.data(), static_cast<size_t>(n))) {
      result = CopyError(kCopyFailed, "write", destPath, errno);
      break;
    }
  }
  return result;  // the destination closes unreported, as the file's bytes are all written
}

Status DownFile(const std::string& url, const std::string& savePath, const std::string& saveName,
                const DownOptions& options) {
  char error_buffer[CURL_ERROR_SIZE];
  Result<curl_internal::EasyPtr> easy = curl_internal::NewEasy(url, error_buffer);
  if (!easy.ok()) return easy.status;
  CURL* e = easy.value.get();
  // A plain GET without headers of the caller's may be sent on to a CDN's host.
  curl_internal::ResponseHead head(url, curl_internal::RedirectScope::kAnyOrigin);
  head.Install(e);
  SpeedWatch speed;
  speed.Install(e);
  DownloadSink sink(JoinPath({savePath, saveName}), head, options);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kDownloadConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, StallSeconds());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DownloadSink::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(e);
  if (!sink.error().ok()) return sink.Finish();
  if (!head.refusal().empty()) return Status::Error(head.refusal());
  if (!speed.refusal().empty()) {
    (void)sink.Finish();
    return Status::Error(speed.refusal());
  }
  if (head.final_arrived() && !sink.StatusGood()) {
    return Status::Error("download failed: HTTP status " + std::to_string(head.status()));
  }
  if (code != CURLE_OK) {
    (void)sink.Finish();
    return Status::Error(curl_internal::ErrorText(code, error_buffer));
  }
  (void)sink.Open();  // an empty body still makes an (empty) file
  return sink.Finish();
}

bool InArray(const std::string& target, std::vector<std::string>& str_array) {
  std::sort(str_array.begin(), str_array.end());
  const auto it = std::lower_bound(str_array.begin(), str_array.end(), target);
  return it != str_array.end() && *it == target;
}

std::string RandChar(int size) {
  if (size <= 0) return {};
  // Seeded from the clock in nanoseconds; a process-wide counter and the system's entropy keep quick
  // successive calls from repeating each other.
  static std::atomic<uint64_t> calls{0};
  const auto nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  std::random_device entropy;
  std::seed_seq seed{static_cast<uint32_t>(nanos), static_cast<uint32_t>(nanos >> 32),
                     static_cast<uint32_t>(calls.fetch_add(1)), entropy()};
  std::mt19937_64 generator(seed);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) out += kRandAlphabet[generator() % kRandAlphabet.size()];
  return out;
}

}  // namespace tool
