// The folder view's files, sub-folders and the HTML of its tiles and path bar.
#include "client/browse/folder_view.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "client/browse/service_text.h"

namespace client {
namespace {

// A placeholder's index in its array is the slot a parsed template stores, so the arrays for
// folder and file tiles must keep the order of the values in AppendTilePiece and the lengths in
// TilesLength.
constexpr std::string_view kDirPlaceholders[] = {"{{.key}}", "{{.src}}", "{{.name}}"};
constexpr std::string_view kFilePlaceholders[] = {"{{.key}}", "{{.file_type}}", "{{.file_id}}",
                                                  "{{.src}}", "{{.name}}",      "{{.file_expire_time}}"};
// The same order as the values in BuildPathBar's entry: link, path, label.
constexpr std::string_view kNavPlaceholders[] = {"{{.nav}}", "{{.path}}", "{{.dir}}"};

// A decimal number in a small buffer of its own.
class Decimal {
 public:
  explicit Decimal(std::int64_t value) {
    auto [end, ec] = std::to_chars(buffer_, buffer_ + sizeof buffer_, value);
    (void)ec;  // 24 bytes hold every 64-bit number
    size_ = static_cast<size_t>(end - buffer_);
  }
  // The view points into this object's buffer, so the Decimal must outlive each use of the view.
  std::string_view view() const { return {buffer_, size_}; }

 private:
  char buffer_[24];
  size_t size_ = 0;
};

}  // namespace

// One pass over the whole list sorts each record below listPath into a file of this folder or a
// sub-folder name. With listPath "a/", a record with path "a/" gives a file key, while "a/b/" and
// "a/b/c/" together give the single folder "b".
FolderContent DeriveFolder(std::span<const FileData> all, std::string_view listPath) {
  FolderContent content;
  // Holds views, not copies, so the path text must stay in place until the loop ends.
  std::unordered_set<std::string_view> seen;
  std::int64_t previous_upload = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    const FileData& file = all[k];
    std::string_view path = file.Path();
    // "./" means the top folder too; without this line such files would appear under a sub-folder
    // named ".".
    if (path == "./") path = {};
    // Compared before the folder filter, so the flag speaks for the whole list and not just this
    // folder. Each record is compared with the one before it, and a previous id of 0 is skipped.
    if (previous_upload != 0 && previous_upload != file.UploadId) content.mixed_uploads = true;
    previous_upload = file.UploadId;
    if (!listPath.empty()) {
      if (!path.starts_with(listPath)) continue;
      path.remove_prefix(listPath.size());
    }
    if (path.empty()) {
      content.file_keys.push_back(static_cast<std::int64_t>(k));
      continue;
    }
    // Without a slash find returns npos, and substr then takes the whole rest as the name.
    std::string_view name = path.substr(0, path.find('/'));
    if (seen.insert(name).second) content.dirList.emplace_back(name);
  }
  // A folder's position after this sort is its key in the tiles, the one getDirPath looks up, so
  // the order must not change afterwards.
  std::sort(content.dirList.begin(), content.dirList.end());
  return content;
}

const char* TemplateName(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::kDir:
      return "dir";
    case TemplateKind::kFile:
      return "file";
    case TemplateKind::kFileW:
      return "filew";
    case TemplateKind::kFileH:
      return "fileh";
    case TemplateKind::kNav:
      return "nav";
  }
  return "";
}

// A missing dimension counts as no orientation: 800 by 600 gives kFileW, 600 by 800 kFileH, and
// 800 by 0 or a square kFile.
TemplateKind FileTemplateKind(const FileData& file) {
  if (file.Height > 0 && file.Width > file.Height) return TemplateKind::kFileW;
  if (file.Width > 0 && file.Height > file.Width) return TemplateKind::kFileH;
  return TemplateKind::kFile;
}

std::span<const std::string_view> Placeholders(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::kDir:
      return kDirPlaceholders;
    case TemplateKind::kNav:
      return kNavPlaceholders;
    default:
      return kFilePlaceholders;
  }
}

// Cuts the text once into literals, each followed by a slot, so that writing a tile needs no
// searching. For a folder, "<i>{{.key}}</i>" becomes "<i>" with slot 0, then "</i>" with slot -1.
// A placeholder not among the kind's names stays in the text as it is.
TileTemplate::TileTemplate(TemplateKind kind, std::string_view text) {
  const std::span<const std::string_view> names = Placeholders(kind);
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    int slot = -1;
    if (text.compare(i, 3, "{{.") == 0) {
      for (size_t s = 0; s < names.size(); ++s) {
        if (text.compare(i, names[s].size(), names[s]) == 0) {
          slot = static_cast<int>(s);
          break;
        }
      }
    }
    if (slot < 0) {
      literal += text[i++];
      continue;
    }
    pieces_.push_back({std::move(literal), slot});
    // A moved-from string has unspecified content, so it is emptied before the next literal.
    literal.clear();
    i += names[static_cast<size_t>(slot)].size();
  }
  // The text after the last placeholder, with -1 because no value follows it.
  pieces_.push_back({std::move(literal), -1});
}

// Values go in exactly as given, so the caller escapes them first. A slot beyond the values adds
// nothing.
void TileTemplate::Append(std::string& out, std::span<const std::string_view> values) const {
  for (const Piece& piece : pieces_) {
    out += piece.literal;
    if (piece.slot >= 0 && static_cast<size_t>(piece.slot) < values.size()) {
      out += values[static_cast<size_t>(piece.slot)];
    }
  }
}

// Must count just what Append writes, including the skipping of slots without a value.
size_t TileTemplate::Length(std::span<const size_t> value_lengths) const {
  size_t length = 0;
  for (const Piece& piece : pieces_) {
    length += piece.literal.size();
    if (piece.slot >= 0 && static_cast<size_t>(piece.slot) < value_lengths.size()) {
      length += value_lengths[static_cast<size_t>(piece.slot)];
    }
  }
  return length;
}

namespace {

// Adds what each character grows by when escaped: "a<b" counts 3 + 3 = 6. The growth has to match
// AppendHtmlEscaped for the reservation to fit.
size_t EscapedLength(std::string_view text) {
  size_t length = text.size();
  for (char c : text) {
    switch (c) {
      case '&':
        length += 4;
        break;
      case '<':
      case '>':
        length += 3;
        break;
      case '"':
      case '\'':
        length += 5;
        break;
      default:
        break;
    }
  }
  return length;
}

// The exact length of BuildTiles' result, so that it is made in one allocation: growing a string of
// tens of megabytes step by step copies it over and over.
size_t TilesLength(std::span<const FileData> all, const FolderContent& content,
                   const TemplateSet& templates) {
  size_t length = 0;
  const size_t dir_picture = std::string_view(kDirPicture).size();
  for (size_t key = 0; key < content.dirList.size(); ++key) {
    const size_t lengths[] = {Decimal(static_cast<std::int64_t>(key)).view().size(), dir_picture,
                              EscapedLength(content.dirList[key])};
    length += templates[TemplateKind::kDir].Length(lengths);
  }
  for (std::int64_t key : content.file_keys) {
    const FileData& file = all[static_cast<size_t>(key)];
    // The thumbnail is measured as ThumbUrl, the text AppendTilePiece writes when no thumb_src is
    // set.
    const size_t lengths[] = {Decimal(key).view().size(),         Decimal(file.FileType).view().size(),
                              Decimal(file.FileId).view().size(), EscapedLength(file.ThumbUrl()),
                              EscapedLength(file.FileName()),       EscapedLength(file.FileExpireTime())};
    length += templates[FileTemplateKind(file)].Length(lengths);
  }
  return length;
}

}  // namespace

std::string BuildTiles(std::span<const FileData> all, const FolderContent& content,
                       const TemplateSet& templates) {
  std::string out;
  AppendTiles(out, all, content, templates);
  return out;
}

void AppendTiles(std::string& out, std::span<const FileData> all, const FolderContent& content,
                 const TemplateSet& templates) {
  out.reserve(out.size() + TilesLength(all, content, templates));
  // With npos as the byte limit and the full count as the tile limit, one call writes every tile.
  AppendTilePiece(out, all, content, templates, 0, TileCount(content), std::string::npos);
}

// Positions run through the folders first, then the files. The result is the position to pass as
// `first` next time: with 3 folders and 250 files, a limit of 200 returns 200, and a following
// limit of 100 returns 253, the end, unless the byte limit stops a piece sooner.
size_t AppendTilePiece(std::string& out, std::span<const FileData> all, const FolderContent& content,
                       const TemplateSet& templates, size_t first, size_t max_tiles, size_t max_bytes,
                       const ThumbSrc& thumb_src) {
  const size_t start_size = out.size();
  const size_t total = TileCount(content);
  const size_t dirs = content.dirList.size();
  // Comparing the remaining count avoids overflow in first + max_tiles when the limit is huge. A
  // `first` past the end writes nothing and is returned unchanged.
  const size_t end = total - std::min(total, first) > max_tiles ? first + max_tiles : total;
  // Declared outside the loop so that their memory is reused from tile to tile.
  std::string name;
  std::string src;
  std::string expire;
  const TileTemplate& dir = templates[TemplateKind::kDir];
  size_t position = first;
  for (; position < end; ++position) {
    // The first tile is exempt, so a tile longer than max_bytes still goes out and the caller's
    // loop moves on. The size is checked before a tile is added, so a piece can pass the limit by
    // part of its last tile.
    if (position > first && out.size() - start_size >= max_bytes) break;
    name.clear();
    if (position < dirs) {
      AppendHtmlEscaped(name, content.dirList[position]);
      const Decimal number(static_cast<std::int64_t>(position));
      const std::string_view values[] = {number.view(), kDirPicture, name};
      dir.Append(out, values);
      continue;
    }
    const std::int64_t key = content.file_keys[position - dirs];
    const FileData& file = all[static_cast<size_t>(key)];
    src.clear();
    expire.clear();
    if (thumb_src) {
      // What thumb_src appends enters the tile as it stands, while ThumbUrl is escaped here.
      thumb_src(src, file);
    } else {
      AppendHtmlEscaped(src, file.ThumbUrl());
    }
    AppendHtmlEscaped(name, file.FileName());
    AppendHtmlEscaped(expire, file.FileExpireTime());
    // Named objects, because the views in values must stay valid until Append has run.
    const Decimal number(key), type(file.FileType), id(file.FileId);
    const std::string_view values[] = {number.view(), type.view(), id.view(), src, name, expire};
    templates[FileTemplateKind(file)].Append(out, values);
  }
  return position;
}

std::string FileCountText(size_t files) {
  return "当前目录共" + std::to_string(files) + "个文件";
}

// Writes the top entry, then one entry per folder on the way down. For "a/b/" these are "/" with
// an empty path, "a/" linking to "a/", and "b/" without a link, being the folder already shown. An
// empty listPath gives an empty bar.
std::string BuildPathBar(std::string_view listPath, const TileTemplate& nav) {
  std::string out;
  if (listPath.empty()) return out;
  std::string_view trimmed = listPath;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto entry = [&](std::string_view link, std::string_view path, std::string_view label) {
    std::string quoted;
    for (char c : path) {
      if (c == '"') quoted += '\\';
      quoted += c;
    }
    const std::string escaped_path = HtmlEscape(quoted);
    const std::string escaped_label = HtmlEscape(label);
    const std::string_view values[] = {link, escaped_path, escaped_label};
    nav.Append(out, values);
  };
  entry("nav", "", "/");
  size_t start = 0;
  while (true) {
    const size_t slash = trimmed.find('/', start);
    const std::string_view segment =
        trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::string label = std::string(segment) + "/";
    if (slash == std::string_view::npos) {
      entry("", "", label);
      break;
    }
    // The link path is everything up to this slash, with the slash put back, since DeriveFolder
    // matches listPath as a plain prefix.
    entry("nav", std::string(trimmed.substr(0, slash)) + "/", label);
    start = slash + 1;
  }
  return out;
}

}  // namespace client
