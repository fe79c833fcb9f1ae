// The page's network pictures: fetched by the client's transfer layer, thumbnails kept on disk.
#include "client/cache/thumbnails.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

#include "client/browse/browse_lookups.h"
#include "client/cache/cache_folder.h"
#include "client/cache/link_refresher.h"
#include "client/cache/transfer_settings.h"
#include "tool/digest.h"
#include "tool/download.h"
#include "tool/env_number.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/settings.h"
#include "tool/transfer_rules.h"

namespace client {

namespace {

// Four retries after the first try make five transfers at most for one picture.
constexpr int kMostRetries = 4;
// A temporary file of a thumbnail being written ends so; the folder's reading skips such names.
constexpr std::string_view kWritingSuffix = ".part";

// One generator per thread, seeded at its first use there, so fetches running at once draw without
// a lock. The result lies in [0, 1).
double Jitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Marks `path` as just used for the next run's order of use.
void TouchFile(const std::string& path) {
  (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// The shift is made in 64 bits: 200 << 20 is 209715200 bytes, used when the environment gives no
// number.
std::uint64_t ThumbCacheBytes() {
  return tool::NumberFromEnv("VOSTREL_THUMB_CACHE_BYTES").value_or(std::uint64_t(200) << 20);
}

std::string ThumbCacheDir() {
  const std::string cache = tool::UserCacheDir();
  return cache.empty() ? std::string() : tool::JoinPath({cache, "pelicora", "thumbs"});
}

// Customer 12 and FileId 345 give "12-345"; a shared id adds "-" and the first 16 hexadecimal
// digits of the digest, so that two records with one FileId do not overwrite each other's picture.
// AppendThumbUrl and RemoteUrlOf must both build names here with the same `shared_id`, or a URL on
// the page would find no record.
std::string ThumbName(std::int64_t customerId, const FileData& file, bool shared_id) {
  if (file.FileId <= 0) return {};
  std::string name = std::to_string(customerId) + "-" + std::to_string(file.FileId);
  if (shared_id) name += "-" + tool::Sha1Hex(RecordTraits(file)).substr(0, 16);
  return name;
}

// Names arrive from page URLs and become file names, so neither "/" nor "." passes, and a name
// cannot lead out of the folder. This tests the form only: "-" passes too, and whether a record
// has the name is settled later by RemoteUrlOf.
bool IsThumbName(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// The body goes into a file in memory, because the transfer writes to a descriptor; nothing
// reaches the disk here. Each try starts from an empty file, and the whole body is read back once
// a try has succeeded.
tool::Result<std::string> FetchPageImage(const std::string& url, const std::string& what, std::stop_token stop) {
  auto failed = [&](const std::string& text) -> tool::Result<std::string> {
    tool::Log("图片下载失败：", what + ": " + text);
    return {std::string(), tool::Status::Error(text)};
  };
  const int fd = ::memfd_create("vostrel-page-image", MFD_CLOEXEC);
  if (fd < 0) return failed(tool::Status::FromErrno("memfd_create", errno).text());
  tool::Fd owned(fd);
  tool::PartialFile partial;
  partial.fd = fd;
  // A total of exactly 16777216 bytes is still admitted; one byte more is refused.
  partial.admit = [](std::int64_t total) -> tool::Status {
    if (total > std::int64_t(kMaxPageImageBytes)) {
      return tool::Status::Error("download refused: larger than " + std::to_string(kMaxPageImageBytes) +
                                 " bytes");
    }
    return {};
  };
  const std::chrono::milliseconds base = RetryBase();
  for (int retries = 0;; ++retries) {
    // A failed try may have left part of a body. The file is emptied and `have` set back together,
    // so that the next try neither resumes from those bytes nor leaves them in the picture.
    if (::ftruncate(fd, 0) != 0) return failed(tool::Status::FromErrno("ftruncate", errno).text());
    partial.have = 0;
    tool::FetchAttempt attempt = tool::FetchInto(url, partial, stop);
    if (attempt.status.ok()) break;
    // Asked before the retry rules, so that a requested stop ends the loop even when the failure
    // counts as transient.
    if (stop.stop_requested()) return failed("stopped: " + attempt.status.text());
    if (!attempt.transient || retries >= kMostRetries) return failed(attempt.status.text());
    // The wait is numbered from 1: after the first failure `retries` is 0 and this is retry 1;
    // after the fifth the check above has already returned.
    const std::chrono::milliseconds wait =
        tool::RetryWait(retries + 1, attempt.retry_after, std::chrono::system_clock::now(), Jitter(), base);
    tool::Log("图片下载重试：", what + ": retry " + std::to_string(retries + 1) + " of " +
                                   std::to_string(kMostRetries) + " after: " + attempt.status.text());
    if (!PauseTask(wait, stop)) return failed("stopped: " + attempt.status.text());
  }
  std::string bytes;
  // Reading starts at the descriptor's current offset, hence the rewind to the first byte.
  if (::lseek(fd, 0, SEEK_SET) != 0 || !tool::ReadRest(fd, size_t(kMaxPageImageBytes), bytes)) {
    return failed(tool::Status::FromErrno("read the fetched picture", errno).text());
  }
  return {std::move(bytes), {}};
}

// ThumbCache ------------------------------------------------------------------------------------------

void ThumbCache::LoadLocked() {
  if (loaded_) return;
  // Set before the folder is touched: a folder that cannot be made or opened is logged once, and
  // the index stays empty for the life of this object.
  loaded_ = true;
  std::vector<std::pair<std::int64_t, std::pair<std::string, std::uint64_t>>> found;  // mtime, name, size
  if (tool::Status made = MakePrivateDirs(tool::UserCacheDir(), dir_); !made.ok()) {
    tool::Log("缩略图缓存不可用：", made.text());
    return;
  }
  DIR* folder = ::opendir(dir_.c_str());
  if (folder == nullptr) {
    tool::Log("缩略图缓存不可用：", tool::Status::FromErrno("opendir " + dir_, errno).text());
    return;
  }
  // The names are collected before any file is looked at, so that the removals below do not change
  // the folder while it is being read.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(folder)) names.emplace_back(item->d_name);
  ::closedir(folder);
  for (const std::string& name : names) {
    const std::string path = tool::JoinPath({dir_, name});
    struct stat info {};
    // lstat does not follow links, so symbolic links are left out here, as are "." and ".." and
    // other folders.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (name.ends_with(kWritingSuffix) || !IsThumbName(name)) {
      // Left by a run that ended while writing, or not ours to keep.
      if (name.ends_with(kWritingSuffix)) ::unlink(path.c_str());
      continue;
    }
    const std::int64_t mtime = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    found.push_back({mtime, {name, std::uint64_t(info.st_size)}});
  }
  // Oldest first, with equal times ordered by name. UseLocked then numbers them 1, 2, 3 and so on,
  // so the oldest file is the first to go. Nothing is removed here even if the sum exceeds the
  // bound; the next Store trims it.
  std::sort(found.begin(), found.end());
  for (auto& [mtime, entry] : found) UseLocked(entry.first, entry.second);
}

// Keeps entries_, by_use_ and held_ in step. A known name first gives back its old place and size:
// with 500 bytes held, a picture going from 100 to 300 leaves 700. The clock only rises, so no two
// entries share a key in by_use_.
void ThumbCache::UseLocked(const std::string& name, std::uint64_t size) {
  auto [it, added] = entries_.try_emplace(name);
  if (!added) {
    by_use_.erase(it->second.used);
    held_ -= it->second.size;
  }
  it->second.size = size;
  it->second.used = ++clock_;
  held_ += size;
  by_use_.emplace(it->second.used, name);
}

// Changes the index only; removing the file is up to the caller. The by_use_ key is read from the
// entry, so the entry itself must go last.
void ThumbCache::ForgetLocked(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  by_use_.erase(it->second.used);
  held_ -= it->second.size;
  entries_.erase(it);
}

std::optional<std::string> ThumbCache::Read(const std::string& name) {
  tool::MutexLock lock(&mu_);
  LoadLocked();
  // The index decides, not the disk: a file put into the folder after it was read counts as
  // missing until Store writes that name.
  if (!entries_.contains(name)) return std::nullopt;
  const std::string path = tool::JoinPath({dir_, name});
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string bytes;
  if (fd < 0 || !tool::ReadRest(fd, size_t(kMaxPageImageBytes), bytes)) {
    if (fd >= 0) ::close(fd);
    ForgetLocked(name);  // gone from the disk meanwhile: fetched again
    return std::nullopt;
  }
  ::close(fd);
  // The file's time carries the use over to the next run, the index serves this one. The size is
  // taken from the bytes just read, in case the file has changed.
  TouchFile(path);
  UseLocked(name, bytes.size());
  return bytes;
}

tool::Status ThumbCache::Store(const std::string& name, const std::string& bytes) {
  // Without this check the loop at the end would remove every other thumbnail and then the new one
  // as well.
  if (bytes.size() > max_bytes_) return tool::Status::Error("the thumbnail is larger than the cache");
  tool::MutexLock lock(&mu_);
  LoadLocked();
  const std::string path = tool::JoinPath({dir_, name});
  const std::string writing = path + std::string(kWritingSuffix);
  // The temporary name is fixed for each thumbnail; holding mu_ keeps two threads from writing it
  // at once, and O_TRUNC drops what an earlier run left.
  const int fd = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tool::Status::FromErrno("open " + writing, errno);
  const bool written = tool::WriteFully(fd, bytes.data(), bytes.size());
  // Saved at once, since close and unlink may change errno before the message for a failed write
  // is made.
  const int error = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(writing.c_str());
    return tool::Status::FromErrno("write " + writing, written ? errno : error);
  }
  // The rename replaces an older picture in one step, so the final name never shows a half-written
  // file.
  if (::rename(writing.c_str(), path.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(writing.c_str());
    return tool::Status::FromErrno("rename " + writing, rename_error);
  }
  UseLocked(name, bytes.size());
  // The new picture is the most recent and fits alone, so the loop ends before reaching it. With a
  // bound of 100, 90 held and 30 added, the sum is 120; removing an oldest one of 25 leaves 95.
  while (held_ > max_bytes_ && !by_use_.empty()) {
    // A copy, because ForgetLocked erases the map node this string lives in.
    const std::string oldest = by_use_.begin()->second;
    ::unlink(tool::JoinPath({dir_, oldest}).c_str());
    ForgetLocked(oldest);
  }
  return {};
}

std::uint64_t ThumbCache::HeldBytes() {
  tool::MutexLock lock(&mu_);
  LoadLocked();
  return held_;
}

// PageImages ------------------------------------------------------------------------------------------

void PageImages::AppendThumbUrl(std::string& out, const FileData& file) {
  // The customer is read at each call, so the names follow the current login.
  const std::int64_t customer = CurrentCredentials(source_.session).customerId;
  const bool shared = file.FileId > 0 && source_.cache.SharedId(FullFileList(source_.browse), file.FileId);
  const std::string name = ThumbName(customer, file, shared);
  if (name.empty()) return;
  out += kThumbUrlPrefix;
  out += name;
}

std::string PageImages::ThumbUrl(const FileData& file) {
  std::string url;
  AppendThumbUrl(url, file);
  return url;
}

bool PageImages::Takes(const std::string& url) {
  return url.starts_with(kThumbUrlPrefix) ||
         (url.starts_with(kCloudImagePrefix) &&
          std::string_view(url).substr(kCloudImagePrefix.size()).starts_with(kCloudImagePath));
}

std::string PageImages::RemoteUrlOf(const std::string& name) {
  std::shared_ptr<const std::vector<FileData>> list = FullFileList(source_.browse);
  if (!list) return {};
  const std::int64_t customer = CurrentCredentials(source_.session).customerId;
  tool::MutexLock lock(&mu_);
  // Comparing pointers is enough: named_list_ keeps the old list alive, so a new one cannot appear
  // at the same address.
  if (named_list_ != list || named_customer_ != customer) {
    // The full list never changes once held: its names are made once (per customer).
    positions_.clear();
    for (size_t i = 0; i < list->size(); ++i) {
      const FileData& file = (*list)[i];
      const std::string record = ThumbName(customer, file, file.FileId > 0 && source_.cache.SharedId(list, file.FileId));
      // emplace keeps the first record should two give the same name.
      if (!record.empty()) positions_.emplace(record, i);
    }
    named_list_ = list;
    named_customer_ = customer;
  }
  auto found = positions_.find(name);
  return found == positions_.end() ? std::string() : std::string((*list)[found->second].ThumbUrl());
}

// The URL must be one that Takes accepts: whatever is not a thumbnail is handled as a cloud
// picture without another check. The tasks hold `this` and `tasks` by address, so both must
// outlive them.
void PageImages::Serve(std::shared_ptr<Request> request, TaskQueue& reads, TaskGroup& tasks) {
  const std::string url = request->Url();
  if (url.starts_with(kThumbUrlPrefix)) {
    std::string name = url.substr(kThumbUrlPrefix.size());
    if (!IsThumbName(name)) {
      tool::Log("thumbnail refused, not a thumbnail's name: ", url);
      request->Fail(404);
      return;
    }
    // A kept thumbnail comes from the disk among the page's local reads, never behind fetches.
    (void)reads.Run(tasks, [this, request, name = std::move(name), &tasks](std::stop_token) mutable {
      ServeThumb(std::move(request), std::move(name), tasks);
    });
    return;
  }
  // The prefix is cut off and the rest, starting with "/index/tools/qrcode?data=", is put after
  // the base URL. The picture is not stored, so each request fetches it anew.
  const std::string remote = tool::settings::CloudBaseUrl() + url.substr(kCloudImagePrefix.size());
  (void)fetches_.Run(tasks, [request, remote](std::stop_token stop) {
    tool::Result<std::string> image = FetchPageImage(remote, "the login QR code", stop);
    if (image.ok()) {
      request->Succeed(200, std::move(image.value));
    } else {
      request->Fail(502);
    }
  });
}

// Runs as a local read and hands a miss on to fetches_, so that a slow network does not hold up
// the reads behind it.
void PageImages::ServeThumb(std::shared_ptr<Request> request, std::string name, TaskGroup& tasks) {
  if (std::optional<std::string> kept = thumbs_.Read(name)) {
    request->Succeed(200, std::move(*kept));
    return;
  }
  const std::string remote = RemoteUrlOf(name);
  if (remote.empty()) {
    tool::Log("thumbnail of no record in the file list: ", name);
    // 404 means that no record has this name, 502 below that the record is known but its picture
    // could not be fetched.
    request->Fail(404);
    return;
  }
  (void)fetches_.Run(tasks, [this, request, name, remote](std::stop_token stop) {
    // Asked for again while it waited (the preview and its tile): kept by the first fetch.
    if (std::optional<std::string> kept = thumbs_.Read(name)) {
      request->Succeed(200, std::move(*kept));
      return;
    }
    tool::Result<std::string> image = FetchPageImage(remote, "thumbnail " + name, stop);
    if (!image.ok()) {
      request->Fail(502);
      return;
    }
    // A picture that cannot be kept is still answered; it is only fetched again next time. Store
    // must come before the move below, which empties the bytes.
    if (tool::Status kept = thumbs_.Store(name, image.value); !kept.ok()) {
      tool::Log("缩略图缓存失败：", name + ": " + kept.text());
    }
    request->Succeed(200, std::move(image.value));
  });
}

}  // namespace client
