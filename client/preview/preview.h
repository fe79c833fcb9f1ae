// The preview of one file: a cached picture from the disk, anything else from its thumbnail, with the
// facts the page shows beside it.
#pragma once

#include <cstdint>

#include "client/app/app_state.h"
#include "client/cache/file_cache.h"
#include "client/cache/thumbnails.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"

namespace client {

// Script function getFileByKey: shows file `key` in #preview-img from a background task: a cached
// picture from "file://" and its path, anything else from its thumbnail (by its local URL), a key outside the list
// as an empty "src". Main thread; returns at once. It reaches the page, the full list, the cache's
// copies and the one thread the preview runs on (App::preview_task, a thread of the group).
struct Preview {
  Engine& win;
  const BrowseState& browse;
  const FileCache& cache;
  LatestTask& task;
  TaskGroup& tasks;
  // The local URLs of the thumbnails (null: the service's URL is shown).
  PageImages* images = nullptr;
};
void getFileByKey(const Preview& preview, std::int64_t key);

}  // namespace client
