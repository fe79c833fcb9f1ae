// Script function getFileByKey: the preview shown from a background task.
#include "client/preview/preview.h"

#include <optional>
#include <string>
#include <utility>

#include "client/browse/browse_lookups.h"
#include "client/preview/preview_facts.h"
#include "tool/log.h"

namespace client {

void getFileByKey(const Preview& preview, std::int64_t key) {
  FileData file;
  file.K = -1;  // no such file: the page's facts name no tile
  if (std::optional<FileData> found = FileRecord(preview.browse, key)) {
    file = std::move(*found);
    file.SetTempFile(preview.cache.CachedCopyOf(key));
  }
  // The fall-back comes through the client like the tile's thumbnail, from the same disk cache.
  std::string thumb(file.ThumbUrl());
  if (preview.images != nullptr && file.K >= 0) thumb = preview.images->ThumbUrl(file);
  preview.task.Run(preview.tasks, [&win = preview.win, file = std::move(file), thumb = std::move(thumb)](std::stop_token) {
    const ElementRef element = ElementRef::ById("preview-img");
    if (!file.TempFile().empty() && file.FileType == 1) {
      tool::Log("getFileByKey is image", file.TempFile());
      win.SetAttribute(element, "src", "file://" + std::string(file.TempFile()));
    } else {
      tool::Log("getFileByKey is not image", file.ThumbUrl());
      win.SetAttribute(element, "src", thumb);
    }
    ShowPreviewFacts(win, file);
  });
}

}  // namespace client
