#include "tool/json.h"

#include <cstring>

#include <simdjson.h>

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

}  // namespace

// The state of one decoding: the keys on the way to the value being decoded, for failure texts, and the
// first failure.
class JsonDecoder {
 public:
  JsonDecoder() { path_.reserve(8); }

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
      decoder.Mismatch("number beyond 64 bits", "integer");
      return;
    case dom::element_type::DOUBLE:
      out = 0;
      decoder.Mismatch("fraction or exponent", "integer");
      return;
    default:
      out = 0;
      decoder.Mismatch(element, "integer");
  }
}

void DecodeValue(const Node& node, double& out, JsonDecoder& decoder) {
  const dom::element element = ToElement(node);
  switch (element.type()) {
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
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

Status DecodeDocument(std::string_view text, void (*decode)(const Node&, void*, JsonDecoder&), void* target) {
  dom::parser parser;
  dom::element root;
  if (const simdjson::error_code error = parser.parse(text.data(), text.size()).get(root)) {
    return Status::Error(std::string("json: ") + simdjson::error_message(error));
  }
  JsonDecoder decoder;
  decode(ToNode(root), target, decoder);
  return decoder.status();
}

}  // namespace json_internal
}  // namespace tool
