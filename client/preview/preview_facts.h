// What the preview tells the page about the file it shows, beside the preview picture: the page shows a
// file that is not a picture by its icon, name, size and type, and plays a cached video.
#pragma once

#include <string>

#include "client/cloud/cloud_records.h"
#include "client/engine/engine.h"

namespace client {

// The facts of `file` as the JSON text the page reads: {"key", "name", "size", "type", "local"}, where
// "local" is the cached copy's "file://" URL or "" while the cache has none.
std::string PreviewFactsJson(const FileData& file);

// Writes PreviewFactsJson(file) into the attribute data-file of the element "preview-facts". Any thread.
void ShowPreviewFacts(Engine& win, const FileData& file);

}  // namespace client
