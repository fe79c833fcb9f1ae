#include "standin/picture_header.h"

#include <fstream>

namespace standin {
namespace {

unsigned Byte(std::string_view b, size_t i) {
  return static_cast<unsigned char>(b[i]);
}
long long Big16(std::string_view b, size_t i) {
  return (Byte(b, i) << 8) | Byte(b, i + 1);
}
long long Big32(std::string_view b, size_t i) {
  return (Big16(b, i) << 16) | Big16(b, i + 2);
}
long long Little16(std::string_view b, size_t i) {
  return Byte(b, i) | (Byte(b, i + 1) << 8);
}

std::optional<PictureSize> ReadPng(std::string_view b) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return PictureSize{Big32(b, 16), Big32(b, 20)};
}

// Start-of-frame markers carry the size; C4 (Huffman tables), C8 (reserved) and CC (arithmetic
// conditioning) share the range but are not frames.
bool IsStartOfFrame(unsigned marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<PictureSize> ReadJpeg(std::string_view b) {
  // Walks the marker segments by their lengths, so bytes inside segments (an EXIF thumbnail has a
  // frame header of its own) are never taken for markers.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (Byte(b, i) != 0xFF) return std::nullopt;
    unsigned marker = Byte(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    long long length = Big16(b, i + 2);
    if (length < 2) return std::nullopt;
    if (IsStartOfFrame(marker)) {
      // length(2) precision(1) height(2) width(2)
      if (i + 9 > b.size()) return std::nullopt;
      return PictureSize{Big16(b, i + 7), Big16(b, i + 5)};
    }
    i += 2 + static_cast<size_t>(length);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PictureSize> ReadPictureSize(std::string_view bytes) {
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ReadPng(bytes);
  if (bytes.size() >= 3 && Byte(bytes, 0) == 0xFF && Byte(bytes, 1) == 0xD8 && Byte(bytes, 2) == 0xFF)
    return ReadJpeg(bytes);
  if (bytes.size() >= 10 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a"))
    return PictureSize{Little16(bytes, 6), Little16(bytes, 8)};
  return std::nullopt;
}

std::optional<PictureSize> ReadPictureFileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(256 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return ReadPictureSize(head);
}

}  // namespace standin
