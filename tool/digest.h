// MD5 and SHA-1 digests as lowercase hexadecimal text, of a text or of a file read in pieces.
// All routines are thread-safe and keep no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool/status.h"

namespace tool {

// 32 lowercase hexadecimal characters: the MD5 digest of the bytes of `text`.
std::string Md5Hex(std::string_view text);

// 40 lowercase hexadecimal characters: the SHA-1 digest of the bytes of `text`.
std::string Sha1Hex(std::string_view text);

struct FileDigests {
  std::string md5;   // 32 lowercase hexadecimal characters
  std::string sha1;  // 40 lowercase hexadecimal characters
};

// Both digests of bytes that arrive in pieces (a download as it is written), fed in order. Each digest
// runs on a thread of its own, so that both keep up with the bytes; the threads end in Finish or with the
// object. At most 8 MB wait for a digest: Update waits for room beyond that. One owner; not for several
// threads at once.
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  void Update(std::string_view bytes);
  // Both digests of everything fed; empty texts when a digest could not be computed.
  FileDigests Finish();

 private:
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

// Both digests of the file at `path`, read once through a fixed buffer, so files of any size pass.
// Fails with "open <path>: <reason>" or "read <path>: <reason>"; the digests are then empty.
Result<FileDigests> DigestFile(const std::string& path);

}  // namespace tool
