// The folder view from service data: which files and folders a folder holds, and the HTML of its tiles
// and path bar. With templates whose own text holds no markup, no markup character of a value reaches
// the output unescaped; a template filled with its own placeholders gives back its text; and the sizes
// computed ahead match what is written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/browse/folder_view.h"
#include "fuzz/check.h"

using fuzz::Check;

namespace {

constexpr std::string_view kMarkup = "<>\"'";

client::TemplateSet PlainTemplates() {
  using client::TemplateKind;
  client::TemplateSet set;
  set[TemplateKind::kDir] = {TemplateKind::kDir, "D {{.key}} {{.src}} {{.name}};"};
  const char* file = "F {{.key}} {{.file_type}} {{.file_id}} {{.src}} {{.name}} {{.file_expire_time}};";
  set[TemplateKind::kFile] = {TemplateKind::kFile, file};
  set[TemplateKind::kFileW] = {TemplateKind::kFileW, file};
  set[TemplateKind::kFileH] = {TemplateKind::kFileH, file};
  set[TemplateKind::kNav] = {TemplateKind::kNav, "N {{.nav}} {{.path}} {{.dir}};"};
  return set;
}

void CheckFolder(const std::vector<client::FileData>& all, std::string_view listPath,
                 const client::FolderContent& content) {
  Check(std::is_sorted(content.dirList.begin(), content.dirList.end()) &&
            std::adjacent_find(content.dirList.begin(), content.dirList.end()) == content.dirList.end(),
        "folder names not sorted or not unique", listPath);
  for (const std::string& dir : content.dirList) {
    Check(dir.find('/') == std::string::npos, "a folder name holds /", dir);
  }
  for (std::int64_t key : content.file_keys) {
    Check(key >= 0 && static_cast<size_t>(key) < all.size(), "a file key outside the list", listPath);
    const std::string path(all[static_cast<size_t>(key)].Path());
    Check(path == listPath || (listPath.empty() && path == "./"), "a file outside the folder", path,
          listPath);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const client::TemplateSet plain = PlainTemplates();
  FuzzedDataProvider input(data, size);

  // A template of fuzzed text filled with its own placeholders is the text again, and Length foresees
  // what Append writes.
  const auto kind =
      static_cast<client::TemplateKind>(input.ConsumeIntegralInRange(0, client::kTemplateKinds - 1));
  const std::string template_text = input.ConsumeRandomLengthString(256);
  const client::TileTemplate fuzzed(kind, template_text);
  const std::span<const std::string_view> placeholders = client::Placeholders(kind);
  std::string refilled;
  fuzzed.Append(refilled, placeholders);
  Check(refilled == template_text, "placeholders do not give the template back", template_text, refilled);
  std::vector<size_t> lengths;
  for (std::string_view p : placeholders) lengths.push_back(p.size());
  Check(fuzzed.Length(lengths) == refilled.size(), "Length differs from what Append writes", template_text);

  std::vector<client::FileData> all(input.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t k = 0; k < all.size(); ++k) {
    client::FileData& file = all[k];
    file.K = static_cast<std::int64_t>(k);
    file.SetPath(input.ConsumeRandomLengthString(48));
    file.SetFileName(input.ConsumeRandomLengthString(48));
    file.SetThumbUrl(input.ConsumeRandomLengthString(48));
    file.SetFileExpireTime(input.ConsumeRandomLengthString(16));
    file.FileType = input.ConsumeIntegral<std::int64_t>();
    file.FileId = input.ConsumeIntegral<std::int64_t>();
    file.Width = input.ConsumeIntegral<std::int64_t>();
    file.Height = input.ConsumeIntegral<std::int64_t>();
    file.UploadId = input.ConsumeIntegralInRange<std::int64_t>(0, 2);
  }
  // The folder on screen: often one the list holds, so that tiles are built.
  std::string listPath = input.ConsumeRandomLengthString(48);
  if (!all.empty() && input.ConsumeBool()) {
    listPath = all[input.ConsumeIntegralInRange<size_t>(0, all.size() - 1)].Path();
    if (listPath == "./") listPath.clear();
  }

  const client::FolderContent content = client::DeriveFolder(all, listPath);
  CheckFolder(all, listPath, content);

  const std::string tiles = client::BuildTiles(all, content, plain);
  Check(tiles.find_first_of(kMarkup) == std::string::npos, "markup from a value in the tiles", tiles);
  std::string reused = "left over from the last rendering";
  reused.clear();
  client::AppendTiles(reused, all, content, plain);
  Check(reused == tiles, "AppendTiles differs from BuildTiles", tiles, reused);

  const std::string bar = client::BuildPathBar(listPath, plain[client::TemplateKind::kNav]);
  Check(bar.find_first_of(kMarkup) == std::string::npos, "markup from the path in the path bar", listPath,
        bar);
  return 0;
}
