// Saved pictures keep the time they were taken: the EXIF DateTimeOriginal of a picture (read with
// libexif), with its OffsetTimeOriginal when the picture carries one and else as local time, becomes
// the saved copy's modification time, so photo libraries sort the copies as the pictures were taken.
// Files without that date keep the time of the copy.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <libexif/exif-loader.h>

namespace client {

// Seconds since the epoch of an EXIF date "YYYY:MM:DD HH:MM:SS" with an optional offset "+HH:MM" or
// "-HH:MM" (empty: the local time zone); nothing for a date that is empty, all zeros or malformed.
std::optional<std::time_t> ExifDateToTime(std::string_view date, std::string_view offset);

// The time the picture in `path` was taken, from its EXIF data; nothing when it has none.
std::optional<std::time_t> PhotoTakenTime(const std::string& path);

// The time a picture was taken, from its EXIF data read piece by piece from the file's start (as its
// bytes go by for another reason): Feed each piece in order while it returns true (it wants more);
// Taken() then gives the time, nothing when the file has none. Reads as PhotoTakenTime does.
class PhotoDateReader {
 public:
  PhotoDateReader();
  ~PhotoDateReader();
  PhotoDateReader(const PhotoDateReader&) = delete;
  PhotoDateReader& operator=(const PhotoDateReader&) = delete;

  bool Feed(const char* data, size_t size);
  std::optional<std::time_t> Taken();

 private:
  ExifLoader* loader_;
};

// Sets the modification time of the open file `copy` (the copy of `source`, as named in a failure's log
// line) to `taken`; true when it did. A failure to set it is logged.
bool SetPhotoDate(std::time_t taken, const std::string& source, int copy);

// Sets the modification time of the open file `copy` (a descriptor, so that no link at the copy's name
// is ever followed) to the time the picture in `source` was taken, when it has one; true when it did.
// Leaves the file alone otherwise. A failure to set it is logged.
bool KeepPhotoDate(const std::string& source, int copy);

}  // namespace client
