/*
 * Builds an in-memory list of files and answers lookups by id. Scan walks a folder tree into a
 * plain vector and passes it to Add, which settles id collisions and fills the id index and size
 * total. AddGenerated stores one template record and an id range per folder. ForEach expands those
 * ranges into single records, while count and Find work from the ranges alone. Listing order is
 * files_ first, then the generated folders in the order they were added.
 */
#include "standin/catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "standin/picture_header.h"
#include "standin/text.h"

namespace standin {
namespace fs = std::filesystem;
namespace {

// Expects the extension in lower case and without its dot, since the comparison is exact; an empty
// or unlisted one gives 3.
int FileTypeOf(const std::string& ext) {
  static const char* const kPictures[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "heic"};
  static const char* const kVideos[] = {"mp4", "mov", "avi", "mkv"};
  for (const char* e : kPictures)
    if (ext == e) return 1;
  for (const char* e : kVideos)
    if (ext == e) return 2;
  return 3;
}

// 64-bit FNV-1a.
unsigned long long Hash(const std::string& text) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// State carried through the whole recursion, so upload ids keep counting across folders and all
// records share one expiry text.
struct Walk {
  std::vector<CatalogFile>* files;
  long long next_upload_id = 1001;
  std::string expire_time;
};

void ScanFolder(const fs::path& folder, const std::string& relative, Walk* walk) {
  std::vector<fs::path> files, folders;
  std::error_code error;
  // A folder that cannot be opened yields the end iterator and adds nothing.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    fs::file_status status = it->symlink_status(error);  // symlink_status: links are never followed
    // The increment overwrites the error, so one unreadable entry does not end the listing.
    if (error) continue;
    if (fs::is_regular_file(status)) files.push_back(it->path());
    if (fs::is_directory(status)) folders.push_back(it->path());
  }
  // Directory iteration order is unspecified; sorting keeps list order and upload ids repeatable
  // for an unchanged tree.
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  // Folders without files of their own use up no id, so their 0 never reaches a record.
  const long long upload_id = files.empty() ? 0 : walk->next_upload_id++;
  for (const fs::path& file : files) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) continue;
    CatalogFile record;
    record.upload_id = upload_id;
    record.path = relative.empty() ? "./" : relative;
    record.name = file.filename().string();
    record.ext = file.extension().string();
    // Drops the dot: "A.JPG" gives ".JPG", then "JPG", and "jpg" after the lowering that
    // FileTypeOf relies on.
    if (!record.ext.empty()) record.ext.erase(0, 1);
    std::transform(record.ext.begin(), record.ext.end(), record.ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    record.local_path = file.string();
    record.size = static_cast<long long>(info.st_size);
    record.file_type = FileTypeOf(record.ext);
    if (auto size = ReadPictureFileSize(record.local_path)) {
      record.width = size->width;
      record.height = size->height;
    }
    record.start_time = FormatLocalTime(info.st_mtime);
    record.expire_time = walk->expire_time;
    // A client caches files by id across runs: an id that changes with the content keeps a stale copy
    // from being shown for a different file. 48 bits keep ids exact in script numbers.
    record.file_id = static_cast<long long>(Hash(relative + record.name + "|" + std::to_string(info.st_size) +
                                                 "|" + std::to_string(info.st_mtim.tv_sec) + "." +
                                                 std::to_string(info.st_mtim.tv_nsec)) &
                                            0xFFFFFFFFFFFFULL) +
                     1;
    walk->files->push_back(std::move(record));
  }
  // Recursing only after this folder's files are stored puts them ahead of its sub-folders; the
  // prefix grows from "" to "a/" to "a/b/".
  for (const fs::path& sub : folders) ScanFolder(sub, relative + sub.filename().string() + "/", walk);
}

}  // namespace

tool::Result<Catalog> Catalog::Scan(const std::string& root) {
  tool::Result<Catalog> result;
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    result.status = tool::Status::Error("not a folder: " + root);
    return result;
  }
  std::vector<CatalogFile> files;
  Walk walk{&files, 1001, FormatLocalTime(time(nullptr) + 30 * 24 * 3600) + " 到期"};
  ScanFolder(fs::absolute(root, error), "", &walk);
  result.value.Add(std::move(files));
  return result;
}

void Catalog::Add(std::vector<CatalogFile> files) {
  files_.reserve(files_.size() + files.size());
  for (CatalogFile& file : files) {
    while (by_id_.count(file.file_id)) ++file.file_id;  // the rare collision: next free id
    // The size before the push is the index this file will get. Indexes, unlike pointers, stay
    // valid when the vector grows.
    by_id_[file.file_id] = files_.size();
    total_size_ += file.size;
    files_.push_back(std::move(file));
  }
}

void Catalog::AddGenerated(std::string path, long long count, const CatalogFile& picture) {
  constexpr long long kFirstId = (1LL << 49) + 1;
  GeneratedFolder folder;
  folder.path = std::move(path);
  folder.count = count;
  // Ranges follow each other without gaps: after a first folder of 3 files, the second starts at
  // kFirstId + 3.
  folder.first_id = generated_.empty() ? kFirstId : generated_.back().first_id + generated_.back().count;
  folder.upload_id = 50001 + static_cast<long long>(generated_.size());
  folder.picture = picture;
  folder.picture.path = folder.path;
  folder.picture.upload_id = folder.upload_id;
  total_size_ += count * picture.size;
  generated_.push_back(std::move(folder));
}

void Catalog::ForEach(const std::function<void(const CatalogFile&)>& visit) const {
  for (const CatalogFile& file : files_) visit(file);
  for (const GeneratedFolder& folder : generated_) {
    // One copy serves the whole folder; only id and name change per file, so a visitor must copy
    // what it wants to keep.
    CatalogFile file = folder.picture;
    for (long long i = 0; i < folder.count; ++i) {
      file.file_id = folder.first_id + i;
      file.name = "pic-" + std::to_string(i + 1) + "." + folder.picture.ext;
      visit(file);
    }
  }
}

long long Catalog::count() const {
  long long count = static_cast<long long>(files_.size());
  for (const GeneratedFolder& folder : generated_) count += folder.count;
  return count;
}

const CatalogFile* Catalog::Find(long long file_id) const {
  for (const GeneratedFolder& folder : generated_) {
    // The range is half-open, so a folder with a count of 0 matches nothing. The shared record
    // keeps the template's own file_id and name, not those of the requested file.
    if (file_id >= folder.first_id && file_id < folder.first_id + folder.count) return &folder.picture;
  }
  auto it = by_id_.find(file_id);
  // The pointer leads into files_, so a later Add can invalidate it.
  return it == by_id_.end() ? nullptr : &files_[it->second];
}

}  // namespace standin
