// The account's files when no pictures folder is given: a few real PNG pictures of different shapes and
// a text file, in nested folders.
#pragma once

#include <string>

#include "standin/png_image.h"
#include "tool/status.h"

namespace standin {

// Writes the sample files below `dir` (which must exist):
//   ./wide-800x450.png
//   2024/square-400x400.png, 2024/说明.txt
//   2024/夏天/tall-450x800.png, 2024/夏天/wide-960x540.png
//   2024/夏天/海边/tall-300x600.png
// Every file gets the same fixed modification time, so file ids (derived from path, size and time) stay
// the same from run to run and a client's cache stays valid. Thread-safe for distinct folders.
tool::Status MakeSamplePictures(const std::string& dir);

// A gradient picture of the given size with a diagonal band, tinted by `hue` (0..5).
RgbPicture MakeGradient(int width, int height, int hue);

}  // namespace standin
