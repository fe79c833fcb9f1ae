// Internal to the streaming JSON decoder (tool/json_stream.h): its parser, and the pieces of JSON's
// lexis (byte classes, UTF-8 leads, numbers) that its two parts share. Not for other callers.
#pragma once

#include "tool/json.h"
#include "tool/json_stream_limits.h"
#include "tool/status.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tool/json_number.h"
#include "tool/utf8.h"

namespace tool {
namespace json_stream_internal {


using json_internal::StreamType;
using Kind = StreamType::Kind;

// Objects and lists nested deeper than this fail the text, as they fail DecodeJson's parser: a value
// inside this many open objects and lists is refused (an empty one is not).
constexpr size_t kMaxDepth = 1024;
// A key longer than this is no field's (no declared key comes near it) and is not kept whole.
constexpr size_t kMaxKeyBytes = 4096;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

inline const char* WantedName(Kind kind) {
  switch (kind) {
    case Kind::kInteger:
      return "integer";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kText:
      return "string";
    case Kind::kRecord:
      return "object";
    case Kind::kList:
      return "list";
  }
  return "value";
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The position of the first byte in p[i, n) that is a quote, a backslash, a control character or not
// ASCII; n when there is none.
inline size_t PlainRunEnd(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison: bytes from 0x80 up are negative, so below the space too.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

// The length of the UTF-8 sequence that the byte `lead` starts, 0 when no sequence starts with it; and
// the range allowed for the sequence's second byte.
inline size_t LeadLength(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

inline int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void AppendCodePoint(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

using json_internal::Number;
using json_internal::ReadNumber;

inline std::string DescribeByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0x0f];
}

constexpr const char* kBeyond64Bits = "number beyond 64 bits";
constexpr const char* kBeyondDouble = "number beyond the range of a double";


}  // namespace json_stream_internal

using namespace json_stream_internal;  // the parser's own words, in its two sources only

namespace json_stream_internal {

class StreamParser {
 public:
  StreamParser(const StreamType* type, void* out, JsonStreamLimits limits)
      : root_type_(type), root_(out), limits_(limits) {
    type->reset(out);
    slot_ = {type, out};
    stack_.reserve(16);
    path_.reserve(8);
  }
  ~StreamParser() {
    for (const KeptStage& kept : stages_) {
      if (kept.type != nullptr) kept.type->delete_stage(kept.stage);
    }
  }
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  bool Feed(std::string_view piece);
  Status Finish();

  JsonStreamFailure failure() const { return failure_; }
  uint64_t bytes() const { return total_; }

 private:
  enum class State : unsigned char {
    kValue,       // a value comes next
    kFirstItem,   // after "[": a value or "]"
    kFirstKey,    // after "{": a key or "}"
    kKey,         // after "," in an object: a key
    kColon,       // after a key: ":"
    kAfterValue,  // after a value inside an object or list: ",", "}" or "]"
    kAfterRoot,   // after the root value: white space only
    kString,      // inside a text or key
    kNumber,      // inside a number that a piece cut
    kLiteral,     // inside true, false or null
    kFailed,      // failed for good
  };

  // An object or list being read, and what it fills.
  struct Frame {
    const StreamType* type;  // null: a value no field takes, read and dropped
    void* target;            // a staged record's: its stage
    void* record;            // a staged record: the record its stage goes into once it closes
    const JsonFieldTable* table;  // records
    size_t count;                 // lists: items so far; records: the entry after the last key matched
    size_t old_size;              // lists: the items it held before (a key given twice fills it again)
    bool object;
    bool keyed;  // its field's key is on path_
  };

  // Where the next value goes.
  struct Slot {
    const StreamType* type = nullptr;  // null: nowhere, it is read and dropped
    void* target = nullptr;            // for a list item: found when the item begins
    bool keyed = false;                // its field's key is on path_
    bool item = false;                 // an item of the list on top of the stack
  };

  uint64_t Position(size_t i) const { return base_ + i; }

  // Whether byte `position` lies beyond what the open bounded span (a list item, or a value outside
  // any) may take.
  bool OverSpan(uint64_t position) const {
    return span_depth_ != kNone && position - span_start_ >= limits_.max_item_bytes;
  }

  size_t Fail(JsonStreamFailure kind, uint64_t position, std::string text);
  size_t Unexpected(size_t i) {
    return Fail(JsonStreamFailure::kNotJson, Position(i), "json: unexpected " + DescribeByte(p_[i]) +
                                                              " at byte " + std::to_string(Position(i)));
  }

  void Mismatch(const char* found, const char* wanted);
  void MismatchSlot(const char* found) {
    Mismatch(found, WantedName(slot_.type->kind));
    slot_.type->reset(slot_.target);
  }

  size_t SkipSpace(size_t i) const {
    while (i < n_ && IsSpace(p_[i])) ++i;
    return i;
  }

  size_t StartValue(size_t i);
  size_t StartKey(size_t i);
  void ResolveKey();
  void ItemSlot(const Frame& list) {
    slot_ = list.type != nullptr ? Slot{list.type->item, nullptr, false, true} : Slot{};
  }
  // The stage for a staged record of type `type` that opens at stack depth `depth`, kept for that depth
  // and reused by the records after it.
  void* StageAt(size_t depth, const StreamType* type);
  size_t Close(size_t i);
  void EndScalar(uint64_t last);
  void ValueDone(uint64_t last);

  size_t String(size_t i);
  // One byte of a text while an escape, a UTF-8 sequence or a high surrogate is pending. Returns
  // whether the byte was taken (else it is read again as an ordinary byte).
  bool PendingByte(size_t i);
  void Append(const char* data, size_t size);
  void Replacement() { Append(kReplacementCharacter.data(), kReplacementCharacter.size()); }
  void EscapedUnit(unsigned unit);
  size_t EndString(size_t i);

  size_t StartNumber(size_t i);
  size_t ContinueNumber(size_t i);
  void ApplyNumber(std::string_view token, uint64_t last);
  size_t ContinueLiteral(size_t i);

  const StreamType* root_type_;
  void* root_;
  JsonStreamLimits limits_;

  State state_ = State::kValue;
  std::vector<Frame> stack_;
  struct KeptStage {
    const StreamType* type = nullptr;
    void* stage = nullptr;
  };
  std::vector<KeptStage> stages_;  // by stack depth
  Slot slot_;
  std::vector<std::string_view> path_;  // the declared keys on the way to the value being read
  std::string first_mismatch_;

  // The piece being read.
  const char* p_ = nullptr;
  size_t n_ = 0;
  uint64_t base_ = 0;  // position of p_[0] in the text
  uint64_t total_ = 0;

  // Bounded span: the open list item (or value outside any) whose bytes max_item_bytes bounds.
  size_t span_depth_ = kNone;  // the stack depth its value begins at
  uint64_t span_start_ = 0;
  uint64_t items_ = 0;

  // The text or key being read.
  std::string* text_ = nullptr;  // where its characters go; null: dropped
  bool key_ = false;
  std::string key_text_;
  bool key_too_long_ = false;
  int escape_ = 0;                    // 0: none; 1: after "\"; 2..5: after "\u" and escape_ - 2 digits
  unsigned unit_ = 0;                 // the \u escape's code unit so far
  int high_surrogate_ = -1;           // a \u escape of a high surrogate waiting for its low partner
  unsigned char utf8_[4] = {};        // a UTF-8 sequence begun but not complete
  size_t utf8_have_ = 0, utf8_need_ = 0;
  unsigned char utf8_low_ = 0, utf8_high_ = 0;  // the range of the sequence's next byte

  std::string number_;  // a number that a piece cut, so far
  const char* literal_ = nullptr;
  size_t literal_at_ = 0;

  // What a repair of the whole text would count (see DecodeJson); `refused`: values that the whole-text
  // parser refuses before its repair, which make the repair and its log line happen.
  size_t bad_bytes_ = 0, lone_surrogates_ = 0, wide_integers_ = 0, huge_numbers_ = 0, refused_ = 0;

  JsonStreamFailure failure_ = JsonStreamFailure::kNone;
  std::string failure_text_;
};

}  // namespace json_stream_internal

}  // namespace tool
