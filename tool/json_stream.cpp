#include "tool/json_stream.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tool/utf8.h"

namespace tool {
namespace {

using json_internal::StreamType;
using Kind = StreamType::Kind;

// Objects and lists nested deeper than this fail the text, as they fail DecodeJson's parser: a value
// inside this many open objects and lists is refused (an empty one is not).
constexpr size_t kMaxDepth = 1024;
// A key longer than this is no field's (no declared key comes near it) and is not kept whole.
constexpr size_t kMaxKeyBytes = 4096;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

const char* WantedName(Kind kind) {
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

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The position of the first byte in p[i, n) that is a quote, a backslash, a control character or not
// ASCII; n when there is none.
size_t PlainRunEnd(const char* p, size_t i, size_t n) {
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
size_t LeadLength(unsigned char lead, unsigned char& low, unsigned char& high) {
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

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendCodePoint(std::string& out, unsigned code) {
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

// One number token, read by the rules DecodeJson's parser and its repairs apply.
struct Number {
  enum Kind {
    kBad,       // not a JSON number
    kInteger,   // a 64-bit signed integer
    kUnsigned,  // an integer above the signed range that fits 64 bits unsigned
    kWide,      // an integer beyond both: `value` is its nearest double
    kFraction,  // with a fraction or an exponent: `value`
    kHuge,      // beyond the range of a double
  };
  Kind kind = kBad;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double value = 0;
};

Number ReadNumber(std::string_view token) {
  Number number;
  const size_t size = token.size();
  size_t i = 0;
  const bool negative = i < size && token[i] == '-';
  if (negative) ++i;
  const size_t int_begin = i;
  if (i >= size || !IsDigit(token[i])) return number;
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < size && IsDigit(token[i])) ++i;
  }
  const std::string_view int_part = token.substr(int_begin, i - int_begin);
  std::string_view fraction;
  bool has_exponent = false;
  long exponent = 0;  // its magnitude capped, which is all that telling the range apart needs
  if (i < size && token[i] == '.') {
    const size_t fraction_begin = ++i;
    while (i < size && IsDigit(token[i])) ++i;
    fraction = token.substr(fraction_begin, i - fraction_begin);
    if (fraction.empty()) return number;
  }
  if (i < size && (token[i] == 'e' || token[i] == 'E')) {
    has_exponent = true;
    ++i;
    const bool negative_exponent = i < size && token[i] == '-';
    if (i < size && (token[i] == '-' || token[i] == '+')) ++i;
    const size_t exponent_begin = i;
    for (; i < size && IsDigit(token[i]); ++i) {
      if (exponent < 1000000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (i == exponent_begin) return number;
    if (negative_exponent) exponent = -exponent;
  }
  if (i != size) return number;

  if (fraction.empty() && !has_exponent) {
    if (int_part.size() <= 20) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (const char c : int_part) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
      }
      constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!overflow && !negative && magnitude <= kSignedMax) {
        number.kind = Number::kInteger;
        number.integer = static_cast<std::int64_t>(magnitude);
        return number;
      }
      if (!overflow && negative && magnitude <= kSignedMax + 1) {
        number.kind = Number::kInteger;
        number.integer = magnitude == kSignedMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
        return number;
      }
      if (!overflow && !negative) {
        number.kind = Number::kUnsigned;
        number.unsigned_integer = magnitude;
        return number;
      }
    }
    number.kind = Number::kWide;
    std::from_chars(token.data(), token.data() + size, number.value);
    return number;
  }

  const std::from_chars_result read = std::from_chars(token.data(), token.data() + size, number.value);
  number.kind = Number::kFraction;
  if (read.ec != std::errc::result_out_of_range) return number;
  // Beyond the range of a double, or closer to zero than its smallest value, which is 0: the decimal
  // exponent of the first significant digit tells the two apart.
  long lead = 0;
  if (int_part != "0") {
    lead = static_cast<long>(int_part.size()) - 1;
  } else {
    const size_t first = fraction.find_first_not_of('0');
    lead = first == std::string_view::npos ? -1000000 : -static_cast<long>(first) - 1;
  }
  if (lead + exponent > 0) {
    number.kind = Number::kHuge;
  } else {
    number.value = negative ? -0.0 : 0.0;
  }
  return number;
}

std::string DescribeByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0x0f];
}

constexpr const char* kBeyond64Bits = "number beyond 64 bits";
constexpr const char* kBeyondDouble = "number beyond the range of a double";

}  // namespace

class JsonStreamDecoder::Parser {
 public:
  Parser(const StreamType* type, void* out, JsonStreamLimits limits)
      : root_type_(type), root_(out), limits_(limits) {
    type->reset(out);
    slot_ = {type, out};
    stack_.reserve(16);
    path_.reserve(8);
  }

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
    void* target;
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

size_t JsonStreamDecoder::Parser::Fail(JsonStreamFailure kind, uint64_t position, std::string text) {
  // A span that passed its bound before this byte fails first, whatever the pieces were.
  if (kind != JsonStreamFailure::kItemTooLarge && OverSpan(position)) {
    kind = JsonStreamFailure::kItemTooLarge;
  }
  if (kind == JsonStreamFailure::kItemTooLarge) {
    text = "json: a list item or value larger than " + std::to_string(limits_.max_item_bytes) +
           " bytes at byte " + std::to_string(span_start_);
  }
  failure_ = kind;
  failure_text_ = std::move(text);
  state_ = State::kFailed;
  stack_.clear();
  path_.clear();
  text_ = nullptr;
  std::string().swap(key_text_);
  std::string().swap(number_);
  root_type_->reset(root_);
  return n_;
}

void JsonStreamDecoder::Parser::Mismatch(const char* found, const char* wanted) {
  if (!first_mismatch_.empty()) return;
  first_mismatch_ = std::string("json: cannot unmarshal ") + found + " into ";
  if (path_.empty()) {
    first_mismatch_ += "a value";
  } else {
    first_mismatch_ += "field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) first_mismatch_ += '.';
      first_mismatch_ += path_[i];
    }
  }
  first_mismatch_ += " of type ";
  first_mismatch_ += wanted;
}

bool JsonStreamDecoder::Parser::Feed(std::string_view piece) {
  p_ = piece.data();
  n_ = piece.size();
  base_ = total_;
  size_t i = 0;
  while (i < n_) {
    switch (state_) {
      case State::kFailed:
        i = n_;
        break;
      case State::kValue:
        i = SkipSpace(i);
        if (i < n_) i = StartValue(i);
        break;
      case State::kFirstItem:
        i = SkipSpace(i);
        if (i == n_) break;
        if (p_[i] == ']') {
          i = Close(i);
        } else {
          ItemSlot(stack_.back());
          i = StartValue(i);
        }
        break;
      case State::kFirstKey:
      case State::kKey:
        i = SkipSpace(i);
        if (i == n_) break;
        if (p_[i] == '"') {
          i = StartKey(i);
        } else if (p_[i] == '}' && state_ == State::kFirstKey) {
          i = Close(i);
        } else {
          i = Unexpected(i);
        }
        break;
      case State::kColon:
        i = SkipSpace(i);
        if (i == n_) break;
        if (p_[i] != ':') {
          i = Unexpected(i);
          break;
        }
        ResolveKey();
        state_ = State::kValue;
        ++i;
        break;
      case State::kAfterValue: {
        i = SkipSpace(i);
        if (i == n_) break;
        const Frame& top = stack_.back();
        const char c = p_[i];
        if (c == ',') {
          ++i;
          if (top.object) {
            state_ = State::kKey;
          } else {
            ItemSlot(top);
            state_ = State::kValue;
          }
        } else if (c == (top.object ? '}' : ']')) {
          i = Close(i);
        } else {
          i = Unexpected(i);
        }
        break;
      }
      case State::kAfterRoot:
        i = SkipSpace(i);
        if (i < n_) i = Unexpected(i);
        break;
      case State::kString:
        i = String(i);
        break;
      case State::kNumber:
        i = ContinueNumber(i);
        break;
      case State::kLiteral:
        i = ContinueLiteral(i);
        break;
    }
  }
  // A span that has passed its bound fails now, not once it ends: what it holds stays bounded.
  if (state_ != State::kFailed && n_ > 0 && OverSpan(Position(n_ - 1))) {
    Fail(JsonStreamFailure::kItemTooLarge, Position(n_ - 1), {});
  }
  total_ += n_;
  p_ = nullptr;
  n_ = 0;
  return state_ != State::kFailed;
}

size_t JsonStreamDecoder::Parser::StartValue(size_t i) {
  const char c = p_[i];
  const uint64_t position = Position(i);
  const bool number = c == '-' || IsDigit(c);
  if (c != '"' && c != '{' && c != '[' && c != 't' && c != 'f' && c != 'n' && !number) return Unexpected(i);
  if (stack_.size() >= kMaxDepth) {
    return Fail(JsonStreamFailure::kNotJson, position,
                "json: objects and lists nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (slot_.item) {
    if (items_ >= limits_.max_items) {
      return Fail(JsonStreamFailure::kTooManyItems, position,
                  "json: more than " + std::to_string(limits_.max_items) + " list items at byte " +
                      std::to_string(position));
    }
    ++items_;
    Frame& list = stack_.back();
    const size_t index = list.count++;
    slot_.target = index < list.old_size ? list.type->at(list.target, index) : list.type->append(list.target);
  }
  const bool kept_text = c == '"' && slot_.type != nullptr && slot_.type->kind == Kind::kText;
  if (span_depth_ == kNone && (slot_.item || kept_text || number)) {
    span_depth_ = stack_.size();
    span_start_ = position;
  }
  switch (c) {
    case '"':
      if (kept_text) {
        text_ = static_cast<std::string*>(slot_.target);
        text_->clear();
      } else {
        if (slot_.type != nullptr) MismatchSlot("string");
        text_ = nullptr;
      }
      key_ = false;
      state_ = State::kString;
      return String(i + 1);
    case '{':
    case '[': {
      const bool object = c == '{';
      const Kind wanted = object ? Kind::kRecord : Kind::kList;
      Frame frame{nullptr, nullptr, nullptr, 0, 0, object, slot_.keyed};
      if (slot_.type != nullptr && slot_.type->kind == wanted) {
        frame.type = slot_.type;
        frame.target = slot_.target;
        if (object) {
          frame.table = &slot_.type->table();
        } else {
          frame.old_size = slot_.type->size(slot_.target);
        }
      } else if (slot_.type != nullptr) {
        MismatchSlot(object ? "object" : "array");
      }
      stack_.push_back(frame);
      slot_ = {};
      state_ = object ? State::kFirstKey : State::kFirstItem;
      return i + 1;
    }
    case 't':
    case 'f':
      if (slot_.type != nullptr) {
        if (slot_.type->kind == Kind::kBool) {
          *static_cast<bool*>(slot_.target) = c == 't';
        } else {
          MismatchSlot("bool");
        }
      }
      literal_ = c == 't' ? "true" : "false";
      literal_at_ = 1;
      state_ = State::kLiteral;
      return ContinueLiteral(i + 1);
    case 'n':
      // null leaves a field as it was, but for a list, which it empties.
      if (slot_.type != nullptr && slot_.type->kind == Kind::kList) slot_.type->reset(slot_.target);
      literal_ = "null";
      literal_at_ = 1;
      state_ = State::kLiteral;
      return ContinueLiteral(i + 1);
    default:
      return StartNumber(i);
  }
}

size_t JsonStreamDecoder::Parser::StartKey(size_t i) {
  key_ = true;
  key_too_long_ = false;
  if (stack_.back().type != nullptr) {
    key_text_.clear();
    text_ = &key_text_;
  } else {
    text_ = nullptr;
  }
  state_ = State::kString;
  return String(i + 1);
}

void JsonStreamDecoder::Parser::ResolveKey() {
  Frame& frame = stack_.back();
  slot_ = {};
  if (frame.type == nullptr || key_too_long_) return;
  const int entry = frame.table->Find(key_text_, frame.count);
  if (entry < 0) return;
  frame.count = static_cast<size_t>(entry) + 1;
  const JsonFieldDef& field = frame.table->fields()[frame.table->FieldOf(entry)];
  path_.push_back(field.key);
  slot_ = {field.stream, field.member(frame.target), true, false};
}

size_t JsonStreamDecoder::Parser::Close(size_t i) {
  const Frame frame = stack_.back();
  if (!frame.object && frame.type != nullptr && frame.count < frame.old_size) {
    frame.type->resize(frame.target, frame.count);
  }
  if (frame.keyed) path_.pop_back();
  stack_.pop_back();
  ValueDone(Position(i));
  return i + 1;
}

void JsonStreamDecoder::Parser::EndScalar(uint64_t last) {
  if (slot_.keyed) path_.pop_back();
  ValueDone(last);
}

void JsonStreamDecoder::Parser::ValueDone(uint64_t last) {
  slot_ = {};
  if (span_depth_ == stack_.size()) {
    if (OverSpan(last)) {
      Fail(JsonStreamFailure::kItemTooLarge, last, {});
      return;
    }
    span_depth_ = kNone;
  }
  state_ = stack_.empty() ? State::kAfterRoot : State::kAfterValue;
}

void JsonStreamDecoder::Parser::Append(const char* data, size_t size) {
  if (text_ == nullptr) return;
  if (key_ && text_->size() + size > kMaxKeyBytes) {
    key_too_long_ = true;
    text_ = nullptr;
    return;
  }
  text_->append(data, size);
}

void JsonStreamDecoder::Parser::EscapedUnit(unsigned unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_surrogate_ >= 0) {
    if (low) {
      std::string code;
      AppendCodePoint(code, 0x10000 + ((static_cast<unsigned>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00));
      Append(code.data(), code.size());
      high_surrogate_ = -1;
      return;
    }
    Replacement();
    ++lone_surrogates_;
    ++refused_;
    high_surrogate_ = -1;
  }
  if (high) {
    high_surrogate_ = static_cast<int>(unit);
  } else if (low) {
    Replacement();
    ++lone_surrogates_;
    ++refused_;
  } else {
    std::string code;
    AppendCodePoint(code, unit);
    Append(code.data(), code.size());
  }
}

bool JsonStreamDecoder::Parser::PendingByte(size_t i) {
  const char c = p_[i];
  const auto byte = static_cast<unsigned char>(c);
  if (utf8_have_ > 0) {
    if (byte >= utf8_low_ && byte <= utf8_high_) {
      utf8_[utf8_have_++] = byte;
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (utf8_have_ == utf8_need_) {
        Append(reinterpret_cast<const char*>(utf8_), utf8_need_);
        utf8_have_ = 0;
      }
      return true;
    }
    // The sequence breaks off: its lead and each continuation byte so far stand alone.
    for (size_t k = 0; k < utf8_have_; ++k) Replacement();
    bad_bytes_ += utf8_have_;
    refused_ += utf8_have_;
    utf8_have_ = 0;
    return false;
  }
  if (escape_ == 1) {
    if (c == 'u') {
      escape_ = 2;
      unit_ = 0;
      return true;
    }
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      default:
        Unexpected(i);
        return true;
    }
    if (high_surrogate_ >= 0) {
      Replacement();
      ++lone_surrogates_;
      ++refused_;
      high_surrogate_ = -1;
    }
    Append(&plain, 1);
    escape_ = 0;
    return true;
  }
  if (escape_ >= 2) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      Unexpected(i);
      return true;
    }
    unit_ = unit_ * 16 + static_cast<unsigned>(digit);
    if (++escape_ == 6) {
      escape_ = 0;
      EscapedUnit(unit_);
    }
    return true;
  }
  // A high surrogate waits: only a \u escape right after it may be its partner.
  if (c == '\\') {
    escape_ = 1;
    return true;
  }
  Replacement();
  ++lone_surrogates_;
  ++refused_;
  high_surrogate_ = -1;
  return false;
}

size_t JsonStreamDecoder::Parser::String(size_t i) {
  size_t run = i;  // p_[run, i) is plain text not yet appended
  const std::string_view piece(p_, n_);
  while (i < n_) {
    if (utf8_have_ > 0 || escape_ != 0 || high_surrogate_ >= 0) {
      Append(p_ + run, i - run);
      if (PendingByte(i)) ++i;
      if (state_ == State::kFailed) return n_;
      run = i;
      continue;
    }
    i = PlainRunEnd(p_, i, n_);
    if (i == n_) break;
    const auto byte = static_cast<unsigned char>(p_[i]);
    if (byte == '"') {
      Append(p_ + run, i - run);
      return EndString(i);
    }
    if (byte == '\\') {
      Append(p_ + run, i - run);
      escape_ = 1;
      run = ++i;
      continue;
    }
    if (byte < 0x20) return Unexpected(i);
    unsigned char low = 0, high = 0;
    const size_t length = LeadLength(byte, low, high);
    if (length > 0 && i + length <= n_) {
      if (Utf8SequenceLength(piece, i) == length) {
        i += length;  // stays in the run
        continue;
      }
    } else if (length > 0) {  // the piece ends inside the sequence
      Append(p_ + run, i - run);
      utf8_[0] = byte;
      utf8_have_ = 1;
      utf8_need_ = length;
      utf8_low_ = low;
      utf8_high_ = high;
      run = ++i;
      continue;
    }
    Append(p_ + run, i - run);
    Replacement();
    ++bad_bytes_;
    ++refused_;
    run = ++i;
  }
  Append(p_ + run, i - run);
  return n_;
}

size_t JsonStreamDecoder::Parser::EndString(size_t i) {
  text_ = nullptr;
  if (key_) {
    state_ = State::kColon;
  } else {
    EndScalar(Position(i));
  }
  return i + 1;
}

size_t JsonStreamDecoder::Parser::StartNumber(size_t i) {
  size_t end = i + 1;
  while (end < n_ && IsNumberByte(p_[end])) ++end;
  if (end < n_) {
    ApplyNumber(std::string_view(p_ + i, end - i), Position(end - 1));
    return end;
  }
  number_.assign(p_ + i, end - i);
  state_ = State::kNumber;
  return end;
}

size_t JsonStreamDecoder::Parser::ContinueNumber(size_t i) {
  size_t end = i;
  while (end < n_ && IsNumberByte(p_[end])) ++end;
  number_.append(p_ + i, end - i);
  if (end == n_) return end;
  ApplyNumber(number_, Position(end) - 1);
  number_.clear();
  return end;
}

void JsonStreamDecoder::Parser::ApplyNumber(std::string_view token, uint64_t last) {
  const Number number = ReadNumber(token);
  switch (number.kind) {
    case Number::kBad:
      // Known for bad at its last byte, which is where it fails.
      Fail(JsonStreamFailure::kNotJson, last, "json: bad number at byte " + std::to_string(last + 1 - token.size()));
      return;
    case Number::kUnsigned:
      ++wide_integers_;
      break;
    case Number::kWide:
      ++wide_integers_;
      ++refused_;
      break;
    case Number::kHuge:
      ++huge_numbers_;
      ++refused_;
      break;
    default:
      break;
  }
  if (slot_.type != nullptr) {
    const Kind kind = slot_.type->kind;
    if (kind == Kind::kInteger) {
      auto& out = *static_cast<std::int64_t*>(slot_.target);
      switch (number.kind) {
        case Number::kInteger:
          out = number.integer;
          break;
        case Number::kHuge:
          out = 0;
          Mismatch(kBeyondDouble, "integer");
          break;
        case Number::kFraction:
          out = 0;
          Mismatch(number.value >= 0x1p63 || number.value <= -0x1p63 ? kBeyond64Bits : "fraction or exponent",
                   "integer");
          break;
        default:
          out = 0;
          Mismatch(kBeyond64Bits, "integer");
      }
    } else if (kind == Kind::kNumber) {
      auto& out = *static_cast<double*>(slot_.target);
      switch (number.kind) {
        case Number::kInteger:
          out = static_cast<double>(number.integer);
          break;
        case Number::kUnsigned:
          out = static_cast<double>(number.unsigned_integer);
          break;
        case Number::kHuge:
          out = 0;
          Mismatch(kBeyondDouble, "number");
          break;
        default:
          out = number.value;
      }
    } else {
      MismatchSlot("number");
    }
  }
  EndScalar(last);
}

size_t JsonStreamDecoder::Parser::ContinueLiteral(size_t i) {
  while (literal_[literal_at_] != '\0') {
    if (i == n_) return i;
    if (p_[i] != literal_[literal_at_]) return Unexpected(i);
    ++literal_at_;
    ++i;
  }
  EndScalar(Position(i - 1));
  return i;
}

Status JsonStreamDecoder::Parser::Finish() {
  if (state_ == State::kNumber && stack_.empty()) {
    ApplyNumber(number_, total_ - 1);
    number_.clear();
  }
  if (state_ != State::kFailed && state_ != State::kAfterRoot) {
    Fail(JsonStreamFailure::kNotJson, total_ == 0 ? 0 : total_ - 1,
         total_ == 0 ? "json: the text is empty" : "json: the text ends before its value is complete");
  }
  if (state_ == State::kFailed) return Status::Error(failure_text_);
  if (refused_ > 0) json_internal::LogTextRepairs(bad_bytes_, lone_surrogates_, wide_integers_, huge_numbers_);
  return first_mismatch_.empty() ? Status() : Status::Error(first_mismatch_);
}

JsonStreamDecoder::JsonStreamDecoder(const json_internal::StreamType* type, void* out, JsonStreamLimits limits)
    : parser_(std::make_unique<Parser>(type, out, limits)) {}

JsonStreamDecoder::~JsonStreamDecoder() = default;

bool JsonStreamDecoder::Feed(std::string_view piece) {
  return parser_->Feed(piece);
}

Status JsonStreamDecoder::Finish() {
  return parser_->Finish();
}

JsonStreamFailure JsonStreamDecoder::failure() const {
  return parser_->failure();
}

uint64_t JsonStreamDecoder::bytes() const {
  return parser_->bytes();
}

}  // namespace tool
