/*
 * Builds the records by cycling through a table of awkward folders and names, putting the record's
 * number in place of "#". Records differ in id, folder and name and share the rest.
 */
#include "standin/hostile_files.h"

#include <ctime>

#include "standin/text.h"

namespace standin {

std::vector<CatalogFile> HostileFiles(long long count, const std::string& local_path, long long size) {
  struct Shape {
    const char* path;
    std::string name;  // "#" becomes the record's number
  };
  const Shape shapes[] = {
      {"../../", "climb-#.png"},
      {"a/../../", "climb-inside-#.png"},
      {"..\\..\\", "backslash-#.png"},
      {"/tmp/", "absolute-#.png"},
      {"hostile/", "../../name-climbs-#.png"},
      {"hostile/", ".."},
      {"hostile/", ""},
      {"hostile/", "ctl-\x01\x1b[31m\r\n\t\x7f-#.png"},
      {"hostile/", std::string(4090, 'L') + "-#.png"},
      {"hostile/bad-\xff\xfe/", "inv-\xc3\x28-\xed\xa0\x80-#.png"},
      {"hostile/", "ok-#.png"},
  };
  // The hash ids of a scan reach at most 2^48, so these start one above. The shift needs 1LL, as
  // an int is too narrow for it.
  constexpr long long kFirstId = (1LL << 48) + 1;
  std::vector<CatalogFile> files;
  files.reserve(static_cast<size_t>(count));
  const std::string now = FormatLocalTime(time(nullptr));
  for (long long i = 0; i < count; ++i) {
    // There are eleven shapes: record 10 is "ok-10.png" and record 11 starts again with
    // "climb-11.png".
    const Shape& shape = shapes[static_cast<size_t>(i) % std::size(shapes)];
    CatalogFile file;
    file.file_id = kFirstId + i;
    file.upload_id = 9001;
    file.path = shape.path;
    file.name = shape.name;
    // The names ".." and "" have no "#" and repeat unchanged.
    if (size_t hash = file.name.find('#'); hash != std::string::npos)
      file.name.replace(hash, 1, std::to_string(i));
    file.ext = "png";
    file.local_path = local_path;
    file.size = size;
    file.file_type = 1;
    file.start_time = now;
    file.expire_time = now + " 到期";
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace standin
