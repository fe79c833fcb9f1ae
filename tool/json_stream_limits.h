// The limits of a streamed JSON decoding (tool/json_stream.h) and why one failed for good.
#pragma once

#include <cstdint>

namespace tool {

struct JsonStreamLimits {
  // Items of all lists that the text fills (items of values under keys no field takes do not count).
  uint64_t max_items = UINT64_MAX;
  // Bytes of the text of one such item, from its first byte to its last.
  uint64_t max_item_bytes = UINT64_MAX;
};

// Why a streamed decoding failed for good.
enum class JsonStreamFailure {
  kNone,          // it has not: the text so far is the start of a JSON text
  kNotJson,       // the text is not JSON, or nested deeper than 1024 levels
  kTooManyItems,  // past JsonStreamLimits::max_items
  kItemTooLarge,  // past JsonStreamLimits::max_item_bytes
};

}  // namespace tool
