// The client for the life of the window: the engine (`win`), the state of each feature, the busy
// indicator, the cache, the batch queue and the owner of the background tasks. Only start-up and the
// bridge see all of it; they hand each feature the parts it uses (ForBrowse(), ForLogin(), ...).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "client/app/app_state.h"
#include "client/batch/batch_queue.h"
#include "client/browse/browse.h"
#include "client/browse/busy_indicator.h"
#include "client/cache/file_cache.h"
#include "client/cache/prefetch.h"
#include "client/cache/thumbnails.h"
#include "client/desktop/desktop_open.h"
#include "client/desktop/loader.h"
#include "client/engine/engine.h"
#include "client/login/login.h"
#include "client/preview/preview.h"
#include "client/tasks/task_group.h"

namespace client {

struct BatchDownload;

struct App {
  explicit App(std::shared_ptr<Engine> engine) : win(std::move(engine)) {}

  // The window and its page; set once at start-up, before any task starts.
  const std::shared_ptr<Engine> win;
  LoginSession session;
  BrowseState browse;
  DownloadFlags download_flags;
  // Zoom factor of the preview, reset by initView.
  std::atomic<float> zoomview{1.0f};
  // True while the page shows that the updater could not be started; doUpdate is refused meanwhile.
  std::atomic<bool> update_notice_shown{false};
  // Where the page's local requests may read; fixed for the run (tests point it at their folders).
  LocalScope local_scope = DefaultLocalScope();
  // False when this client could not take the one-client lock: then another client may fetch into the
  // same cache folder, and partial files carry this process's id. Set before any task starts.
  bool sole_client = true;
  BusyIndicator busy;
  // The cached copies known this run and the fetches under way (prefetch, batch download).
  FileCache cache;
  // Batch downloads waiting behind the one that runs; it sets download_flags.
  BatchQueue downloads{download_flags};
  // The work the page's calls start, bounded whatever the page does: one thread for the login (a new
  // code supersedes the one asked for before) and one for the preview, two for the folder rendering
  // (the newest may show while an overtaken one ends), where only the newest request matters; a few
  // threads for the local files the page loads, every one answered.
  LatestTask login_task{"login"};
  LatestTask render_task{"loadList", 2};
  LatestTask preview_task{"getFileByKey"};
  TaskQueue local_reads{"serve local file", 4};
  // The page's pictures from the network (thumbnails kept on disk, the login's QR image), fetched by
  // the client a few at a time.
  PageImages images{{session, browse, cache}, ThumbCacheDir(), ThumbCacheBytes()};
  // The page's opens of the save folder and the log: one worker, a path asked for again while it
  // waits or opens adds nothing.
  DesktopOpener opener;
  // Declared last so that it is destroyed first: its destructor joins the tasks, which use the
  // members above.
  TaskGroup tasks;

  // What each feature reaches.
  Browser ForBrowse() { return {*win, browse, session, busy, render_task, tasks, &images}; }
  Login ForLogin() {
    return {*win, session, busy, login_task, tasks,
            [browser = ForBrowse()](std::stop_token stop) { loadMain(browser, stop); }};
  }
  CacheFetch ForCacheFetch() {
    return {cache, session, browse, [&session = session] { return getList(session); }};
  }
  // Defined with the batch calls (client/app/bridge.cpp), so the App needs only the batch queue here.
  BatchDownload ForBatch();
  Prefetch ForPrefetch() { return {*win, ForCacheFetch(), download_flags}; }
  Preview ForPreview() { return {*win, browse, cache, preview_task, tasks, &images}; }
};

}  // namespace client
