// Ed25519 signatures of files, with the keys and signatures as base64 texts. Thread-safe; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tool/status.h"

namespace tool {

// The bytes of the standard base64 text `text` (RFC 4648 alphabet "+/", "=" padding to a multiple of four
// characters, nothing else: no line breaks, no spaces). Fails, with an empty value, on any other text.
Result<std::string> DecodeBase64(std::string_view text);

// The standard base64 text of `bytes`, padded with "=".
std::string EncodeBase64(std::string_view bytes);

// Checks that `signature` (base64 of the 64-byte signature) is the Ed25519 signature, by the holder of
// `public_key` (base64 of the raw 32-byte key), of every byte of the file at `path`. The file is mapped
// into memory, not read, and must be a regular file of at most `max_bytes` bytes; a symbolic link is not
// followed. The failure texts: "the public key is not base64 of 32 bytes", "the signature is not base64
// of 64 bytes", "the signature does not match the file", or the system's for the file.
Status VerifyFileSignature(const std::string& path, std::string_view public_key, std::string_view signature,
                           uint64_t max_bytes);

}  // namespace tool
