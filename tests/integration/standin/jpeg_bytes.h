// Hand-made JPEG byte sequences for the tests: the marker segments that carry a picture's size, without
// picture data. No JPEG writer is needed to make them.
#pragma once

#include <string>

namespace standin_test {

// 0xFF, the marker, the big-endian length (payload + 2), the payload.
inline std::string JpegSegment(unsigned char marker, const std::string& payload) {
  size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         payload;
}

// A frame header (SOF0 baseline, SOF2 progressive, ...) of three components.
inline std::string JpegFrame(unsigned char marker, int width, int height) {
  std::string payload{8,
                      static_cast<char>(height >> 8),
                      static_cast<char>(height & 0xFF),
                      static_cast<char>(width >> 8),
                      static_cast<char>(width & 0xFF),
                      3};
  for (char id = 1; id <= 3; ++id) payload += std::string{id, 0x11, 0};
  return JpegSegment(marker, payload);
}

inline const std::string kJpegStart("\xFF\xD8", 2);
inline const std::string kJpegEnd("\xFF\xD9", 2);
inline std::string JfifSegment() {
  return JpegSegment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
}
// A Huffman table segment: its marker (C4) lies in the frame range but carries no size.
inline std::string HuffmanSegment() {
  return JpegSegment(0xC4, std::string(29, '\x01'));
}
inline std::string ScanAndEnd() {
  return JpegSegment(0xDA, std::string("\x03\x01\0\x02\x11\x03\x11\0\x3F\0", 10)) + "\x12\x34" + kJpegEnd;
}

// A baseline JPEG header of the given size, as a camera would start a file.
inline std::string MinimalJpeg(int width, int height, unsigned char frame = 0xC0) {
  return kJpegStart + JfifSegment() + HuffmanSegment() + JpegFrame(frame, width, height) + ScanAndEnd();
}

// A JPEG whose EXIF segment holds a thumbnail with a frame header of its own (160x120) before the main
// frame, with fill bytes before the main frame's marker.
inline std::string JpegWithExifThumbnail(int width, int height) {
  std::string thumbnail = kJpegStart + JpegFrame(0xC0, 160, 120) + kJpegEnd;
  return kJpegStart + JpegSegment(0xE1, std::string("Exif\0\0", 6) + thumbnail) + "\xFF\xFF" +
         JpegFrame(0xC2, width, height) + ScanAndEnd();
}

}  // namespace standin_test
