// The free space the prefetch always leaves on the cache's file system: the build's setting, 10 % of the
// file system, or an exact number from the environment for tests.
#pragma once

#include <cstdint>

namespace tool::settings {

// The free space, in bytes, that the prefetch leaves on the cache's file system of `total` bytes:
// $VOSTREL_CACHE_RESERVE_BYTES exactly when it is a number (for tests), else the larger of the build's
// setting (5 GB) and 10 % of the file system.
uint64_t CacheReserveBytes(uint64_t total);

}  // namespace tool::settings
