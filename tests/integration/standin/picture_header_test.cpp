// Picture sizes from file headers, the way the stand-in fills "width" and "height" of the file list.
#include <gtest/gtest.h>

#include "jpeg_bytes.h"
#include "standin/picture_header.h"
#include "standin/png_image.h"
#include "standin/sample_pictures.h"

namespace standin_test {
namespace {

TEST(PictureHeader, ReadsSizesOfEveryKindAndRefusesTheRest) {
  const std::string png = standin::EncodePng(standin::MakeGradient(37, 91, 0)).value;
  // Width and height differ in each readable case, so swapped sides would show. The cut cases end
  // inside the size: the JPEG keeps marker, length, precision and one height byte, the PNG's 20
  // bytes end after the width. The GIF stores its sides low byte first: 40 01 is 0x0140, or 320.
  const std::string full = MinimalJpeg(1024, 768);
  struct Case {
    const char* name;
    std::string bytes;
    long long width;  // -1: no size
    long long height;
  } cases[] = {
      {"png", png, 37, 91},
      {"baseline jpeg", full, 1024, 768},
      {"progressive jpeg", MinimalJpeg(3000, 4000, 0xC2), 3000, 4000},
      {"exif thumbnail before the frame", JpegWithExifThumbnail(4032, 3024), 4032, 3024},
      {"gif", std::string("GIF89a\x40\x01\xF0\x00", 10), 320, 240},
      {"jpeg cut inside the frame header", full.substr(0, full.find("\xFF\xC0") + 6), -1, -1},
      {"jpeg without a frame", kJpegStart + JfifSegment() + ScanAndEnd(), -1, -1},
      {"png cut before the size", png.substr(0, 20), -1, -1},
      {"text", "not a picture", -1, -1},
      {"empty", "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<standin::PictureSize> size = standin::ReadPictureSize(c.bytes);
    if (c.width < 0) {
      EXPECT_FALSE(size.has_value());
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test before the empty optional would be
    // dereferenced below.
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
  }
}

}  // namespace
}  // namespace standin_test
