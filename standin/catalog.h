// The account's files: every regular file below the pictures folder, with the records that the file
// list reports and the local path that the file URLs serve.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool/status.h"

namespace standin {

struct CatalogFile {
  long long file_id = 0;    // unique within the catalog; derived from path, size and modification time
  long long upload_id = 0;  // shared by the files of one folder
  std::string path;         // folder relative to the root, "/" after every name; "./" at the root
  std::string name;         // file name
  std::string ext;          // extension without the dot, lower case; empty when there is none
  std::string local_path;   // absolute path on this machine
  long long size = 0;
  long long width = 0;  // from the picture's header; 0 when unknown
  long long height = 0;
  int file_type = 3;        // 1 picture, 2 video, 3 other
  std::string start_time;   // modification time, "YYYY-MM-DD HH:MM:SS"
  std::string expire_time;  // shown on the tile
};

class Catalog {
 public:
  // Lists every regular file below `root` at any depth: in each folder its files by name, then its
  // sub-folders by name. Symbolic links are skipped, so nothing outside `root` is ever listed. Fails
  // when `root` is not a readable folder; unreadable sub-folders are skipped.
  static tool::Result<Catalog> Scan(const std::string& root);

  // Appends `files` behind the scanned ones (an id already taken moves to the next free one). Call
  // before the catalog is shared.
  void Add(std::vector<CatalogFile> files);

  // Adds a folder of `count` generated pictures behind every file so far: "pic-1.png" up to "pic-COUNT.png"
  // in folder `path` ("a/b/", "./" at the root), one upload of their own, ids from 2^49 + 1 up (above the
  // ids of Scan and of HostileFiles), each the picture `picture` (its local path, size, type, size in
  // pixels and times). Nothing per file is kept: a million of them cost what one costs. Call before
  // the catalog is shared.
  void AddGenerated(std::string path, long long count, const CatalogFile& picture);

  // The files added with Scan and Add, without the generated ones.
  const std::vector<CatalogFile>& files() const { return files_; }
  // Every file in list order, generated ones included, each handed to `visit` (a generated file's record
  // is valid during the call only).
  void ForEach(const std::function<void(const CatalogFile&)>& visit) const;
  // Every file's count, generated ones included.
  long long count() const;
  // The file with that id; nullptr when there is none. For a generated file: the record of the picture
  // it serves, which it shares with its folder (same bytes, type and extension). The catalog does not
  // change after Scan, so concurrent readers need no lock.
  const CatalogFile* Find(long long file_id) const;
  long long total_size() const { return total_size_; }

 private:
  struct GeneratedFolder {
    std::string path;
    long long count = 0;
    long long first_id = 0;
    long long upload_id = 0;
    CatalogFile picture;
  };

  std::vector<CatalogFile> files_;
  std::vector<GeneratedFolder> generated_;
  std::map<long long, size_t> by_id_;
  long long total_size_ = 0;
};

}  // namespace standin
