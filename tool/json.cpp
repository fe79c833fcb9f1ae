#include "tool/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include <simdjson.h>

#include "tool/json_number.h"
#include "tool/log.h"
#include "tool/utf8.h"

namespace tool {

namespace dom = simdjson::dom;
using json_internal::Node;

namespace {

static_assert(sizeof(dom::element) <= sizeof(Node::bytes) && alignof(dom::element) <= alignof(Node),
              "a parsed value must fit into json_internal::Node");
static_assert(std::is_trivially_copyable_v<dom::element>);

dom::element ToElement(const Node& node) {
  dom::element element;
  std::memcpy(static_cast<void*>(&element), node.bytes, sizeof element);
  return element;
}

Node ToNode(dom::element element) {
  Node node{};
  std::memcpy(node.bytes, static_cast<const void*>(&element), sizeof element);
  return node;
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `key` equals `lowered` (already in lower case) when ASCII letter case is ignored; same length assumed.
bool EqualsFolded(std::string_view key, const std::string& lowered) {
  for (size_t i = 0; i < key.size(); ++i) {
    if (LowerAscii(key[i]) != lowered[i]) return false;
  }
  return true;
}

const char* KindName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// ---- Repair of a text the parser refuses ----
//
// The parser refuses a whole text for one byte that is not UTF-8, one \u escape of a lone surrogate or
// one number beyond 64 bits, while the decoding rules fill everything else. Such a text is copied with
// those spots rewritten and parsed again; a clean text never comes here.

// What RepairText rewrote.
struct Repairs {
  size_t bad_bytes = 0;        // bytes of a text that belong to no valid UTF-8 sequence: now U+FFFD each
  size_t lone_surrogates = 0;  // \u escapes of a surrogate without its partner: now \ufffd
  size_t wide_integers = 0;    // integers beyond 64 bits: now written with an exponent, so a double
  size_t huge_numbers = 0;     // numbers beyond the range of a double: now kOutOfRangeMark

  bool any() const { return bad_bytes + lone_surrogates + wide_integers + huge_numbers > 0; }
};

// Stands in a repaired text for a number beyond the range of a double. Every integer beyond the 64-bit
// signed range is rewritten as a double there, so in a repaired text this is the only number that the
// parser gives as an unsigned 64-bit integer.
constexpr std::string_view kOutOfRangeMark = "18446744073709551615";

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// How much longer than the text its repaired copy may grow while the parser's memory for the text still
// holds it. Memory that the parser never touches costs nothing, so a clean text pays nothing for it.
size_t RepairRoom(size_t text_size) {
  return 256 + text_size / 64;
}

// Builds the repaired copy of a text: its bytes, with some spans replaced. Only what lies between the
// replacements is copied, in whole spans.
class Rewriter {
 public:
  Rewriter(std::string_view text, std::string& out) : text_(text), out_(out) {
    out_.clear();
    out_.reserve(text.size() + RepairRoom(text.size()) + simdjson::SIMDJSON_PADDING);
  }

  // Puts `with` in place of text[begin, end).
  void Replace(size_t begin, size_t end, std::string_view with) {
    out_.append(text_.substr(copied_, begin - copied_));
    out_.append(with);
    copied_ = end;
  }

  // Copies the rest of the text.
  void Finish() { out_.append(text_.substr(copied_)); }

 private:
  std::string_view text_;
  std::string& out_;
  size_t copied_ = 0;  // text[0, copied_) is in out_
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether one of the eight bytes of `word` is a quote, a backslash or not ASCII.
bool MayEndPlainRun(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((word & kHigh) | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

// The UTF-16 code unit of the \u escape at text[i] ("\uXXXX"), or -1 when there is none.
int EscapedCodeUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Goes through the text whose opening quote lies just before text[i], up to and with its closing quote,
// and returns the position after it (or the end).
size_t RepairString(std::string_view text, size_t i, Rewriter& rewriter, Repairs& repairs) {
  const size_t size = text.size();
  while (i < size) {
    for (std::uint64_t word; i + 8 <= size; i += 8) {
      std::memcpy(&word, text.data() + i, 8);
      if (MayEndPlainRun(word)) break;
    }
    if (i == size) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      const int unit = EscapedCodeUnit(text, i);
      if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedCodeUnit(text, i + 6))) {
        i += 12;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        rewriter.Replace(i, i + 6, "\\ufffd");
        ++repairs.lone_surrogates;
        i += 6;
      } else {
        i += 2;  // the escaped byte; the hex digits of a \u escape pass as plain bytes
      }
    } else if (c < 0x80) {
      ++i;
    } else if (const size_t length = Utf8SequenceLength(text, i); length > 0) {
      i += length;
    } else {
      rewriter.Replace(i, i + 1, kReplacementCharacter);
      ++repairs.bad_bytes;
      ++i;
    }
  }
  return size;
}

// Goes through the number text[begin, end), rewriting one that the parser refuses for its size: an
// integer beyond the 64-bit signed range gets an exponent, a number beyond the range of a double becomes
// kOutOfRangeMark. A token that is no JSON number stays, for the parser to refuse.
void RepairNumber(std::string_view text, size_t begin, size_t end, Rewriter& rewriter, Repairs& repairs) {
  switch (json_internal::ReadNumber(text.substr(begin, end - begin)).kind) {
    case json_internal::Number::kUnsigned:
    case json_internal::Number::kWide:
      rewriter.Replace(end, end, "e0");
      ++repairs.wide_integers;
      return;
    case json_internal::Number::kHuge:
      rewriter.Replace(begin, end, kOutOfRangeMark);
      ++repairs.huge_numbers;
      return;
    default:
      return;
  }
}

// Copies `text` into `out` with what the parser refuses, but the decoding rules take, rewritten: bytes of
// a text that are not UTF-8 become U+FFFD one by one, \u escapes of lone surrogates become \ufffd,
// integers beyond 64 bits get an exponent (a double for the parser), numbers beyond the range of a
// double become kOutOfRangeMark. Everything else is copied as it is. `out` keeps its memory, with room
// for simdjson::SIMDJSON_PADDING bytes after the copy.
Repairs RepairText(std::string_view text, std::string& out) {
  Repairs repairs;
  Rewriter rewriter(text, out);
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {
      i = RepairString(text, i + 1, rewriter, repairs);
    } else if (c == '-' || IsDigit(c)) {
      size_t end = i + 1;
      while (end < size && (IsDigit(text[end]) || text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                            text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      RepairNumber(text, i, end, rewriter, repairs);
      i = end;
    } else {
      ++i;
    }
  }
  rewriter.Finish();
  return repairs;
}

// The parser's failures that RepairText may cure.
bool MayRepair(simdjson::error_code error) {
  return error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR || error == simdjson::NUMBER_ERROR;
}

void LogRepairs(const Repairs& repairs) {
  Log("json: text repaired before decoding: bytes of invalid UTF-8 replaced by U+FFFD: " +
      std::to_string(repairs.bad_bytes) +
      ", lone surrogate escapes replaced by U+FFFD: " + std::to_string(repairs.lone_surrogates) +
      ", integers beyond 64 bits: " + std::to_string(repairs.wide_integers) +
      ", numbers beyond the range of a double: " + std::to_string(repairs.huge_numbers));
}

}  // namespace

// The state of one decoding: the keys on the way to the value being decoded, for failure texts, and the
// first failure.
class JsonDecoder {
 public:
  // `repaired`: the text was rewritten by RepairText before it was parsed.
  explicit JsonDecoder(bool repaired) : repaired_(repaired) { path_.reserve(8); }

  // Whether an unsigned 64-bit integer stands for a number beyond the range of a double (RepairText).
  bool repaired() const { return repaired_; }

  void Enter(std::string_view key) { path_.push_back(key); }
  void Leave() { path_.pop_back(); }

  // Notes that a value of kind `found` cannot fill a field of type `wanted`; keeps the first failure.
  void Mismatch(const char* found, const char* wanted) {
    if (!first_failure_.empty()) return;
    first_failure_ = std::string("json: cannot unmarshal ") + found + " into ";
    if (path_.empty()) {
      first_failure_ += "a value";
    } else {
      first_failure_ += "field ";
      for (size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) first_failure_ += '.';
        first_failure_ += path_[i];
      }
    }
    first_failure_ += " of type ";
    first_failure_ += wanted;
  }
  void Mismatch(dom::element found, const char* wanted) { Mismatch(KindName(found.type()), wanted); }

  Status status() const { return first_failure_.empty() ? Status() : Status::Error(first_failure_); }

 private:
  bool repaired_;
  std::vector<std::string_view> path_;
  std::string first_failure_;
};

JsonFieldTable::JsonFieldTable(std::vector<JsonFieldDef> fields) : fields_(std::move(fields)) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].decode == nullptr) continue;
    std::string lowered(fields_[i].key);
    for (char& c : lowered) c = LowerAscii(c);
    entries_.push_back({fields_[i].key, std::move(lowered), static_cast<int>(i)});
  }
}

int JsonFieldTable::Find(std::string_view key, size_t hint) const {
  const size_t count = entries_.size();
  if (hint >= count) hint = 0;
  int folded = -1;  // the first declared entry that matches without regard to case
  for (size_t step = 0; step < count; ++step) {
    size_t i = hint + step;
    if (i >= count) i -= count;
    const Entry& entry = entries_[i];
    if (entry.key.size() != key.size()) continue;
    if (std::memcmp(entry.key.data(), key.data(), key.size()) == 0) return static_cast<int>(i);
    if ((folded < 0 || static_cast<int>(i) < folded) && EqualsFolded(key, entry.lowered)) {
      folded = static_cast<int>(i);
    }
  }
  return folded;
}

namespace json_internal {

void LogTextRepairs(size_t bad_bytes, size_t lone_surrogates, size_t wide_integers, size_t huge_numbers) {
  LogRepairs(Repairs{bad_bytes, lone_surrogates, wide_integers, huge_numbers});
}

namespace {
constexpr const char* kBeyond64Bits = "number beyond 64 bits";
constexpr const char* kBeyondDouble = "number beyond the range of a double";
}  // namespace

void DecodeValue(const Node& node, std::int64_t& out, JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  switch (element.type()) {
    case dom::element_type::INT64:
      out = element.get_int64().value_unsafe();
      return;
    case dom::element_type::NULL_VALUE:
      return;
    case dom::element_type::UINT64:
      out = 0;
      decoder.Mismatch(decoder.repaired() ? kBeyondDouble : kBeyond64Bits, "integer");
      return;
    case dom::element_type::DOUBLE: {
      out = 0;
      // A double of that size has no fraction: it came from an integer beyond 64 bits (RepairText) or
      // from an exponent. (-2^63 itself is also what an integer just below the 64-bit range rounds to.)
      const double value = element.get_double().value_unsafe();
      decoder.Mismatch(value >= 0x1p63 || value <= -0x1p63 ? kBeyond64Bits : "fraction or exponent",
                       "integer");
      return;
    }
    default:
      out = 0;
      decoder.Mismatch(element, "integer");
  }
}

void DecodeValue(const Node& node, double& out, JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  switch (element.type()) {
    case dom::element_type::UINT64:
      if (decoder.repaired()) {
        out = 0;
        decoder.Mismatch(kBeyondDouble, "number");
        return;
      }
      out = element.get_double().value_unsafe();
      return;
    case dom::element_type::INT64:
    case dom::element_type::DOUBLE:
      out = element.get_double().value_unsafe();
      return;
    case dom::element_type::NULL_VALUE:
      return;
    default:
      out = 0;
      decoder.Mismatch(element, "number");
  }
}

void DecodeValue(const Node& node, bool& out, JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  switch (element.type()) {
    case dom::element_type::BOOL:
      out = element.get_bool().value_unsafe();
      return;
    case dom::element_type::NULL_VALUE:
      return;
    default:
      out = false;
      decoder.Mismatch(element, "bool");
  }
}

void DecodeValue(const Node& node, std::string& out, JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  switch (element.type()) {
    case dom::element_type::STRING:
      out.assign(element.get_string().value_unsafe());
      return;
    case dom::element_type::NULL_VALUE:
      return;
    default:
      out.clear();
      decoder.Mismatch(element, "string");
  }
}

Status WriteValue(std::int64_t value, std::string& out) {
  AppendJsonInteger(value, out);
  return {};
}

Status WriteValue(double value, std::string& out) {
  return AppendJsonDouble(value, out);
}

Status WriteValue(bool value, std::string& out) {
  out += value ? "true" : "false";
  return {};
}

Status WriteValue(const std::string& value, std::string& out) {
  AppendJsonString(value, out);
  return {};
}

bool DecodeObject(const Node& node, const JsonFieldTable& table, void* record, JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  if (element.type() == dom::element_type::NULL_VALUE) return true;
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    decoder.Mismatch(element, "object");
    return false;
  }
  const std::span<const JsonFieldDef> fields = table.fields();
  size_t hint = 0;
  for (const dom::key_value_pair member : object) {
    const int entry = table.Find(member.key, hint);
    if (entry < 0) continue;
    hint = static_cast<size_t>(entry) + 1;
    const JsonFieldDef& field = fields[table.FieldOf(entry)];
    decoder.Enter(field.key);
    field.decode(ToNode(member.value), record, decoder);
    decoder.Leave();
  }
  return true;
}

bool DecodeArray(const Node& node, void* list, void (*resize)(void* list, size_t size),
                 void (*item)(void* list, size_t index, const Node& value, JsonDecoder& decoder),
                 JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  if (element.type() == dom::element_type::NULL_VALUE) {
    resize(list, 0);
    return true;
  }
  dom::array array;
  if (element.get_array().get(array) != simdjson::SUCCESS) {
    decoder.Mismatch(element, "list");
    return false;
  }
  resize(list, array.size());
  size_t index = 0;
  for (const dom::element value : array) item(list, index++, ToNode(value), decoder);
  return true;
}

Status WriteObject(const JsonFieldTable& table, const void* record, std::string& out) {
  out += '{';
  bool first = true;
  for (const JsonFieldDef& field : table.fields()) {
    if (field.write == nullptr) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(field.key, out);
    out += ':';
    if (Status status = field.write(record, out); !status.ok()) return status;
  }
  out += '}';
  return {};
}

Status DecodeDocument(std::string_view text, std::string* owned, void (*decode)(const Node&, void*, JsonDecoder&),
                      void* target) {
  const size_t length = owned != nullptr ? owned->size() : text.size();
  // The parser and the copy of the text that it reads get room for a repaired copy, so that a repair
  // reuses the memory that the first parse touched. Room never touched costs nothing.
  const size_t room =
      std::max(length, std::min(length + RepairRoom(length), simdjson::SIMDJSON_MAXSIZE_BYTES));
  dom::parser parser;
  if (const simdjson::error_code error = parser.allocate(room)) {
    return Status::Error(std::string("json: ") + simdjson::error_message(error));
  }
  // The text as the parser reads it, with the padding it needs after the end: a copy of `text`, or
  // the caller's own text, padded where it lies (a copy only when its allocation has no room left).
  std::string buffer;
  if (owned != nullptr) {
    buffer = std::move(*owned);
    buffer.reserve(length + simdjson::SIMDJSON_PADDING);
  } else {
    buffer.reserve(room + simdjson::SIMDJSON_PADDING);
    buffer.append(text);
  }
  buffer.append(simdjson::SIMDJSON_PADDING, '\0');
  const std::string_view source(buffer.data(), length);
  dom::element root;
  simdjson::error_code error = parser.parse(buffer.data(), length, false).get(root);
  // Only a text the parser refuses is repaired: a clean one pays nothing for it.
  Repairs repairs;
  std::string repaired;  // the caller's text stays whole beside its repaired copy
  std::string& parsed = owned != nullptr ? repaired : buffer;
  if (error != simdjson::SUCCESS && MayRepair(error)) {
    repairs = RepairText(owned != nullptr ? source : text, parsed);
    if (repairs.any()) {
      const size_t repaired_length = parsed.size();
      parsed.append(simdjson::SIMDJSON_PADDING, '\0');
      error = parser.parse(parsed.data(), repaired_length, false).get(root);
    }
  }
  if (error != simdjson::SUCCESS && owned != nullptr) {  // the caller keeps its text, as it was
    buffer.resize(length);
    *owned = std::move(buffer);
  }
  if (error == simdjson::DEPTH_ERROR) {
    return Status::Error("json: objects and lists nested deeper than " + std::to_string(parser.max_depth()) +
                         " levels");
  }
  if (error != simdjson::SUCCESS)
    return Status::Error(std::string("json: ") + simdjson::error_message(error));
  // The parsed document holds its own copies of the texts: what it was parsed from goes before the
  // values are decoded, so a large answer is never held twice beside its records.
  std::string().swap(buffer);
  std::string().swap(repaired);
  if (repairs.any()) LogRepairs(repairs);
  JsonDecoder decoder(repairs.any());
  decode(ToNode(root), target, decoder);
  return decoder.status();
}

}  // namespace json_internal
}  // namespace tool
