/*
 * Turns pixels, or text by way of a QR code, into the bytes of a PNG file, all in memory.
 * EncodeQrPng paints the grid from libqrencode into an RgbPicture and finishes through EncodePng,
 * the one function that calls libpng.
 */
#include "standin/png_image.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace standin {

tool::Result<std::string> EncodePng(const RgbPicture& picture) {
  tool::Result<std::string> result;
  // libpng gets only a raw pointer and would read past a short vector. The size_t cast comes first
  // so the product is not computed in int.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    result.status = tool::Status::Error("picture size and pixels do not match");
    return result;
  }
  // The simplified API reports errors through the image record, without longjmp through our frames.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer, this call only measures the size. The second call writes into a buffer of that
  // size.
  bool measured = png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr);
  if (measured) {
    result.value.resize(size);
    measured =
        png_image_write_to_memory(&image, result.value.data(), &size, 0, picture.pixels.data(), 0, nullptr);
    result.value.resize(size);
  }
  if (!measured) result.status = tool::Status::Error(std::string("libpng: ") + image.message);
  png_image_free(&image);
  return result;
}

tool::Result<std::string> EncodeQrPng(const std::string& text, int scale) {
  tool::Result<std::string> result;
  if (text.empty()) {
    result.status = tool::Status::Error("nothing to encode");
    return result;
  }
  // Version 0 lets the library pick the smallest symbol that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    result.status = tool::Status::Error("the text does not fit into a QR code");
    return result;
  }
  constexpr int kQuietZone = 4;
  // A 21-module code at scale 6 gives (21 + 8) * 6 = 174 pixels a side.
  const int modules = code->width + 2 * kQuietZone;
  RgbPicture picture{modules * scale, modules * scale, {}};
  // Starting all white leaves only the dark modules to paint and keeps the quiet zone blank.
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height * 3, 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: dark module
      for (int py = 0; py < scale; ++py) {
        // In that 174-pixel picture, module (0, 0) starts at row 24, column 24: byte (24 * 174 +
        // 24) * 3 = 12600. Each pass blackens 18 bytes, 6 pixels.
        size_t row = static_cast<size_t>((y + kQuietZone) * scale + py) * picture.width;
        size_t first = (row + static_cast<size_t>((x + kQuietZone) * scale)) * 3;
        std::fill_n(picture.pixels.begin() + static_cast<std::ptrdiff_t>(first), scale * 3, 0);
      }
    }
  }
  return EncodePng(picture);
}

}  // namespace standin
