// Picture sizes read from file headers, without decoding the picture.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standin {

struct PictureSize {
  long long width = 0;
  long long height = 0;
};

// The size stored in the header of a PNG, JPEG (any SOF kind) or GIF held in `bytes` (the file's first
// bytes; 64 KiB cover the headers of ordinary files). Empty when the bytes are none of these or the
// header is cut short. Thread-safe.
std::optional<PictureSize> ReadPictureSize(std::string_view bytes);

// ReadPictureSize on the first 256 KiB of the file `path`; empty when it cannot be read. Thread-safe.
std::optional<PictureSize> ReadPictureFileSize(const std::string& path);

}  // namespace standin
