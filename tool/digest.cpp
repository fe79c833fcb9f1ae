#include "tool/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "tool/mutex.h"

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

// The bytes fed wait in a ring of pieces allocated once and filled again and again: fresh memory is slow
// to touch the first time, so a new buffer per piece would cost more than the digests themselves. A
// piece is filled by Update, published, read by every digest's thread at once, and refilled once they
// all have read it.
struct DigestStream::Workers {
  static constexpr size_t kPieceBytes = 1024 * 1024;
  static constexpr size_t kPieces = 8;  // 8 MB wait for the digests at most

  struct Piece {
    std::unique_ptr<char[]> bytes{new char[kPieceBytes]};
    size_t size = 0;
  };

  // One digest: its context and the thread that feeds it every piece in order.
  struct Digest {
    Context context;
    bool failed = false;  // the thread's own until joined
    std::thread thread;
  };

  tool::Mutex mutex;
  tool::CondVar published_cv;  // a piece was published, or the stream closed
  tool::CondVar read_cv;       // a piece was read by all
  std::array<Piece, kPieces> ring;
  std::array<int, kPieces> readers GUARDED_BY(mutex){};  // per piece: digests still to read it
  std::array<uint64_t, 2> done GUARDED_BY(mutex){};      // per digest: pieces it has read
  uint64_t published GUARDED_BY(mutex) = 0;              // pieces published so far
  bool closed GUARDED_BY(mutex) = false;
  size_t filling = 0;      // bytes in the piece being filled; the owner's
  bool filling_ready = false;  // the owner may write into ring[published % kPieces]
  std::array<Digest, 2> digests;

  Workers() {
    digests[0].context = NewContext(EVP_md5());
    digests[1].context = NewContext(EVP_sha1());
    for (size_t i = 0; i < digests.size(); ++i) digests[i].thread = std::thread([this, i] { Read(i); });
  }

  ~Workers() { Close(); }

  void Read(size_t index) {
    Digest& digest = digests[index];
    for (;;) {
      Piece* piece = nullptr;
      {
        tool::MutexLock lock(&mutex);
        published_cv.Wait(mutex, {}, [&]() REQUIRES(mutex) { return closed || done[index] < published; });
        if (done[index] == published) return;  // closed, and every piece read
        piece = &ring[done[index] % kPieces];
      }
      // The owner leaves a published piece alone until every digest has read it.
      if (!digest.context || EVP_DigestUpdate(digest.context.get(), piece->bytes.get(), piece->size) != 1) {
        digest.failed = true;
      }
      tool::MutexLock lock(&mutex);
      const size_t slot = done[index] % kPieces;
      ++done[index];
      if (--readers[slot] == 0) read_cv.NotifyOne();
    }
  }

  // The piece to fill next, once every digest has read what it held before. Only the owner publishes,
  // so `published` cannot change between the two locks.
  Piece& Filling() {
    tool::MutexLock lock(&mutex);
    const size_t slot = published % kPieces;
    if (!filling_ready) {
      read_cv.Wait(mutex, {}, [&]() REQUIRES(mutex) { return readers[slot] == 0; });
      filling_ready = true;
    }
    return ring[slot];
  }

  void Publish() {
    Piece& piece = Filling();
    piece.size = filling;
    filling = 0;
    filling_ready = false;
    tool::MutexLock lock(&mutex);
    readers[published % kPieces] = int(digests.size());
    ++published;
    published_cv.NotifyAll();
  }

  void Close() {
    {
      tool::MutexLock lock(&mutex);
      closed = true;
      published_cv.NotifyAll();
    }
    for (Digest& digest : digests) {
      if (digest.thread.joinable()) digest.thread.join();
    }
  }
};

DigestStream::DigestStream() : workers_(std::make_unique<Workers>()) {}

DigestStream::~DigestStream() = default;

void DigestStream::Update(std::string_view bytes) {
  Workers& w = *workers_;
  while (!bytes.empty()) {
    Workers::Piece& piece = w.Filling();
    const size_t take = std::min(bytes.size(), Workers::kPieceBytes - w.filling);
    std::memcpy(piece.bytes.get() + w.filling, bytes.data(), take);
    w.filling += take;
    bytes.remove_prefix(take);
    if (w.filling == Workers::kPieceBytes) w.Publish();
  }
}

FileDigests DigestStream::Finish() {
  Workers& w = *workers_;
  if (w.filling > 0) w.Publish();
  w.Close();
  FileDigests result;
  if (!w.digests[0].failed) result.md5 = FinishHex(w.digests[0].context.get());
  if (!w.digests[1].failed) result.sha1 = FinishHex(w.digests[1].context.get());
  return result;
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
