#include "tool/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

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

DigestStream::DigestStream()
    : md5_(NewContext(EVP_md5()).release()), sha1_(NewContext(EVP_sha1()).release()) {}

DigestStream::~DigestStream() {
  EVP_MD_CTX_free(md5_);
  EVP_MD_CTX_free(sha1_);
}

void DigestStream::Update(std::string_view bytes) {
  if (md5_ != nullptr && EVP_DigestUpdate(md5_, bytes.data(), bytes.size()) != 1) {
    EVP_MD_CTX_free(md5_);
    md5_ = nullptr;
  }
  if (sha1_ != nullptr && EVP_DigestUpdate(sha1_, bytes.data(), bytes.size()) != 1) {
    EVP_MD_CTX_free(sha1_);
    sha1_ = nullptr;
  }
}

FileDigests DigestStream::Finish() {
  return {FinishHex(md5_), FinishHex(sha1_)};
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
