#include "tool/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "tool/curl_easy.h"
#include "tool/env_number.h"
#include "tool/files.h"
#include "tool/net_failure.h"
#include "tool/path.h"
#include "tool/transfer_rules.h"

namespace tool {
namespace {

constexpr long kDownloadConnectLimitMs = 15000;
// Bytes curl hands over per write of a whole-file download: larger pieces mean fewer writes and fewer
// digest updates for a large package (the size curl's own command line uses).
constexpr long kDownloadBufferBytes = 100 * 1024;
constexpr long kDefaultStallSeconds = 60;
// Besides the stall: a download slower than this on average over a window of this many seconds ends.
constexpr long kDefaultMinBytesPerSecond = 1024;
constexpr long kDefaultSpeedWindowSeconds = 120;

// A positive whole number from the environment variable `name` (NumberFromEnv), or `fallback`.
long PositiveFromEnv(const char* name, long fallback) {
  const std::optional<uint64_t> value = NumberFromEnv(name, 1);
  if (!value) return fallback;
  return static_cast<long>(std::min<uint64_t>(*value, std::numeric_limits<long>::max()));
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
  explicit SpeedWatch(std::stop_token stop = {})
      : stop_(std::move(stop)),
        min_bytes_per_second_(PositiveFromEnv("VOSTREL_DOWNLOAD_MIN_SPEED", kDefaultMinBytesPerSecond)),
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
    if (stop_.stop_requested()) {
      refusal_ = "download stopped";
      return false;
    }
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

  std::stop_token stop_;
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
    if (file_.get() < 0) error_ = Status::FromErrno("open " + path_, errno);
    return file_.get() >= 0;
  }

  bool StatusGood() const { return head_.status() >= 200 && head_.status() < 300; }
  // A failure of the file side, if there was one.
  const Status& error() const { return error_; }
  // Closes the file; a failed close is reported (the data may not have reached the disk).
  Status Finish() {
    if (file_.Close() != 0 && error_.ok()) error_ = Status::FromErrno("close " + path_, errno);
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
      error_ = Status::FromErrno("write " + path_, errno);
      return false;
    }
    written_ += size;
    if (options_.on_bytes) options_.on_bytes(std::string_view(data, size));
    return true;
  }

  std::string path_;
  const curl_internal::ResponseHead& head_;
  DownOptions options_;
  uint64_t written_ = 0;
  Fd file_;
  Status error_;
};

// The value of header `name` in the last answer of the transfer; "" when it has none.
std::string HeaderOf(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
  return header->value != nullptr ? header->value : "";
}

// Whether a partial file holding `partial`'s bytes may be continued: only with a strong validator,
// which the server's 206 must then carry too.
bool Continuable(const PartialFile& partial) {
  return partial.have > 0 && IsStrongValidator(partial.validator);
}

// The file side of FetchInto: decides on the first body byte whether the answer continues the partial
// file, replaces it or must be asked for again, and writes by offset.
class PartialSink {
 public:
  PartialSink(CURL* easy, const curl_internal::ResponseHead& head, const PartialFile& partial)
      : easy_(easy),
        head_(head),
        partial_(partial),
        have_(Continuable(partial) ? partial.have : 0),
        offset_(have_) {}

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<PartialSink*>(self)->Write(data, size * count) ? size * count : 0;
  }

  // Decides what the answer's body means for the file (on the first byte, or at the end of an answer
  // without a body). False when nothing of it may be written.
  bool Begin() {
    if (use_) return *use_ == BodyUse::kAppend || *use_ == BodyUse::kReplace;
    const long status = head_.status();
    range_ = ParseContentRange(HeaderOf(easy_, "Content-Range"));
    use_ = JudgeAnswer(status, have_, partial_.total, range_, partial_.validator, HeaderOf(easy_, "ETag"));
    if (*use_ == BodyUse::kAppend) {
      if (!Admit(range_->total)) return false;
      offset_ = have_;
      validator_ = partial_.validator;
      total_ = range_->total;
      return true;
    }
    if (*use_ != BodyUse::kReplace) return false;
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!Admit(length)) return false;
    if (::ftruncate(partial_.fd, 0) != 0) {
      error_ = Status::FromErrno("truncate", errno);
      return false;
    }
    offset_ = 0;
    validator_ = HeaderOf(easy_, "ETag");
    total_ = length;
    if (partial_.on_replace) partial_.on_replace(validator_, total_);
    return true;
  }

  std::optional<BodyUse> use() const { return use_; }
  const std::optional<ContentRange>& range() const { return range_; }
  const Status& error() const { return error_; }
  bool no_room() const { return no_room_; }
  bool wrong_length() const { return wrong_length_; }
  std::int64_t offset() const { return offset_; }
  const std::string& validator() const { return validator_; }
  std::int64_t total() const { return total_; }

 private:
  // Whether a body of the announced length `total` (-1: unknown) may be written: it must be the
  // length the caller expects, and the caller's admit must take it. Nothing is written otherwise (the
  // body is not used: use_ becomes kFail).
  bool Admit(std::int64_t total) {
    if (partial_.expected > 0 && total >= 0 && total != partial_.expected) {
      error_ = Status::Error("download failed: the answer announces " + std::to_string(total) +
                             " bytes, the file has " + std::to_string(partial_.expected));
      wrong_length_ = true;
    } else if (partial_.admit) {
      if (Status admitted = partial_.admit(total); !admitted.ok()) {
        error_ = std::move(admitted);
        no_room_ = true;
      }
    }
    if (error_.ok()) return true;
    use_ = BodyUse::kFail;
    return false;
  }

  bool Write(const char* data, size_t size) {
    if (!Begin() || !error_.ok()) return false;
    if (partial_.expected > 0 && std::int64_t(size) > partial_.expected - offset_) {
      error_ = Status::Error("download failed: the body is longer than the file's " +
                             std::to_string(partial_.expected) + " bytes");
      wrong_length_ = true;
      return false;
    }
    size_t done = 0;
    while (done < size) {
      const ssize_t put = ::pwrite(partial_.fd, data + done, size - done, offset_);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        const int error = put < 0 ? errno : ENOSPC;
        no_room_ = error == ENOSPC || error == EDQUOT;
        error_ = Status::FromErrno("write", error);
        return false;
      }
      done += size_t(put);
      offset_ += put;
    }
    if (partial_.on_progress) partial_.on_progress(offset_);
    return true;
  }

  CURL* easy_;
  const curl_internal::ResponseHead& head_;
  const PartialFile& partial_;
  const std::int64_t have_;  // the bytes of the partial file this request continues (0: none)
  std::optional<BodyUse> use_;
  std::optional<ContentRange> range_;
  std::int64_t offset_;
  std::string validator_;
  std::int64_t total_ = -1;
  Status error_;
  bool no_room_ = false;
  bool wrong_length_ = false;
};

constexpr long kBodyPiece = 128 * 1024;

}  // namespace

FetchAttempt FetchInto(const std::string& url, const PartialFile& partial, std::stop_token stop) {
  FetchAttempt attempt;
  attempt.have = partial.have;
  attempt.validator = partial.validator;
  attempt.total = partial.total;
  char error_buffer[CURL_ERROR_SIZE];
  Result<curl_internal::EasyPtr> easy = curl_internal::NewEasy(url, error_buffer);
  if (!easy.ok()) {
    attempt.status = easy.status;
    return attempt;
  }
  CURL* e = easy.value.get();
  // Bodies are read (and written into the file) in pieces of up to this many bytes: fewer reads and
  // writes per file than libcurl's 16 KiB.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBodyPiece);
  curl_internal::ResponseHead head(url, curl_internal::RedirectScope::kAnyOrigin);
  SpeedWatch speed(stop);
  speed.Install(e);
  PartialSink sink(e, head, partial);
  head.Install(e, &PartialSink::OnBody, &sink);
  curl_internal::SlistPtr headers;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const std::string from = std::to_string(partial.have) + "-";
  if (Continuable(partial)) {
    // The server sends the rest only while the resource is the one those bytes came from; else the
    // whole of it.
    curl_easy_setopt(e, CURLOPT_RANGE, from.c_str());
    headers.reset(curl_slist_append(nullptr, ("If-Range: " + partial.validator).c_str()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kDownloadConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, StallSeconds());

  const CURLcode code = head.Perform();
  attempt.http_status = head.final_arrived() ? head.status() : 0;
  attempt.retry_after = HeaderOf(e, "Retry-After");
  attempt.content_type = HeaderOf(e, "Content-Type");
  if (head.final_arrived() && code == CURLE_OK) (void)sink.Begin();  // an answer without a body
  if (sink.use() == BodyUse::kAppend || sink.use() == BodyUse::kReplace) {
    attempt.have = sink.offset();
    attempt.validator = sink.validator();
    attempt.total = sink.total();
    attempt.resumed = sink.use() == BodyUse::kAppend;
  }
  auto fail = [&](std::string why, bool transient, NetFailure kind = NetFailure::kNone) {
    attempt.status = Status::NetError(kind, std::move(why));
    attempt.transient = transient;
    return attempt;
  };
  if (!sink.error().ok()) {
    attempt.no_room = sink.no_room();
    attempt.wrong_length = sink.wrong_length();
    return fail(sink.error().text(), sink.wrong_length());
  }
  if (!head.refusal().empty()) return fail(head.refusal(), false);
  if (sink.use() == BodyUse::kRestart) {
    attempt.restart = true;
    return fail("download failed: the answer (HTTP status " + std::to_string(head.status()) +
                    ") does not continue the partial file",
                true);
  }
  if (stop.stop_requested()) return fail("download stopped", false);
  if (!speed.refusal().empty()) return fail(speed.refusal(), true, NetFailure::kTimeout);
  if (std::string proxy = curl_internal::ProxyRefusal(e, head.final_arrived() ? head.status() : 0);
      !proxy.empty()) {
    const NetFailure kind = NetFailureOfProxyRefusal(proxy);
    return fail(std::move(proxy), false, kind);
  }
  if (head.final_arrived() && (head.status() < 200 || head.status() >= 300)) {
    return fail("download failed: HTTP status " + std::to_string(head.status()),
                IsTransient(head.status(), true), NetFailureOfHttpStatus(head.status()));
  }
  if (code != CURLE_OK) {
    return fail(curl_internal::ErrorText(code, error_buffer), true, NetFailureOfCurl(code));
  }
  BodyEnd end;
  end.status = head.status();
  end.file_size = attempt.have;
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  end.content_length = head.status() == 206 ? -1 : length;
  const std::string encoding = HeaderOf(e, "Transfer-Encoding");
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  // HTTP/2 and later frame every body, so its end is never a mere close.
  end.chunked = encoding.find("chunked") != std::string::npos || version >= CURL_HTTP_VERSION_2_0;
  end.range = sink.range();
  if (std::string why = JudgeEnd(end); !why.empty()) {
    // A body cut short by a closing connection is worth another try, and so is an empty one of a
    // file known to hold bytes; an empty one of unknown length is what the server holds.
    return fail(std::move(why), attempt.have > 0 || partial.expected > 0);
  }
  if (partial.expected > 0 && attempt.have != partial.expected) {
    attempt.wrong_length = true;
    return fail("download failed: the body ended at " + std::to_string(attempt.have) + " of the file's " +
                    std::to_string(partial.expected) + " bytes",
                true);
  }
  return attempt;
}

Status DownFile(const std::string& url, const std::string& savePath, const std::string& saveName,
                const DownOptions& options) {
  char error_buffer[CURL_ERROR_SIZE];
  Result<curl_internal::EasyPtr> easy = curl_internal::NewEasy(url, error_buffer);
  if (!easy.ok()) return easy.status;
  CURL* e = easy.value.get();
  // A plain GET without headers of the caller's may be sent on to a CDN's host.
  curl_internal::ResponseHead head(url, curl_internal::RedirectScope::kAnyOrigin);
  SpeedWatch speed;
  speed.Install(e);
  DownloadSink sink(JoinPath({savePath, saveName}), head, options);
  head.Install(e, &DownloadSink::OnBody, &sink);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kDownloadConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, StallSeconds());

  const CURLcode code = head.Perform();
  if (!sink.error().ok()) return sink.Finish();
  if (!head.refusal().empty()) return Status::Error(head.refusal());
  // The network's failures carry their kind, as FetchInto's do, for the words a user sees.
  if (!speed.refusal().empty()) {
    (void)sink.Finish();
    return Status::NetError(NetFailure::kTimeout, speed.refusal());
  }
  if (std::string proxy = curl_internal::ProxyRefusal(e, head.final_arrived() ? head.status() : 0);
      !proxy.empty()) {
    (void)sink.Finish();
    const NetFailure kind = NetFailureOfProxyRefusal(proxy);
    return Status::NetError(kind, std::move(proxy));
  }
  if (head.final_arrived() && !sink.StatusGood()) {
    return Status::NetError(NetFailureOfHttpStatus(head.status()),
                            "download failed: HTTP status " + std::to_string(head.status()));
  }
  if (code != CURLE_OK) {
    (void)sink.Finish();
    return Status::NetError(NetFailureOfCurl(code), curl_internal::ErrorText(code, error_buffer));
  }
  (void)sink.Open();  // an empty body still makes an (empty) file
  return sink.Finish();
}

}  // namespace tool
