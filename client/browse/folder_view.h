// The folder view's pure logic: which files and sub-folders a folder holds, derived from the full file
// list's paths alone, and the HTML of its tiles and path bar built from the page's templates. No engine,
// no state, no locks: the rendering task (browse.h) feeds it and the benchmark times it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cloud/cloud_records.h"

namespace client {

// What one folder holds, as one rendering derives it.
struct FolderContent {
  // Keys of the files directly in the folder, in full-list order.
  std::vector<std::int64_t> file_keys;
  // Names of its sub-folders, each once, in ascending byte order; a folder key is a position here.
  std::vector<std::string> dirList;
  // The full list holds two neighbours from different uploads (the earlier one's id not 0).
  bool mixed_uploads = false;
};

// Walks `all` in order and derives the content of the folder `listPath` ("" for the root, else names
// each followed by "/"). A file whose Path is "./" counts as one at the root. A file lies in the folder
// when its path begins with `listPath`; it lies directly in it when nothing is left after that prefix,
// else the rest up to its first "/" names a sub-folder.
FolderContent DeriveFolder(std::span<const FileData> all, std::string_view listPath);

// The template kinds the page supplies.
enum class TemplateKind { kDir, kFile, kFileW, kFileH, kNav };
inline constexpr int kTemplateKinds = 5;
// The page's name of a kind: "dir", "file", "filew", "fileh", "nav".
const char* TemplateName(TemplateKind kind);

// The template a file's tile takes: "filew" for a picture wider than high (height above 0), "fileh"
// for one higher than wide (width above 0), "file" otherwise.
TemplateKind FileTemplateKind(const FileData& file);

// A template split once at its placeholders, so that a tile is built by appending its pieces and the
// values, never by searching. Every occurrence of a placeholder is filled. Values are inserted as they
// are given and never searched again, so a name that reads like a placeholder stays as it is.
class TileTemplate {
 public:
  TileTemplate() = default;
  // Splits `text` at every occurrence of the placeholders of `kind` (Placeholders(kind)).
  TileTemplate(TemplateKind kind, std::string_view text);

  // Appends the template with slot i filled by values[i] (already in its final form).
  void Append(std::string& out, std::span<const std::string_view> values) const;
  // The length Append adds for values of these lengths.
  size_t Length(std::span<const size_t> value_lengths) const;
  bool empty() const { return pieces_.empty(); }

 private:
  struct Piece {
    std::string literal;  // text before the slot
    int slot = -1;        // index into the values; -1 after the last literal
  };
  std::vector<Piece> pieces_;
};

// The templates of one rendering, each fetched at most once; a kind never fetched stays empty and
// yields nothing.
struct TemplateSet {
  TileTemplate kinds[kTemplateKinds];
  const TileTemplate& operator[](TemplateKind kind) const { return kinds[static_cast<int>(kind)]; }
  TileTemplate& operator[](TemplateKind kind) { return kinds[static_cast<int>(kind)]; }
};

// The folder image of every folder tile.
inline constexpr const char* kDirPicture = "file://source/img/dir.png";

// The tiles of `content`: a "dir" tile per sub-folder in dirList order ({{.key}} its position, {{.src}}
// kDirPicture, {{.name}} its name), then a file tile per file in file_keys order ({{.key}}, {{.file_type}},
// {{.file_id}}, {{.src}} ThumbUrl, {{.name}} FileName, {{.file_expire_time}} FileExpireTime). Texts
// from the service are HTML-escaped.
std::string BuildTiles(std::span<const FileData> all, const FolderContent& content,
                       const TemplateSet& templates);
// The same, appended to `out`, whose capacity is grown once to the exact size needed (and kept when
// the caller reuses the string).
void AppendTiles(std::string& out, std::span<const FileData> all, const FolderContent& content,
                 const TemplateSet& templates);

// The number of tiles of `content`: its folder tiles, then its file tiles. A tile's position counts
// from 0 in that order.
inline size_t TileCount(const FolderContent& content) {
  return content.dirList.size() + content.file_keys.size();
}

// Appends to `out` the tiles of `content` from position `first` on, as AppendTiles builds them, and
// stops after `max_tiles` tiles or once `out` has grown by `max_bytes` or more; at least one tile is
// appended while any is left. Returns the position after the last tile appended. A folder's tiles are
// sent to the page in such pieces, each of bounded size.
// `thumb_src`, when given, writes each file tile's {{.src}} value in its final, HTML-safe form (the
// local URL the client serves the thumbnail under) instead of ThumbUrl.
using ThumbSrc = std::function<void(std::string& out, const FileData& file)>;
size_t AppendTilePiece(std::string& out, std::span<const FileData> all, const FolderContent& content,
                       const TemplateSet& templates, size_t first, size_t max_tiles, size_t max_bytes,
                       const ThumbSrc& thumb_src = {});

// The text of the file count: "当前目录共" N "个文件".
std::string FileCountText(size_t files);

// The path bar of `listPath` from the "nav" template: empty at the root; else the root entry
// ({{.nav}} "nav", {{.path}} "", {{.dir}} "/"), an entry per folder on the way ({{.nav}} "nav",
// {{.path}} the folder's path with a backslash before every double quote, {{.dir}} its name and "/"),
// and the current folder's entry ({{.nav}} "", {{.path}} "", {{.dir}} its name and "/"). Paths and
// labels are HTML-escaped after that.
std::string BuildPathBar(std::string_view listPath, const TileTemplate& nav);

// The placeholders of each kind, in the order their values are given to TileTemplate::Append.
std::span<const std::string_view> Placeholders(TemplateKind kind);

}  // namespace client
