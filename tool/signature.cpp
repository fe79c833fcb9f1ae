/*
 * Checks a file's Ed25519 signature with OpenSSL and converts between bytes and strict base64. The
 * check decodes key and signature first, then maps the file, and hands both to OpenSSL in a single
 * call. Each step returns its own failure, and the later steps rely on the lengths tested earlier.
 * Owning objects release the key, the context and the mapping on every way out.
 */
#include "tool/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>

#include "tool/files.h"

namespace tool {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// The value of one base64 character, or -1.
int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The file's bytes mapped read-only for as long as the object lives.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  Status Map(const std::string& path, uint64_t max_bytes) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
    // keeps it from waiting for a writer when the path is a FIFO, which the regular-file test
    // below then turns away.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Status::FromErrno("open " + path, errno);
    struct stat info {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that gets
    // mapped.
    if (::fstat(fd.get(), &info) != 0) return Status::FromErrno("stat " + path, errno);
    if (!S_ISREG(info.st_mode)) return Status::Error(Status::Code::kInvalid, path + " is not a regular file");
    if (static_cast<uint64_t>(info.st_size) > max_bytes) {
      return Status::Error(Status::Code::kInvalid,
                           path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    size_ = static_cast<size_t>(info.st_size);
    if (size_ == 0) return {};  // nothing to map: the signature covers no bytes
    // A mapping stays valid after its descriptor is closed, so only data_ and size_ need to be
    // kept.
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return Status::FromErrno("mmap " + path, errno);
    // Stored only after success: the destructor unmaps whatever is not null, and MAP_FAILED is not
    // null.
    data_ = data;
    return {};
  }

  // An empty file has no mapping, so this gives the address of a static byte, which with size() 0
  // is never read but spares the verifier a null pointer.
  const unsigned char* bytes() const {
    static constexpr unsigned char kNone = 0;
    return data_ != nullptr ? static_cast<const unsigned char*>(data_) : &kNone;
  }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  Result<std::string> result;
  const auto fail = [&result] {
    result.value.clear();
    result.status = Status::Error(Status::Code::kInvalid, "not base64");
    return result;
  };
  if (text.size() % 4 != 0) return fail();
  // At most two "=" count as padding. A third stays among the characters to decode, where ValueOf
  // refuses it, so "A===" fails.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  result.value.reserve(text.size() / 4 * 3);
  // `held` counts the low bits of `bits` not yet written out. It is at most 4 between characters,
  // so old bits shifted off the top are ones already used. "TWE=" gives 19, 22 and 4: 18 bits, of
  // which 16 become "Ma" and the last 2 are left over.
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = ValueOf(text[i]);
    if (value < 0) return fail();
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      result.value += static_cast<char>((bits >> held) & 0xff);
    }
  }
  // The bits left over in the last group are padding of the encoder and must be zero, so that each
  // byte string has exactly one text.
  if ((bits & ((1u << held) - 1)) != 0) return fail();
  return result;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read back as four 6-bit indexes. Missing bytes leave zero bits,
    // which is what DecodeBase64 demands of the leftover bits. The casts to unsigned char keep
    // bytes from 0x80 up from sign-extending into their neighbours.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

Status VerifyFileSignature(const std::string& path, std::string_view public_key, std::string_view signature,
                           uint64_t max_bytes) {
  const Result<std::string> key_bytes = DecodeBase64(public_key);
  // The length is tested apart from the decoding, since well-formed base64 can hold any number of
  // bytes.
  if (!key_bytes.ok() || key_bytes.value.size() != kPublicKeyBytes) {
    return Status::Error(Status::Code::kInvalid, "the public key is not base64 of 32 bytes");
  }
  const Result<std::string> signature_bytes = DecodeBase64(signature);
  if (!signature_bytes.ok() || signature_bytes.value.size() != kSignatureBytes) {
    return Status::Error(Status::Code::kInvalid, "the signature is not base64 of 64 bytes");
  }
  const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes.value.data()),
      key_bytes.value.size()));
  if (!key) return Status::Error(Status::Code::kInvalid, "the public key is not an Ed25519 key");
  Mapping file;
  if (Status mapped = file.Map(path, max_bytes); !mapped.ok()) return mapped;
  // Ed25519 as published (no pre-hash) reads the message in one piece: no digest is named.
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Status::Error("cannot set up the Ed25519 check");
  }
  const int verified =
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature_bytes.value.data()),
                       signature_bytes.value.size(), file.bytes(), file.size());
  // OpenSSL returns 1 only for a match; 0 and negative values both count as failure.
  if (verified != 1) return Status::Error("the signature does not match the file");
  return {};
}

}  // namespace tool
