#include "tool/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tool {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context NewContext(const EVP_MD* kind) {
  Context context(EVP_MD_CTX_new());
  if (context && EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) context.reset();
  return context;
}

std::string FinishHex(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (context == nullptr || EVP_DigestFinal_ex(context, digest.data(), &size) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

std::string HexOf(const EVP_MD* kind, std::string_view text) {
  Context context = NewContext(kind);
  if (!context || EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1) return {};
  return FinishHex(context.get());
}

}  // namespace

namespace {

// One digest computed on a thread of its own from the pieces handed to it, in order.
class DigestWorker {
 public:
  explicit DigestWorker(const EVP_MD* kind) : context_(NewContext(kind)), thread_([this] { Loop(); }) {}
  ~DigestWorker() {
    Close();
    if (thread_.joinable()) thread_.join();
  }
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  void Push(std::shared_ptr<const std::string> piece) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queued_bytes_ < kMaxQueued; });
    queued_bytes_ += piece->size();
    pieces_.push_back(std::move(piece));
    ready_.notify_one();
  }

  // The digest of everything pushed; empty when it could not be computed.
  std::string Finish() {
    Close();
    if (thread_.joinable()) thread_.join();
    return failed_ ? std::string() : FinishHex(context_.get());
  }

 private:
  static constexpr size_t kMaxQueued = 8 * 1024 * 1024;

  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }

  void Loop() {
    for (;;) {
      std::shared_ptr<const std::string> piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !pieces_.empty(); });
        if (pieces_.empty()) return;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
        queued_bytes_ -= piece->size();
        room_.notify_one();
      }
      // Only this thread touches the context and failed_ until Finish has joined it.
      if (!context_ || EVP_DigestUpdate(context_.get(), piece->data(), piece->size()) != 1) failed_ = true;
    }
  }

  Context context_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::shared_ptr<const std::string>> pieces_;  // guarded by mutex_
  size_t queued_bytes_ = 0;                                // guarded by mutex_
  bool closed_ = false;                                    // guarded by mutex_
  bool failed_ = false;                                    // the thread's own until joined
  std::thread thread_;                                     // last: starts once the rest is built
};

// Pieces are gathered to this size before the digests' threads take them.
constexpr size_t kPieceBytes = 1024 * 1024;

}  // namespace

struct DigestStream::Workers {
  DigestWorker md5{EVP_md5()};
  DigestWorker sha1{EVP_sha1()};
  std::string pending;
};

DigestStream::DigestStream() : workers_(std::make_unique<Workers>()) {}

DigestStream::~DigestStream() = default;

void DigestStream::Update(std::string_view bytes) {
  workers_->pending.append(bytes);
  if (workers_->pending.size() < kPieceBytes) return;
  auto piece = std::make_shared<const std::string>(std::move(workers_->pending));
  workers_->pending = std::string();
  workers_->pending.reserve(kPieceBytes);
  workers_->md5.Push(piece);
  workers_->sha1.Push(std::move(piece));
}

FileDigests DigestStream::Finish() {
  if (!workers_->pending.empty()) {
    auto piece = std::make_shared<const std::string>(std::move(workers_->pending));
    workers_->pending = std::string();
    workers_->md5.Push(piece);
    workers_->sha1.Push(std::move(piece));
  }
  return {workers_->md5.Finish(), workers_->sha1.Finish()};
}

std::string Md5Hex(std::string_view text) {
  return HexOf(EVP_md5(), text);
}

std::string Sha1Hex(std::string_view text) {
  return HexOf(EVP_sha1(), text);
}

Result<FileDigests> DigestFile(const std::string& path) {
  Result<FileDigests> result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.status = Status::FromErrno("open " + path, errno);
    return result;
  }
  Context md5 = NewContext(EVP_md5());
  Context sha1 = NewContext(EVP_sha1());
  if (!md5 || !sha1) {
    ::close(fd);
    result.status = Status::Error("digest of " + path + ": no digest context");
    return result;
  }
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.status = Status::FromErrno("read " + path, errno);
      ::close(fd);
      return result;
    }
    if (got == 0) break;
    EVP_DigestUpdate(md5.get(), buffer.data(), static_cast<size_t>(got));
    EVP_DigestUpdate(sha1.get(), buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  result.value.md5 = FinishHex(md5.get());
  result.value.sha1 = FinishHex(sha1.get());
  return result;
}

}  // namespace tool
