// A saved picture's EXIF date read with libexif and set as its copy's modification time.
#include "client/batch/photo_date.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "tool/log.h"
#include "tool/status.h"

namespace client {
namespace {

// OffsetTimeOriginal (EXIF 2.31), looked up by number: older libexif versions lack its name.
constexpr int kOffsetTimeOriginal = 0x9011;

// Reads the number that fills exactly `length` characters from `at`. from_chars stops at the first
// character it cannot use, so the end is compared too: "2:" as a two-character field yields 2 but
// stops one short and is refused.
bool Number(std::string_view text, size_t at, size_t length, int& value) {
  if (at + length > text.size()) return false;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + length, value);
  return error == std::errc() && end == first + length;
}

// Gives back the reference the caller holds, so each early return below still releases the data.
struct ExifDataFree {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The entry's ASCII text, without trailing NULs and spaces.
std::string EntryText(ExifEntry* entry) {
  // The bytes are read as text only when the entry says they are ASCII; a missing entry gives "",
  // which later counts as no date or no offset.
  if (entry == nullptr || entry->data == nullptr || entry->format != EXIF_FORMAT_ASCII) return "";
  std::string text(reinterpret_cast<const char*>(entry->data), entry->size);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  // A NUL inside the value ends the text, as it would for a C string; whatever follows it is
  // dropped.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

std::optional<std::time_t> ExifDateToTime(std::string_view date, std::string_view offset) {
  // "YYYY:MM:DD HH:MM:SS"
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes first because the separators are then read by fixed position. Text after
  // the 19th character is ignored.
  if (date.size() < 19 || date[4] != ':' || date[7] != ':' || date[10] != ' ' || date[13] != ':' ||
      date[16] != ':' || !Number(date, 0, 4, year) || !Number(date, 5, 2, month) ||
      !Number(date, 8, 2, day) || !Number(date, 11, 2, hour) || !Number(date, 14, 2, minute) ||
      !Number(date, 17, 2, second)) {
    return std::nullopt;
  }
  // A date of all zeros passes the layout test and is refused here. Second 60 is let through for a
  // leap second, which the conversion below carries into the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  int offset_hours = 0, offset_minutes = 0;
  // An offset that is missing, malformed or beyond 14:59 does not discard the date: it is then
  // read as local time.
  const bool has_offset = offset.size() >= 6 && (offset[0] == '+' || offset[0] == '-') && offset[3] == ':' &&
                          Number(offset, 1, 2, offset_hours) && Number(offset, 4, 2, offset_minutes) &&
                          offset_hours <= 14 && offset_minutes <= 59;
  if (!has_offset) {
    // A negative value lets mktime work out whether daylight saving time applied on that date; 0
    // would force standard time and could shift summer pictures by an hour.
    when.tm_isdst = -1;
    const std::time_t local = std::mktime(&when);
    if (local == static_cast<std::time_t>(-1)) return std::nullopt;
    return local;
  }
  const std::time_t utc = ::timegm(&when);
  if (utc == static_cast<std::time_t>(-1)) return std::nullopt;
  // A clock east of Greenwich runs ahead of UTC, so a positive offset is subtracted: 12:00:00 at
  // "+08:00" has a shift of 28800 seconds and becomes 04:00:00 UTC.
  const std::time_t shift = (offset_hours * 3600 + offset_minutes * 60) * (offset[0] == '-' ? -1 : 1);
  return utc - shift;
}

namespace {

// Shared by the path reader and the piecewise reader, so both judge a picture alike. `data` may be
// null and stays the caller's.
std::optional<std::time_t> TakenTime(ExifData* data) {
  if (data == nullptr) return std::nullopt;
  ExifContent* exif = data->ifd[EXIF_IFD_EXIF];
  if (exif == nullptr) return std::nullopt;
  const std::string date = EntryText(exif_content_get_entry(exif, EXIF_TAG_DATE_TIME_ORIGINAL));
  const std::string offset = EntryText(exif_content_get_entry(exif, static_cast<ExifTag>(kOffsetTimeOriginal)));
  return ExifDateToTime(date, offset);
}

}  // namespace

std::optional<std::time_t> PhotoTakenTime(const std::string& path) {
  std::unique_ptr<ExifData, ExifDataFree> data(exif_data_new_from_file(path.c_str()));
  return TakenTime(data.get());
}

PhotoDateReader::PhotoDateReader() : loader_(exif_loader_new()) {}

PhotoDateReader::~PhotoDateReader() {
  if (loader_ != nullptr) exif_loader_unref(loader_);
}

bool PhotoDateReader::Feed(const char* data, size_t size) {
  // False tells the caller to stop feeding, so an empty piece ends the reading just as a loader
  // that could not be made does.
  if (loader_ == nullptr || size == 0) return false;
  // libexif takes the bytes as unsigned and not const; it copies what it keeps.
  auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(data));
  return exif_loader_write(loader_, bytes, static_cast<unsigned int>(size)) != 0;
}

std::optional<std::time_t> PhotoDateReader::Taken() {
  if (loader_ == nullptr) return std::nullopt;
  // The loader hands out a new ExifData with its own reference, released here; it is null when the
  // pieces fed held no EXIF data, which TakenTime accepts.
  std::unique_ptr<ExifData, ExifDataFree> data(exif_loader_get_data(loader_));
  return TakenTime(data.get());
}

bool SetPhotoDate(std::time_t taken, const std::string& source, int copy) {
  // The first entry is the access time, left as it is; the second is the modification time, in
  // whole seconds since EXIF's main date field has no fractions.
  const timespec times[2] = {{0, UTIME_OMIT}, {taken, 0}};
  if (::futimens(copy, times) == 0) return true;
  tool::Log("cannot give the saved copy the time the picture was taken: ",
            tool::Status::FromErrno("futimens " + source, errno).text());
  return false;
}

bool KeepPhotoDate(const std::string& source, int copy) {
  const std::optional<std::time_t> taken = PhotoTakenTime(source);
  return taken && SetPhotoDate(*taken, source, copy);
}

}  // namespace client
