// The prefetch task: every file of the full list into the cache, a few at a time, pausing while a batch
// runs and stopping before the cache's disk falls below its reserve.
#pragma once

#include <stop_token>

#include "client/app/app_state.h"
#include "client/cache/file_cache.h"
#include "client/engine/engine.h"

namespace client {

// The prefetch task: waits until a rendering has ended with a full list that holds files, then walks
// it in order, PrefetchTransfers() files at a time, waiting between files while tempPause is 1, and
// records each cached copy, showing how far it got in #cache-state. After the walk it comes back to the
// files that failed for a cause time or another network may mend (the connection, the name service, a
// proxy, a certificate; not an error answer of the service), one at a time, after pauses that grow from 10 s
// to 5 minutes (ComeBackPause: ten to three hundred times RetryBase()), until each is cached. Returns when
// every file is cached, the disk's reserve is reached, or `stop` is requested. It reaches the page, the cache
// and what a fetch into it needs, and the download flags.
struct Prefetch {
  Engine& win;
  CacheFetch fetch;
  const DownloadFlags& flags;
};
void downloadToTemp(const Prefetch& prefetch, std::stop_token stop);

}  // namespace client
