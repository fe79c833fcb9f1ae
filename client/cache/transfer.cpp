#include "client/cache/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include "client/browse/browse.h"
#include "client/cache/cache.h"
#include "client/tasks/task_group.h"
#include "tool/download.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/transfer_rules.h"

namespace client {

namespace {

constexpr int kMostRetries = 4;
constexpr int kMostRefreshes = 2;

// A whole number from the environment variable `name` within [low, high], else `fallback`.
long NumberFromEnv(const char* name, long fallback, long low, long high) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  long value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value < low || value > high)
    return fallback;
  return value;
}

// Whether the file at `fd` begins like a web page (after blanks and a byte-order mark): the error
// page of a proxy, a portal or the service, answered with a success status. A picture or a video never
// begins so, and such bytes kept under the final name would stand for the file in every later run.
bool BeginsLikeWebPage(int fd) {
  char head[64] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  std::string_view text(head, got > 0 ? size_t(got) : 0);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  std::string lower(text.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

// Whether a Content-Type names a web page.
bool IsWebPageType(std::string_view type) {
  std::string lower(type.substr(0, 9));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower == "text/html";
}

// The partial file of one fetch, locked against other clients for as long as it is open, and the
// small file beside it ("<partial>.head") that keeps what the answer its bytes came from announced:
// the resource's length and its validator, so that a later run can continue it safely.
class Partial {
 public:
  // Bodies up to this length get their head only when their fetch breaks off.
  static constexpr std::int64_t kHeadAtOnceAbove = 1 << 20;

  explicit Partial(std::string path) : path_(std::move(path)), head_path_(path_ + ".head") {}
  ~Partial() {
    if (fd_ >= 0) ::close(fd_);
  }
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

  // Opens the partial file, continuing what it holds. When another running client holds it locked,
  // opens a private one of this process instead, empty. Fails when neither can be made.
  tool::Status Open() {
    if (tool::Status opened = OpenAt(path_); !opened.ok()) return opened;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Another client fetches this file now: this one writes a partial file of its own.
      ::close(fd_);
      fd_ = -1;
      path_ += "." + std::to_string(::getpid());
      head_path_.clear();
      ::unlink(path_.c_str());
      if (tool::Status opened = OpenAt(path_); !opened.ok()) return opened;
      (void)::flock(fd_, LOCK_EX | LOCK_NB);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return tool::Status::FromErrno("stat " + path_, errno);
    state_.fd = fd_;
    state_.have = info.st_size;
    // What a whole body announces is noted before its first byte lands, so that a fetch cut off by the
    // process's end can be continued by the next run. A small file's head waits until its fetch breaks
    // off (Note): most small files arrive whole at once, and a head made and removed for each costs
    // more than fetching anew the few bytes of one whose process ended meanwhile (without a head,
    // they are not trusted and come whole again).
    state_.on_replace = [this](const std::string& validator, std::int64_t total) {
      state_.validator = validator;
      state_.total = total;
      if (total <= 0 || total > kHeadAtOnceAbove) {
        WriteHead();
      } else if (has_head_) {
        ::unlink(head_path_.c_str());  // it spoke of the bytes this body replaces
        has_head_ = false;
      }
    };
    // Bytes of unknown origin, or of a version nothing can tell apart, are not continued.
    if (state_.have > 0 && !ReadHead()) Empty();
    return {};
  }

  tool::PartialFile& state() { return state_; }
  const std::string& path() const { return path_; }

  // Records what the answer the bytes come from announced.
  void Note(const tool::FetchAttempt& attempt) {
    state_.have = attempt.have;
    if (attempt.validator == state_.validator && attempt.total == state_.total && has_head_) return;
    state_.validator = attempt.validator;
    state_.total = attempt.total;
    WriteHead();
  }

  // Empties the partial file and forgets its head.
  void Empty() {
    if (::ftruncate(fd_, 0) != 0) tool::Log("文件下载失败：", "cannot empty " + path_);
    state_.have = 0;
    state_.validator.clear();
    state_.total = -1;
    if (!head_path_.empty()) ::unlink(head_path_.c_str());
    has_head_ = false;
  }

  // Removes the partial file and its head.
  void Remove() {
    ::unlink(path_.c_str());
    if (!head_path_.empty()) ::unlink(head_path_.c_str());
  }

  // Puts the whole file under `final_path` and removes the head; the lock goes with the close.
  tool::Status Complete(const std::string& final_path) {
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
      return tool::Status::FromErrno("rename " + path_, errno);
    }
    if (!head_path_.empty()) ::unlink(head_path_.c_str());
    return {};
  }

  int fd() const { return fd_; }

 private:
  tool::Status OpenAt(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat info {};
      if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        return {};
      }
      // A link, something not a file, or a file of another user under the name: put away, made anew.
      const int error = fd_ >= 0 ? EEXIST : errno;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (attempt == 1 || (error != ELOOP && error != EEXIST && error != EISDIR)) {
        return tool::Status::FromErrno("open " + path, error);
      }
      ::unlink(path.c_str());
    }
    return tool::Status::Error("open " + path + " failed");
  }

  bool ReadHead() {
    if (head_path_.empty()) return false;
    const int fd = ::open(head_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      ::close(fd);  // a head another user wrote says nothing of these bytes
      return false;
    }
    char buffer[2048];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return false;
    // "total N\nvalidator V\n"
    const std::string text(buffer, size_t(got));
    long long total = -1;
    if (std::sscanf(text.c_str(), "total %lld", &total) != 1 || total <= 0) return false;
    const size_t at = text.find("\nvalidator ");
    std::string validator;
    if (at != std::string::npos) {
      const size_t begin = at + 11;
      const size_t end = text.find('\n', begin);
      validator = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    // Bytes without a strong validator cannot be told from another version's: never continued.
    if (state_.have >= total || !tool::IsStrongValidator(validator)) return false;
    state_.total = total;
    state_.validator = validator;
    has_head_ = true;
    return true;
  }

  void WriteHead() {
    if (head_path_.empty()) return;
    ::unlink(head_path_.c_str());
    if (state_.total <= 0) {
      has_head_ = false;
      return;
    }
    const int fd = ::open(head_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string validator = state_.validator;
    validator.erase(
        std::remove_if(validator.begin(), validator.end(), [](char c) { return c == '\n' || c == '\r'; }),
        validator.end());
    const std::string text = "total " + std::to_string(state_.total) + "\nvalidator " + validator + "\n";
    has_head_ = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
  }

  std::string path_;
  std::string head_path_;  // "" for a private partial file, which nobody continues
  int fd_ = -1;
  bool has_head_ = false;
  tool::PartialFile state_;
};

std::string Seconds(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(wait.count()) / 1000.0);
  return text;
}

double Jitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

// LinkRefresher ----------------------------------------------------------------------------------------

std::string RecordTraits(const FileData& file) {
  return std::to_string(file.UploadId) + "\n" + file.Path + "\n" + file.FileName + "\n" +
         std::to_string(file.Size);
}

LinkRefresher::Fresh LinkRefresher::FreshUrl(const FileData& file, int seen, const ListFetch& fetch,
                                             std::stop_token stop) {
  const Key key{file.FileId, RecordTraits(file)};
  tool::MutexLock lock(&mu_);
  while (true) {
    if (stop.stop_requested()) return {tool::Status::Error("stopped"), {}, generation_};
    if (generation_ > seen) {
      if (!last_status_.ok()) return {last_status_, {}, generation_};
      auto found = urls_.find(key);
      if (found == urls_.end()) {
        return {tool::Status::Error("the file is no longer in the file list"), {}, generation_};
      }
      return {{}, found->second, generation_};
    }
    if (refreshing_) {
      changed_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !refreshing_; });
      continue;
    }
    if (last_ && Clock::now() < *last_ + min_interval) {
      const Clock::time_point until = *last_ + min_interval;
      const int before = generation_;
      changed_.WaitUntil(mu_, stop, until,
                         [&]() REQUIRES(mu_) { return generation_ != before || refreshing_; });
      continue;  // whatever woke it (a refresh, a stop, the time), the loop looks again
    }
    refreshing_ = true;
    lock.Unlock();
    std::vector<FileData> list = fetch();
    lock.Lock();
    refreshing_ = false;
    last_ = Clock::now();
    ++generation_;
    if (list.empty()) {
      last_status_ = tool::Status::Error("the file list could not be fetched again");
    } else {
      last_status_ = {};
      urls_.clear();
      for (const FileData& listed : list) {
        urls_.emplace(Key{listed.FileId, RecordTraits(listed)}, listed.OriUrl);
      }
    }
    changed_.NotifyAll();
  }
}

std::optional<LinkRefresher::Fresh> LinkRefresher::Known(const FileData& file) const {
  const Key key{file.FileId, RecordTraits(file)};
  tool::MutexLock lock(&mu_);
  if (generation_ == 0 || !last_status_.ok()) return std::nullopt;
  auto found = urls_.find(key);
  if (found == urls_.end()) return std::nullopt;
  return Fresh{{}, found->second, generation_};
}

std::chrono::milliseconds LinkRefresher::DefaultInterval() {
  return std::chrono::milliseconds(NumberFromEnv("VOSTREL_LINK_REFRESH_MS", 60000, 1, 3600000));
}

int LinkRefresher::refreshes() const {
  tool::MutexLock lock(&mu_);
  return generation_;
}

// DiskRoom ------------------------------------------------------------------------------------------------

DiskRoom::Promise::Promise(Promise&& other) noexcept : room_(other.room_), ids_(std::move(other.ids_)) {
  other.room_ = nullptr;
  other.ids_.clear();
}

DiskRoom::Promise& DiskRoom::Promise::operator=(Promise&& other) noexcept {
  if (this != &other) {
    for (size_t index = 0; index < ids_.size(); ++index) Release(index);
    room_ = other.room_;
    ids_ = std::move(other.ids_);
    other.room_ = nullptr;
    other.ids_.clear();
  }
  return *this;
}

DiskRoom::Promise::~Promise() {
  for (size_t index = 0; index < ids_.size(); ++index) Release(index);
}

void DiskRoom::Promise::Track(size_t index, int fd) {
  if (room_ != nullptr && index < ids_.size() && ids_[index] != 0) room_->Track(ids_[index], fd);
}

void DiskRoom::Promise::Release(size_t index) {
  if (room_ == nullptr || index >= ids_.size() || ids_[index] == 0) return;
  room_->Release(ids_[index]);
  ids_[index] = 0;
}

namespace {

// The size of the open file `fd`; 0 when unknown.
std::uint64_t SizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0 ? std::uint64_t(info.st_size) : 0;
}

}  // namespace

std::uint64_t DiskRoom::OutstandingLocked(std::uint64_t device) const {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : entries_) {
    if (entry.device != device) continue;
    const std::uint64_t written = entry.fd >= 0 ? SizeOf(entry.fd) : 0;
    total += entry.bytes > written ? entry.bytes - written : 0;
  }
  return total;
}

DiskRoom::Granted DiskRoom::Claim(const std::vector<Need>& needs) {
  struct Disk {
    std::string dir;
    std::uint64_t free = 0;
    std::uint64_t asked = 0;
  };
  Granted granted;
  tool::MutexLock lock(&mu_);
  std::map<std::uint64_t, Disk> disks;
  std::vector<Entry> parts;
  for (const Need& need : needs) {
    Entry part;
    part.fd = need.fd;
    struct stat info {};
    struct statvfs fs {};
    if (::stat(need.dir.c_str(), &info) != 0 || ::statvfs(need.dir.c_str(), &fs) != 0) {
      parts.push_back(part);  // unknown disk: nothing to promise
      continue;
    }
    // Whole blocks, and one more for what the file system keeps beside the bytes (a partial file's
    // head, a folder's entry).
    const std::uint64_t block = fs.f_frsize > 0 ? std::uint64_t(fs.f_frsize) : 4096;
    part.device = std::uint64_t(info.st_dev) + 1;  // 0 stays "unknown"
    part.bytes = (need.bytes + block - 1) / block * block + block;
    Disk& disk = disks[part.device];
    if (disk.dir.empty()) {
      disk.dir = need.dir;
      disk.free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
    }
    const std::uint64_t written = need.fd >= 0 ? SizeOf(need.fd) : 0;
    disk.asked += part.bytes > written ? part.bytes - written : 0;
    parts.push_back(part);
  }
  for (const auto& [device, disk] : disks) {
    const std::uint64_t promised = OutstandingLocked(device);
    if (disk.free < promised || disk.free - promised < disk.asked) {
      granted.status =
          tool::Status::Error("not enough room in " + disk.dir + ": " + std::to_string(disk.asked) +
                              " bytes needed, " + std::to_string(disk.free) + " free, " +
                              std::to_string(promised) + " of them promised to other transfers");
      return granted;
    }
  }
  granted.promise.room_ = this;
  for (const Entry& part : parts) {
    if (part.device == 0) {
      granted.promise.ids_.push_back(0);
      continue;
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, part);
    granted.promise.ids_.push_back(id);
  }
  return granted;
}

std::uint64_t DiskRoom::Promised(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0;
  tool::MutexLock lock(&mu_);
  return OutstandingLocked(std::uint64_t(info.st_dev) + 1);
}

void DiskRoom::Release(std::uint64_t id) {
  tool::MutexLock lock(&mu_);
  entries_.erase(id);
}

void DiskRoom::Track(std::uint64_t id, int fd) {
  tool::MutexLock lock(&mu_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.fd = fd;
}

int BatchTransfers() {
  return int(NumberFromEnv("VOSTREL_BATCH_TRANSFERS", 4, 1, 16));
}
int PrefetchTransfers() {
  return int(NumberFromEnv("VOSTREL_PREFETCH_TRANSFERS", 2, 1, 16));
}

// The fetch -------------------------------------------------------------------------------------------

tool::Status FetchOriginal(const CacheFetch& fetch, const FileData& file, const std::string& dir,
                           const std::string& final_name, std::stop_token stop, DiskRoom::Promise* promised) {
  const std::string final_path = tool::JoinPath({dir, final_name});
  const std::string what = "file " + std::to_string(file.FileId) + " (" + file.Path + file.FileName + ")";
  auto failed = [&](const tool::Status& status) {
    tool::Log("文件下载失败：", status.text());
    return status;
  };
  Partial partial(tool::JoinPath({dir, final_name + ".t"}));
  if (tool::Status opened = partial.Open(); !opened.ok()) return failed(opened);
  // The room the file still needs is promised before any byte is written; the promise follows the
  // partial file as it grows and is given back before the file is closed.
  DiskRoom::Promise own;
  DiskRoom::Promise* room = promised;
  if (room == nullptr) {
    DiskRoom::Granted granted =
        fetch.cache.room.Claim({{dir, file.Size > 0 ? std::uint64_t(file.Size) : 0, partial.fd()}});
    if (!granted.status.ok()) {
      partial.Remove();
      return failed(tool::Status::Error(what + ": " + granted.status.text()));
    }
    own = std::move(granted.promise);
    room = &own;
  } else {
    room->Track(0, partial.fd());
  }
  struct GiveBack {
    DiskRoom::Promise* promise;
    ~GiveBack() { promise->Release(0); }
  } give_back{room};
  // The file list's size is what the body must come to; a file it gives no size gets the room its
  // answer announces promised before any byte is written (given back before the partial is closed).
  DiskRoom::Promise announced;
  if (file.Size > 0) {
    partial.state().expected = file.Size;
  } else {
    partial.state().admit = [&](std::int64_t total) -> tool::Status {
      announced = {};
      if (total <= 0) return {};
      DiskRoom::Granted granted = fetch.cache.room.Claim({{dir, std::uint64_t(total), partial.fd()}});
      if (!granted.status.ok()) {
        return tool::Status::Error("download refused: the answer announces " + std::to_string(total) +
                                   " bytes: " + granted.status.text());
      }
      announced = std::move(granted.promise);
      return {};
    };
  }
  if (partial.state().have > 0) {
    tool::Log("continuing the partial file of " + what + " from byte " +
              std::to_string(partial.state().have));
  }

  const std::chrono::milliseconds base(NumberFromEnv("VOSTREL_RETRY_BASE_MS", 1000, 1, 60000));
  std::string url = file.OriUrl;
  int seen = 0;
  if (std::optional<LinkRefresher::Fresh> known = fetch.cache.links.Known(file)) {
    url = known->url;
    seen = known->generation;
  }
  int retries = 0, refreshes = 0;
  bool restarted = false;
  while (true) {
    tool::FetchAttempt attempt = tool::FetchInto(url, partial.state(), stop);
    if (attempt.status.ok()) break;  // whole: its head is of no more use
    partial.Note(attempt);
    if (stop.stop_requested())
      return failed(tool::Status::Error("download stopped: " + attempt.status.text()));
    // Bytes of another length than the file's are of no use to continue.
    if (attempt.wrong_length) partial.Empty();
    const bool picture_or_video = file.FileType == 1 || file.FileType == 2;
    if (attempt.wrong_length && picture_or_video && IsWebPageType(attempt.content_type)) {
      // The error page of a proxy, a portal or the service, answered with success: no retry mends it.
      partial.Remove();
      return failed(
          tool::Status::Error("download failed: an HTML page came instead of the picture or video"));
    }
    if (attempt.restart && !restarted) {
      tool::Log("the answer does not continue the partial file of " + what + "; fetching it whole");
      partial.Empty();
      restarted = true;
      continue;
    }
    if ((attempt.http_status == 403 || attempt.http_status == 410) && refreshes < kMostRefreshes) {
      ++refreshes;
      tool::Log("the link of " + what + " answered HTTP status " + std::to_string(attempt.http_status) +
                "; asking the file list for a fresh one");
      LinkRefresher::Fresh fresh = fetch.cache.links.FreshUrl(
          file, seen, [&fetch] { return getList(fetch.session); }, stop);
      if (!fresh.status.ok()) return failed(tool::Status::Error(what + ": " + fresh.status.text()));
      url = fresh.url;
      seen = fresh.generation;
      continue;
    }
    if (attempt.transient && retries < kMostRetries) {
      ++retries;
      const std::chrono::milliseconds wait =
          tool::RetryWait(retries, attempt.retry_after, std::chrono::system_clock::now(), Jitter(), base);
      tool::Log("下载重试：", what + ": retry " + std::to_string(retries) + " of " +
                                  std::to_string(kMostRetries) + " in " + Seconds(wait) +
                                  " s after: " + attempt.status.text());
      if (!PauseTask(wait, stop))
        return failed(tool::Status::Error("download stopped: " + attempt.status.text()));
      continue;
    }
    // Nothing of the resource came: no partial file to keep. The disk ran out of room: the partial
    // file would hold room that other files need.
    if (partial.state().have == 0 || attempt.no_room) partial.Remove();
    return failed(attempt.status);
  }
  if ((file.FileType == 1 || file.FileType == 2) && BeginsLikeWebPage(partial.fd())) {
    partial.Remove();
    return failed(tool::Status::Error("download failed: an HTML page came instead of the picture or video"));
  }
  if (file.Size > 0 && SizeOf(partial.fd()) != std::uint64_t(file.Size)) {
    partial.Remove();
    return failed(tool::Status::Error(what + ": the fetched file does not have the file's " +
                                      std::to_string(file.Size) + " bytes"));
  }
  return partial.Complete(final_path);
}

// BatchFetches ------------------------------------------------------------------------------------------

BatchFetches::BatchFetches(const CacheFetch& fetch, std::vector<std::int64_t> keys, std::string target,
                           std::stop_token stop)
    : fetch_(fetch),
      keys_(std::move(keys)),
      target_(std::move(target)),
      forward_(stop, std::function<void()>([this] { stopping_.request_stop(); })) {
  const int count = std::min<int>(BatchTransfers(), int(std::max<size_t>(keys_.size(), 1)));
  for (int n = 0; n < count; ++n) {
    workers_.emplace_back([this, token = stopping_.get_token()](std::stop_token) { Work(token); });
  }
}

BatchFetches::~BatchFetches() {
  stopping_.request_stop();
  workers_.clear();  // joins
}

void BatchFetches::Work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    size_t position = 0;
    std::int64_t key = 0;
    {
      // Room is promised in the batch's order: one worker at a time claims it, for the next file.
      tool::MutexLock lock(&mu_);
      if (!turn_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !claiming_; })) return;
      if (next_ >= keys_.size()) return;
      position = next_++;
      key = keys_[position];
      claiming_ = true;
    }
    // The claim asks the file systems, so it runs outside the lock: the copies (Take, Copied) never
    // wait for it. Only this worker adds to copies_ meanwhile, so its size can only shrink.
    std::optional<FileData> file = FileRecord(fetch_.browse, key);
    std::string cached;
    DiskRoom::Granted room;
    if (file) {
      // Need 0 is for the fetch into the cache (none when the cache holds the file), need 1 for the
      // copy below the target.
      // A copy of another length than the record's is no copy of it: the file is fetched.
      cached = fetch_.cache.CachedCopyOf(key);
      if (!cached.empty() && !IsWholeCopy(cached, *file)) cached.clear();
      const std::uint64_t size = file->Size > 0 ? std::uint64_t(file->Size) : 0;
      const CachedName name = CachedNameOf(fetch_, *file);
      const bool in_cache = !cached.empty() || (name.status.ok() && name.Holds(*file));
      for (;;) {
        size_t held = 0;
        {
          tool::MutexLock lock(&mu_);
          held = copies_.size();
        }
        room = fetch_.cache.room.Claim({{name.dir, in_cache ? 0 : size}, {target_, size}});
        if (room.status.ok()) break;
        // Earlier files of this batch hold room until their copies are made (a copy over an older
        // file gives that file's room back too): the file fails only once none is left that could
        // make room for it, whatever the timing of the fetches running ahead.
        tool::MutexLock lock(&mu_);
        if (copies_.size() < held) continue;  // room came back during the claim
        if (copies_.empty()) break;
        if (!landed_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return copies_.size() < held; })) break;
      }
    }
    {
      tool::MutexLock lock(&mu_);
      claiming_ = false;
      if (file && room.status.ok()) {
        copies_.insert_or_assign(position, std::move(room.promise));
        fetching_.insert(position);
      }
    }
    turn_.NotifyAll();
    tool::Result<std::string> outcome;
    if (!file) {
      outcome.status = tool::Status::Error("no file with key " + std::to_string(key));
    } else if (!room.status.ok()) {
      outcome.status = tool::Status::Error("not saved, the disk is full: " + room.status.text());
    } else if (!cached.empty()) {
      outcome.value = std::move(cached);
    } else {
      DiskRoom::Promise* promise = nullptr;
      {
        tool::MutexLock lock(&mu_);
        promise = &copies_[position];  // stays in place: only this worker touches it until fetching_ ends
      }
      outcome = downloadOneFileToTemp(fetch_, *file, stop, promise);
    }
    {
      tool::MutexLock lock(&mu_);
      if (fetching_.erase(position) > 0) {
        auto promise = copies_.find(position);
        if (promise != copies_.end()) promise->second.Release(0);
        if (copied_.erase(position) > 0) copies_.erase(position);
      }
      outcomes_.insert_or_assign(key, std::move(outcome));
    }
    landed_.NotifyAll();
  }
}

void BatchFetches::Copied(size_t position) {
  {
    tool::MutexLock lock(&mu_);
    if (fetching_.contains(position)) {
      copied_.insert(position);  // given back once its fetch has ended
      return;
    }
    copies_.erase(position);
  }
  landed_.NotifyAll();  // a claim may be waiting for this room
}

tool::Result<std::string> BatchFetches::Take(const FileData& file, std::stop_token stop) {
  tool::MutexLock lock(&mu_);
  landed_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return outcomes_.contains(file.K); });
  auto found = outcomes_.find(file.K);
  if (found == outcomes_.end()) return {std::string(), tool::Status::Error("stopped")};
  return found->second;
}

}  // namespace client
