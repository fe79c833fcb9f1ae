// Plain records that map one to one to JSON objects: each record declares its fields and their keys once,
// and that declaration drives both the lenient decoding of answers and the writing of records.
//
// A record declares its fields with a static member function:
//
//   struct FileHash {
//     std::string FileName, Md5, Sha1;
//     static const tool::JsonFieldList<FileHash>& JsonFields();
//   };
//   const tool::JsonFieldList<FileHash>& FileHash::JsonFields() {
//     static const tool::JsonFieldList<FileHash> fields{
//         tool::JsonField<&FileHash::FileName>("file_name"),
//         tool::JsonField<&FileHash::Md5>("md5"),
//         tool::JsonField<&FileHash::Sha1>("sha1"),
//     };
//     return fields;
//   }
//
// A field without a key of its own is declared with its field name as the key ("ImgArr"). A field that
// belongs to the program alone is declared with JsonLocalField: it is never read from JSON nor written.
// Field types: std::int64_t, double, bool, std::string, records, and std::vector of any of these.
//
// A record that keeps its values in a form of its own (texts packed in one block, say) declares no fields
// but a stage: a plain record with the fields above, through which it is decoded and written.
//
//   class Packed {
//    public:
//     using JsonStage = PackedFields;                 // a record with JsonFields()
//     void ToJsonStage(PackedFields& stage) const;    // the values into the stage, reusing its memory
//     void FromJsonStage(const PackedFields& stage);  // the values from the stage
//   };
//
// Decoding an object into such a record loads its values into a stage, decodes the object into the stage
// by the rules below and takes the stage's values back; the stage's memory is reused from record to record.
//
// Decoding rules (DecodeJson):
// - object keys are matched to fields without regard to ASCII letter case; an exact match wins over one
//   that differs in case, and among fields that differ only in case the first declared wins;
// - keys that no field takes are ignored; a missing key, or one whose value is null, leaves its field
//   empty (0, false, empty text, empty list, empty record);
// - a value of another JSON type than its field's (a quoted number for an integer, a fraction or a number
//   beyond 64 bits for an integer, an object for a text, ...) empties that field and makes the decoding
//   report a failure, while the other fields are still filled; the first such failure is reported;
// - in a text (key or value), each byte that is not part of a valid UTF-8 sequence becomes U+FFFD, and so
//   does a \u escape of a surrogate without its partner;
// - a number of any size is a number: beyond 64 bits it fails an integer field (and fills a double field
//   with its nearest value), beyond the range of a double it fails any field, and under a key that no
//   field takes it is ignored;
// - text that is not JSON fills nothing and reports the parser's failure; so does text nested deeper
//   than the parser allows (1024 levels of objects and lists).
// Bad UTF-8, lone surrogates and numbers beyond range make the parser refuse the text; only then is a
// copy with those spots rewritten parsed, so a clean text costs no more than its parse. Such a repair is
// no failure of the decoding; it is logged, with its counts, in one line.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tool/json_writer.h"
#include "tool/status.h"

namespace tool {

class JsonDecoder;  // the state of one decoding: the field path and the first failure (json.cpp)
class JsonFieldTable;

template <typename R>
concept JsonStagedRecord = requires(R& record, const R& value, typename R::JsonStage& stage) {
  R::JsonStage::JsonFields();
  value.ToJsonStage(stage);
  record.FromJsonStage(stage);
};

template <typename R>
concept JsonRecord = JsonStagedRecord<R> || requires { R::JsonFields(); };

namespace json_internal {

// One parsed JSON value, valid while its decoding runs. Opaque, so the parser stays out of headers.
struct Node {
  alignas(8) unsigned char bytes[16];
};

void DecodeValue(const Node& node, std::int64_t& out, JsonDecoder& decoder);
void DecodeValue(const Node& node, double& out, JsonDecoder& decoder);
void DecodeValue(const Node& node, bool& out, JsonDecoder& decoder);
void DecodeValue(const Node& node, std::string& out, JsonDecoder& decoder);
template <JsonRecord R>
void DecodeValue(const Node& node, R& out, JsonDecoder& decoder);
template <typename T>
void DecodeValue(const Node& node, std::vector<T>& out, JsonDecoder& decoder);

Status WriteValue(std::int64_t value, std::string& out);
Status WriteValue(double value, std::string& out);
Status WriteValue(bool value, std::string& out);
Status WriteValue(const std::string& value, std::string& out);
template <JsonRecord R>
Status WriteValue(const R& value, std::string& out);
template <typename T>
Status WriteValue(const std::vector<T>& value, std::string& out);

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

// How the streamed decoding (tool/json_stream.h) reaches a value of one field type without knowing the
// type: its kind, and for records and lists what it needs to fill them.
struct StreamType {
  enum class Kind { kInteger, kNumber, kBool, kText, kRecord, kList };
  Kind kind;
  void (*reset)(void* value);  // gives the value its empty state (0, false, "", R{}, no items)
  // kRecord: the record's field table (a staged record's: its stage's).
  const JsonFieldTable& (*table)() = nullptr;
  // kList: the items' type, the count of items, the item at a position, a new item at the end, and
  // cutting the list to a count.
  const StreamType* item = nullptr;
  size_t (*size)(const void* list) = nullptr;
  void* (*at)(void* list, size_t index) = nullptr;
  void* (*append)(void* list) = nullptr;
  void (*resize)(void* list, size_t size) = nullptr;
  // kRecord of a staged record: a new stage and its end, the record's values into a stage and back.
  void* (*new_stage)() = nullptr;
  void (*delete_stage)(void* stage) = nullptr;
  void (*load_stage)(const void* record, void* stage) = nullptr;
  void (*store_stage)(void* record, const void* stage) = nullptr;
};

template <typename T>
void ResetValue(void* value) {
  *static_cast<T*>(value) = T{};
}

template <typename T>
struct StreamTypeOf;
template <>
struct StreamTypeOf<std::int64_t> {
  static constexpr StreamType kType{StreamType::Kind::kInteger, &ResetValue<std::int64_t>};
};
template <>
struct StreamTypeOf<double> {
  static constexpr StreamType kType{StreamType::Kind::kNumber, &ResetValue<double>};
};
template <>
struct StreamTypeOf<bool> {
  static constexpr StreamType kType{StreamType::Kind::kBool, &ResetValue<bool>};
};
template <>
struct StreamTypeOf<std::string> {
  static constexpr StreamType kType{StreamType::Kind::kText,
                                    [](void* value) { static_cast<std::string*>(value)->clear(); }};
};
template <typename R>
  requires(JsonRecord<R> && !JsonStagedRecord<R>)
struct StreamTypeOf<R> {
  static constexpr StreamType kType{StreamType::Kind::kRecord, &ResetValue<R>,
                                    []() -> const JsonFieldTable& { return R::JsonFields(); }};
};
template <typename R>
  requires JsonStagedRecord<R>
struct StreamTypeOf<R> {
  using Stage = typename R::JsonStage;
  static constexpr StreamType kType{
      StreamType::Kind::kRecord,
      &ResetValue<R>,
      []() -> const JsonFieldTable& { return Stage::JsonFields(); },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      []() -> void* { return new Stage(); },
      [](void* stage) { delete static_cast<Stage*>(stage); },
      [](const void* record, void* stage) {
        static_cast<const R*>(record)->ToJsonStage(*static_cast<Stage*>(stage));
      },
      [](void* record, const void* stage) {
        static_cast<R*>(record)->FromJsonStage(*static_cast<const Stage*>(stage));
      },
  };
};

// The stage a staged record of type R is decoded through on this thread: one kept for the thread and
// reused, its memory with it, or a fresh one while the kept one is in use further up.
template <typename Stage>
class StageLease {
 public:
  StageLease() {
    Kept& kept = KeptStage();
    if (!kept.busy) {
      kept.busy = true;
      stage_ = &kept.stage;
    } else {
      own_ = std::make_unique<Stage>();
      stage_ = own_.get();
    }
  }
  ~StageLease() {
    if (own_ == nullptr) KeptStage().busy = false;
  }
  StageLease(const StageLease&) = delete;
  StageLease& operator=(const StageLease&) = delete;

  Stage& operator*() const { return *stage_; }

 private:
  struct Kept {
    Stage stage{};
    bool busy = false;
  };
  static Kept& KeptStage() {
    thread_local Kept kept;
    return kept;
  }
  Stage* stage_ = nullptr;
  std::unique_ptr<Stage> own_;
};
template <typename T>
struct StreamTypeOf<std::vector<T>> {
  static constexpr StreamType kType{
      StreamType::Kind::kList,
      [](void* list) { static_cast<std::vector<T>*>(list)->clear(); },
      nullptr,
      &StreamTypeOf<T>::kType,
      [](const void* list) { return static_cast<const std::vector<T>*>(list)->size(); },
      [](void* list, size_t index) -> void* { return &(*static_cast<std::vector<T>*>(list))[index]; },
      [](void* list) -> void* { return &static_cast<std::vector<T>*>(list)->emplace_back(); },
      [](void* list, size_t size) { static_cast<std::vector<T>*>(list)->resize(size); },
  };
};

// Logs the one line of a decoding whose text needed repairs (see DecodeJson), with their counts.
void LogTextRepairs(size_t bad_bytes, size_t lone_surrogates, size_t wide_integers, size_t huge_numbers);

}  // namespace json_internal

// One declared field, with the record's type erased. Build it with JsonField or JsonLocalField.
struct JsonFieldDef {
  std::string_view key;
  // Fills the field of `record` from a value; null for a field never read from JSON.
  void (*decode)(const json_internal::Node& value, void* record, JsonDecoder& decoder) = nullptr;
  // Appends the field's JSON value; null for a field never written.
  Status (*write)(const void* record, std::string& out) = nullptr;
  // For the streamed decoding: the field's type and the field itself within `record`; null for a field
  // never read from JSON.
  const json_internal::StreamType* stream = nullptr;
  void* (*member)(void* record) = nullptr;
};

// A JsonFieldDef that belongs to record type R.
template <typename R>
struct JsonFieldOf {
  JsonFieldDef def;
};

// The declared fields of one record type, in declaration order, with what key matching needs.
class JsonFieldTable {
 public:
  explicit JsonFieldTable(std::vector<JsonFieldDef> fields);
  JsonFieldTable(const JsonFieldTable&) = delete;
  JsonFieldTable& operator=(const JsonFieldTable&) = delete;

  std::span<const JsonFieldDef> fields() const { return fields_; }

  // The entry (a position among the fields read from JSON) that takes the object key `key`, or -1: an
  // exact match if one exists, else the first declared field whose key differs only in ASCII letter
  // case. The search starts at entry `hint` (the one after the previous match), so keys that come in
  // declaration order are found at the first comparison.
  int Find(std::string_view key, size_t hint) const;
  // The position in fields() of entry `entry`.
  size_t FieldOf(int entry) const { return static_cast<size_t>(entries_[static_cast<size_t>(entry)].field); }

 private:
  struct Entry {
    std::string_view key;
    std::string lowered;
    int field;
  };
  std::vector<JsonFieldDef> fields_;
  std::vector<Entry> entries_;  // the fields read from JSON
};

// The field table of record type R, as returned by R::JsonFields().
template <typename R>
class JsonFieldList : public JsonFieldTable {
 public:
  JsonFieldList(std::initializer_list<JsonFieldOf<R>> fields) : JsonFieldTable(Defs(fields)) {}

 private:
  static std::vector<JsonFieldDef> Defs(std::initializer_list<JsonFieldOf<R>> fields) {
    std::vector<JsonFieldDef> defs;
    defs.reserve(fields.size());
    for (const auto& field : fields) defs.push_back(field.def);
    return defs;
  }
};

// Declares the field `Member` under the JSON key `key`.
template <auto Member>
JsonFieldOf<typename json_internal::MemberOf<decltype(Member)>::Record> JsonField(std::string_view key) {
  using R = typename json_internal::MemberOf<decltype(Member)>::Record;
  using T = typename json_internal::MemberOf<decltype(Member)>::Value;
  return {JsonFieldDef{key,
                       [](const json_internal::Node& value, void* record, JsonDecoder& decoder) {
                         json_internal::DecodeValue(value, static_cast<R*>(record)->*Member, decoder);
                       },
                       [](const void* record, std::string& out) {
                         return json_internal::WriteValue(static_cast<const R*>(record)->*Member, out);
                       },
                       &json_internal::StreamTypeOf<T>::kType,
                       [](void* record) -> void* { return &(static_cast<R*>(record)->*Member); }}};
}

// Declares the field `Member` as the program's own: no JSON key fills it, and it is not written.
// `name` only documents it.
template <auto Member>
JsonFieldOf<typename json_internal::MemberOf<decltype(Member)>::Record> JsonLocalField(
    std::string_view name) {
  return {JsonFieldDef{name, nullptr, nullptr}};
}

namespace json_internal {

// Parses `text` (or, when `owned` is given, that string, which is emptied once parsed) and decodes its
// root value with `decode` into `target`. See DecodeJson and DecodeJsonReleasing.
Status DecodeDocument(std::string_view text, std::string* owned, void (*decode)(const Node&, void*, JsonDecoder&),
                      void* target);

// Fills `record` from an object through `table`; null leaves it as it is. Returns false, with the
// failure noted, when the value is not an object.
bool DecodeObject(const Node& node, const JsonFieldTable& table, void* record, JsonDecoder& decoder);

// Calls `resize` with the array's length, then `item` for each element. Null resizes to 0. Returns
// false, with the failure noted, when the value is not an array.
bool DecodeArray(const Node& node, void* list, void (*resize)(void* list, size_t size),
                 void (*item)(void* list, size_t index, const Node& value, JsonDecoder& decoder),
                 JsonDecoder& decoder);

Status WriteObject(const JsonFieldTable& table, const void* record, std::string& out);

template <JsonRecord R>
void DecodeValue(const Node& node, R& out, JsonDecoder& decoder) {
  if constexpr (JsonStagedRecord<R>) {
    using Stage = typename R::JsonStage;
    const StageLease<Stage> lease;
    out.ToJsonStage(*lease);
    if (DecodeObject(node, Stage::JsonFields(), &*lease, decoder)) {
      out.FromJsonStage(*lease);
    } else {
      out = R{};
    }
  } else {
    if (!DecodeObject(node, R::JsonFields(), &out, decoder)) out = R{};
  }
}

template <typename T>
void DecodeValue(const Node& node, std::vector<T>& out, JsonDecoder& decoder) {
  static_assert(!std::is_same_v<T, bool>, "use std::vector<char> or a record instead of std::vector<bool>");
  const bool is_array = DecodeArray(
      node, &out, [](void* list, size_t size) { static_cast<std::vector<T>*>(list)->resize(size); },
      [](void* list, size_t index, const Node& value, JsonDecoder& item_decoder) {
        DecodeValue(value, (*static_cast<std::vector<T>*>(list))[index], item_decoder);
      },
      decoder);
  if (!is_array) out.clear();
}

template <JsonRecord R>
Status WriteValue(const R& value, std::string& out) {
  if constexpr (JsonStagedRecord<R>) {
    using Stage = typename R::JsonStage;
    const StageLease<Stage> lease;
    value.ToJsonStage(*lease);
    return WriteObject(Stage::JsonFields(), &*lease, out);
  } else {
    return WriteObject(R::JsonFields(), &value, out);
  }
}

template <typename T>
Status WriteValue(const std::vector<T>& value, std::string& out) {
  out += '[';
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ',';
    if (Status status = WriteValue(value[i], out); !status.ok()) return status;
  }
  out += ']';
  return {};
}

// DecodeDocument's `decode` for a root value of type T.
template <typename T>
void DecodeRoot(const Node& root, void* target, JsonDecoder& decoder) {
  DecodeValue(root, *static_cast<T*>(target), decoder);
}

}  // namespace json_internal

// Decodes the JSON text `text` into `out`, which is emptied first, by the rules at the top of this file.
// On failure `out` holds what could be decoded and the status holds the first failure's text (for text
// that is not JSON, the parser's message). Thread-safe; memory use is a few times the text's size.
template <typename T>
Status DecodeJson(std::string_view text, T& out) {
  out = T{};
  return json_internal::DecodeDocument(text, nullptr, &json_internal::DecodeRoot<T>, &out);
}

// As DecodeJson, for a large text the caller no longer needs once it is parsed: `text` is read where
// it lies (no copy of it is made unless its allocation lacks the parser's padding) and is emptied, its
// memory given back, as soon as it has been parsed, before the values are decoded. A text that cannot
// be parsed is left as it was.
template <typename T>
Status DecodeJsonReleasing(std::string& text, T& out) {
  out = T{};
  return json_internal::DecodeDocument({}, &text, &json_internal::DecodeRoot<T>, &out);
}

// As above, returning the record together with the status.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  Result<T> result;
  result.status = DecodeJson(text, result.value);
  return result;
}

// Appends the compact JSON object of `record` to `out`: its fields in declaration order, local fields
// left out, texts written as by AppendJsonString. Fails only for a NaN or infinite double.
template <JsonRecord R>
Status AppendJsonRecord(const R& record, std::string& out) {
  return json_internal::WriteValue(record, out);
}

// As AppendJsonRecord, replacing the content of `out`.
template <JsonRecord R>
Status WriteJsonRecord(const R& record, std::string& out) {
  out.clear();
  return json_internal::WriteValue(record, out);
}

}  // namespace tool
