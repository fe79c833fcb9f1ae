// The numbers that shape the transfers, read once from the environment where tests shorten them: how
// many run at once, the first wait before a retry and the least interval between link refreshes. A
// value that is no whole number in its range is logged and the built-in value stays.
#pragma once

#include <chrono>

namespace client {

// How many transfers run at once: of a batch ($VOSTREL_BATCH_TRANSFERS, default 4) and of the
// prefetch ($VOSTREL_PREFETCH_TRANSFERS, default 2); each from 1 to 16.
int BatchTransfers();
int PrefetchTransfers();

// The wait before the first retry of a fetch, growing for later ones: a second;
// $VOSTREL_RETRY_BASE_MS (milliseconds, 1 to 60000) shortens it for tests.
std::chrono::milliseconds RetryBase();

// The least interval between two refreshes of the file list for fresh links: a minute;
// $VOSTREL_LINK_REFRESH_MS (milliseconds, 1 to 3600000) shortens it for tests.
std::chrono::milliseconds LinkRefreshInterval();

}  // namespace client
