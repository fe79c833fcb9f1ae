// Saved pictures keep the time they were taken: the EXIF DateTimeOriginal of a picture (read with
// libexif), with its OffsetTimeOriginal when the picture carries one and else as local time, becomes
// the saved copy's modification time, so photo libraries sort the copies as the pictures were taken.
// Files without that date keep the time of the copy.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// Seconds since the epoch of an EXIF date "YYYY:MM:DD HH:MM:SS" with an optional offset "+HH:MM" or
// "-HH:MM" (empty: the local time zone); nothing for a date that is empty, all zeros or malformed.
std::optional<std::time_t> ExifDateToTime(std::string_view date, std::string_view offset);

// The time the picture in `path` was taken, from its EXIF data; nothing when it has none.
std::optional<std::time_t> PhotoTakenTime(const std::string& path);

// Sets the modification time of the open file `copy` (a descriptor, so that no link at the copy's name
// is ever followed) to the time the picture in `source` was taken, when it has one; true when it did.
// Leaves the file alone otherwise. A failure to set it is logged.
bool KeepPhotoDate(const std::string& source, int copy);

}  // namespace client
