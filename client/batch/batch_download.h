// The batch download: the page's choice of folders and files of the current folder is turned into a
// list of file keys, and each file is saved below the target folder the user picked, with the folders
// below the current folder recreated. Copies come from the cache; a file the cache lacks is fetched into
// it first (sharing a fetch the prefetch task has under way).
//
// Batches run one after the other: a request while one runs is queued behind it. downloading and
// tempPause stay 1 from the first request until the last queued batch has ended; each batch shows its
// own progress and summary in #downnum.
//
// Where files are saved and under which names: save_rules.h and save_target.h.
#pragma once

#include <stop_token>
#include <string>

#include "client/batch/batch_queue.h"
#include "client/cache/file_cache.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"

namespace client {

// What a batch download reaches: the page, the folder view it saves from (through `fetch`), the cache
// it copies from and fetches into under the login, the queue, and the owner of its task.
struct BatchDownload {
  Engine& win;
  CacheFetch fetch;
  BatchQueue& queue;
  TaskGroup& tasks;
};

// Script function fileDownload: reads the target and the choice, builds the download list on the
// window's thread and queues the batch. Main thread; returns at once.
void fileDownload(const BatchDownload& download, const std::string& target, const std::string& choice);

// Script function cancelDownload: see BatchQueue::Cancel. Main thread; returns at once.
void CancelDownload(BatchQueue& queue);

// The batch task: runs queued batches until none waits. Background task only.
void RunBatches(const BatchDownload& download, std::stop_token stop);

}  // namespace client
