// Decoding of a JSON text that arrives in pieces (an answer as it is received) straight into declared
// records (tool/json.h), with no copy of the text and no parsed document in between: each piece is read
// once, as it comes, and what it holds goes into the records at once.
//
// The result is exactly that of DecodeJson over the whole text, by the same rules: the same records, the
// same first failure, the same one log line for texts that hold bad UTF-8, lone surrogates or numbers
// beyond range. However the text is cut into pieces, the result is the same. Only the failure text of a
// text that is not JSON differs from DecodeJson's (it starts with "json: " too and names the byte where
// the text went wrong).
//
// Limits bound what a text from outside can make the decoding hold: the number of list items it fills
// and the bytes of one item. A text past a limit fails for good, like a text that is not JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tool/json.h"
#include "tool/json_stream_limits.h"
#include "tool/status.h"

namespace tool {
namespace json_stream_internal {
class StreamParser;  // tool/json_stream_parser.h
}  // namespace json_stream_internal

// One decoding of one text into `out`. Not thread-safe; the pieces may come from any one thread at a time.
class JsonStreamDecoder {
 public:
  // `out` is emptied first, and must outlive the decoder.
  template <typename T>
  explicit JsonStreamDecoder(T& out, JsonStreamLimits limits = {})
      : JsonStreamDecoder(&json_internal::StreamTypeOf<T>::kType, &out, limits) {}
  ~JsonStreamDecoder();
  JsonStreamDecoder(const JsonStreamDecoder&) = delete;
  JsonStreamDecoder& operator=(const JsonStreamDecoder&) = delete;

  // Decodes the next piece of the text. Returns false once the decoding has failed for good: `out` is
  // then empty again, and later pieces are only counted, so the caller may stop reading.
  bool Feed(std::string_view piece);

  // Ends the text and returns the status that DecodeJson gives for the whole of it: success, the first
  // value that did not fit its field (`out` holding what could be decoded), or why the text is not JSON
  // or passed a limit (`out` empty). Call once, after the last piece.
  Status Finish();

  // Why the decoding failed for good so far, if it did.
  JsonStreamFailure failure() const;
  // Bytes fed so far, those after a failure included.
  uint64_t bytes() const;

 private:
  JsonStreamDecoder(const json_internal::StreamType* type, void* out, JsonStreamLimits limits);

  std::unique_ptr<json_stream_internal::StreamParser> parser_;
};

// DecodeJson of `text` through a JsonStreamDecoder, in pieces of `piece_size` bytes (0: one piece).
template <typename T>
Status DecodeJsonInPieces(std::string_view text, size_t piece_size, T& out, JsonStreamLimits limits = {}) {
  JsonStreamDecoder decoder(out, limits);
  if (piece_size == 0) piece_size = text.size();
  for (size_t at = 0; at < text.size(); at += piece_size) decoder.Feed(text.substr(at, piece_size));
  return decoder.Finish();
}

}  // namespace tool
