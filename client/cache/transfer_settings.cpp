// The transfers' numbers from the environment, through the shared reader of number settings.
#include "client/cache/transfer_settings.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tool/env_number.h"
#include "tool/log.h"

namespace client {

namespace {

// The environment variable `name` as a whole number from `low` to `high`, else `fallback`. The shared
// reader logs a text that is no such number; one above `high` is logged here.
std::uint64_t SettingFromEnv(const char* name, std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
  const std::optional<std::uint64_t> value = tool::NumberFromEnv(name, low);
  if (!value) return fallback;
  if (*value > high) {
    tool::Log(std::string(name) + " ignored, the built-in value stays: more than " + std::to_string(high) +
              ": \"" + std::getenv(name) + "\"");
    return fallback;
  }
  return *value;
}

}  // namespace

int BatchTransfers() {
  return int(SettingFromEnv("VOSTREL_BATCH_TRANSFERS", 4, 1, 16));
}

int PrefetchTransfers() {
  return int(SettingFromEnv("VOSTREL_PREFETCH_TRANSFERS", 2, 1, 16));
}

std::chrono::milliseconds RetryBase() {
  return std::chrono::milliseconds(SettingFromEnv("VOSTREL_RETRY_BASE_MS", 1000, 1, 60000));
}

std::chrono::milliseconds LinkRefreshInterval() {
  return std::chrono::milliseconds(SettingFromEnv("VOSTREL_LINK_REFRESH_MS", 60000, 1, 3600000));
}

}  // namespace client
