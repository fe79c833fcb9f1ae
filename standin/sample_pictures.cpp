/*
 * Draws gradient pictures and writes a fixed tree of them, plus one text file, to disk.
 * MakeSamplePictures takes the table entries in order, makes each folder, gets the bytes from
 * MakeGradient and EncodePng or from the fixed text, and has WriteFile store and date them. The
 * first failure is returned at once, and files already written stay.
 */
#include "standin/sample_pictures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace standin {
namespace {

struct SampleFile {
  const char* folder;  // relative, "" for the root
  const char* name;
  int width;  // 0: the text file
  int height;
  int hue;
};

constexpr SampleFile kSamples[] = {
    {"", "wide-800x450.png", 800, 450, 0},
    {"2024", "square-400x400.png", 400, 400, 1},
    {"2024", "说明.txt", 0, 0, 0},
    {"2024/夏天", "tall-450x800.png", 450, 800, 2},
    {"2024/夏天", "wide-960x540.png", 960, 540, 3},
    {"2024/夏天/海边", "tall-300x600.png", 300, 600, 4},
};

constexpr char kText[] =
    "这是示例文件夹里的一个文本文件，不是图片。\nA text file among the sample pictures: not a picture.\n";

// 2024-06-01 08:00:00 UTC.
constexpr time_t kFixedTime = 1717228800;

tool::Status WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, because buffered bytes may reach the disk only then; a failed open or
  // write shows here too.
  if (!out) return tool::Status::Error("cannot write " + path.string());
  struct timespec times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);  // a different time only changes the file ids
  return {};
}

}  // namespace

RgbPicture MakeGradient(int width, int height, int hue) {
  static constexpr uint8_t kTints[6][3] = {{230, 120, 60}, {60, 160, 230}, {90, 200, 110},
                                           {200, 90, 190}, {240, 200, 60}, {120, 110, 230}};
  // The remainder keeps larger hues inside the table; `hue` must not be negative.
  const uint8_t* tint = kTints[hue % 6];
  RgbPicture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Light at the top left, the tint at the bottom right, a white band along the diagonal about a
      // fortieth of the picture wide (a pixel at least: a small picture keeps its colours).
      int shade = 255 * (x + y) / (width + height);
      // Compares x/width with y/height without dividing. At 24x16 the limit is 40 * 1, so in the
      // top row x = 2 (32) is white and x = 3 (48) is tinted.
      bool band = std::abs(x * height - y * width) < (width + height) * std::max(1, std::min(width, height) / 40);
      uint8_t* px = &picture.pixels[(static_cast<size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c)
        px[c] = band ? 255 : static_cast<uint8_t>(255 - (255 - tint[c]) * shade / 255);
    }
  }
  return picture;
}

tool::Status MakeSamplePictures(const std::string& dir) {
  const std::filesystem::path root(dir);
  for (const SampleFile& sample : kSamples) {
    std::filesystem::path folder = root / std::filesystem::path(sample.folder);
    std::error_code error;
    // Creates missing parents too, and a folder left by an earlier entry is no error.
    std::filesystem::create_directories(folder, error);
    if (error) return tool::Status::Error("cannot create " + folder.string() + ": " + error.message());
    std::string bytes = kText;
    if (sample.width > 0) {
      tool::Result<std::string> png = EncodePng(MakeGradient(sample.width, sample.height, sample.hue));
      if (!png.ok()) return png.status;
      bytes = std::move(png.value);
    }
    tool::Status written = WriteFile(folder / std::filesystem::path(sample.name), bytes);
    if (!written.ok()) return written;
  }
  return {};
}

}  // namespace standin
