// PNG pictures made in memory with libpng: QR codes, sample pictures, the icon of files that are not
// pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/status.h"

namespace standin {

// An 8-bit RGB picture, rows top to bottom, 3 bytes per pixel.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// The PNG file bytes of `picture`. Fails when libpng refuses it (empty or inconsistent size).
// Thread-safe.
tool::Result<std::string> EncodePng(const RgbPicture& picture);

// The PNG file bytes of a black-on-white QR code that encodes `text` as 8-bit data (error correction
// level M), `scale` pixels per module, with the standard quiet zone of 4 modules. Fails when the text
// is empty or too long for a QR code. Thread-safe.
tool::Result<std::string> EncodeQrPng(const std::string& text, int scale = 6);

}  // namespace standin
