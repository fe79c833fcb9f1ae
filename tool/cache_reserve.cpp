/*
 * Computes a byte reserve from an environment override, a build-time floor and the total size.
 */
#include "tool/cache_reserve.h"

#include <algorithm>
#include <optional>

#include "build_settings.h"
#include "tool/env_number.h"

namespace tool::settings {

uint64_t CacheReserveBytes(uint64_t total) {
  if (std::optional<uint64_t> exact = NumberFromEnv("VOSTREL_CACHE_RESERVE_BYTES")) return *exact;
  const uint64_t floor = ParseWholeNumber(VOSTREL_CACHE_RESERVE_BYTES).value_or(uint64_t(5) << 30);
  // With a 5 GiB floor, the tenth takes over above 50 GiB.
  return std::max(floor, total / 10);
}

}  // namespace tool::settings
