// Everything the client's modules share for the life of the window: the engine (`win`), the application
// state, the busy indicator and the owner of the background tasks.
#pragma once

#include <memory>
#include <utility>

#include "client/app_state.h"
#include "client/batch_download.h"
#include "client/busy_indicator.h"
#include "client/cache.h"
#include "client/engine/engine.h"
#include "client/loader.h"
#include "client/task_group.h"

namespace client {

struct App {
  explicit App(std::shared_ptr<Engine> engine) : win(std::move(engine)) {}

  // The window and its page; set once at start-up, before any task starts.
  const std::shared_ptr<Engine> win;
  AppState state;
  // Where the page's local requests may read; fixed for the run (tests point it at their folders).
  LocalScope local_scope = DefaultLocalScope();
  // False when this client could not take the one-client lock: then another client may fetch into the
  // same cache folder, and partial files carry this process's id. Set before any task starts.
  bool sole_client = true;
  BusyIndicator busy;
  // The cached copies known this run and the fetches under way (prefetch, batch download).
  FileCache cache;
  // Batch downloads waiting behind the one that runs.
  BatchQueue downloads;
  // The work the page's calls start, bounded whatever the page does: one thread for the login (a new
  // code supersedes the one asked for before) and one for the preview, two for the folder rendering
  // (the newest may show while an overtaken one ends), where only the newest request matters; a few
  // threads for the local files the page loads, every one answered.
  LatestTask login_task{"login"};
  LatestTask render_task{"loadList", 2};
  LatestTask preview_task{"getFileByKey"};
  TaskQueue local_reads{"serve local file", 4};
  // Declared last so that it is destroyed first: its destructor joins the tasks, which use the
  // members above.
  TaskGroup tasks;
};

}  // namespace client
