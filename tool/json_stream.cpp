// The streaming decoder's structure: objects, lists, keys and the records they fill, and its public
// face; strings, numbers and literals are in tool/json_stream_scalars.cpp.
#include "tool/json_stream.h"

#include "tool/json_stream_parser.h"

namespace tool {

using Parser = json_stream_internal::StreamParser;

// Ends the decoding for good and returns n_, so a caller that passes the result on as its index
// makes the loop in Feed stop at once.
size_t Parser::Fail(JsonStreamFailure kind, uint64_t position, std::string text) {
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
  // Frames and text_ can point into the root's records, so they are dropped before the root is
  // reset.
  stack_.clear();
  path_.clear();
  text_ = nullptr;
  // Swapping with an empty string hands the buffer back, where clear() would usually keep its
  // capacity.
  std::string().swap(key_text_);
  std::string().swap(number_);
  root_type_->reset(root_);
  return n_;
}

// Keeps only the first mismatch and lets decoding go on; Finish reports it. path_ holds declared
// keys only, so a bad value under key b of the record at key a reads "field a.b", and a list item
// is named by its list's field.
void Parser::Mismatch(const char* found, const char* wanted) {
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

// Runs the state machine over one piece. All that must outlast the piece is in members, so a cut
// may fall inside a string, number or literal; p_ and n_ are valid only during this call.
bool Parser::Feed(std::string_view piece) {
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
      // Only this state accepts ']' in place of a value. After a comma the state is kValue, so
      // "[]" closes but "[1,]" is refused.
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
          // A closing brace is accepted only before the first key, so "{}" passes and a comma
          // followed by '}' does not.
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
        // The key is looked up here, before the value begins, because StartValue needs slot_ to
        // know where the value goes.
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
  // Counted after a failure too, and only now, since positions within the piece are taken against
  // base_.
  total_ += n_;
  p_ = nullptr;
  n_ = 0;
  return state_ != State::kFailed;
}

// Starts the value at p_[i] in the place slot_ describes. With a null slot type the value is still
// parsed in full, but nothing is stored.
size_t Parser::StartValue(size_t i) {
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
    // Elements the list already holds are overwritten in place before any are appended: with
    // old_size 3, items 0 to 2 reuse elements and item 3 is appended. Close cuts off those not
    // reached.
    slot_.target = index < list.old_size ? list.type->at(list.target, index) : list.type->append(list.target);
  }
  const bool kept_text = c == '"' && slot_.type != nullptr && slot_.type->kind == Kind::kText;
  // Only the outermost such value opens a span; what is nested in it counts towards the same one.
  // The depth is taken before a frame is pushed, so it matches stack_.size() again once that frame
  // is popped.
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
      // A frame whose type stays null still tracks the nesting, so the contents of an unknown or
      // mismatched value are checked and dropped.
      Frame frame{nullptr, nullptr, nullptr, nullptr, 0, 0, object, slot_.keyed};
      if (slot_.type != nullptr && slot_.type->kind == wanted) {
        frame.type = slot_.type;
        frame.target = slot_.target;
        if (object) {
          frame.table = &slot_.type->table();
          // Such a record is filled through a stage: loaded from the record here, so fields the
          // text omits keep their values, and written back by Close.
          if (slot_.type->new_stage != nullptr) {
            frame.record = slot_.target;
            frame.target = StageAt(stack_.size(), slot_.type);
            slot_.type->load_stage(frame.record, frame.target);
          }
        } else {
          frame.old_size = slot_.type->size(slot_.target);
        }
      } else if (slot_.type != nullptr) {
        MismatchSlot(object ? "object" : "array");
      }
      stack_.push_back(frame);
      // The frame has taken over what it needs, including the duty to pop the path, so the slot is
      // emptied for the first child.
      slot_ = {};
      state_ = object ? State::kFirstKey : State::kFirstItem;
      return i + 1;
    }
    case 't':
    case 'f':
      if (slot_.type != nullptr) {
        // Stored on the first letter already; if the text fails later, Fail resets the whole root,
        // this value included.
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

size_t Parser::StartKey(size_t i) {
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

// Points slot_ at the field the key names. An unknown or overlong key leaves the slot empty and
// the path untouched, so its value is skipped and nothing is popped for it.
void Parser::ResolveKey() {
  Frame& frame = stack_.back();
  slot_ = {};
  if (frame.type == nullptr || key_too_long_) return;
  const int entry = frame.table->Find(key_text_, frame.count);
  if (entry < 0) return;
  // For an object, count is the entry after the last match, handed to Find as its starting hint:
  // after entry 2 the next lookup gets 3.
  frame.count = static_cast<size_t>(entry) + 1;
  const JsonFieldDef& field = frame.table->fields()[frame.table->FieldOf(entry)];
  path_.push_back(field.key);
  slot_ = {field.stream, field.member(frame.target), true, false};
}

// Keeps one stage per depth and reuses it while the type stays the same, so a list of many records
// needs one stage, not one per item. Old contents are replaced by load_stage.
void* Parser::StageAt(size_t depth, const StreamType* type) {
  if (stages_.size() <= depth) stages_.resize(depth + 1);
  KeptStage& kept = stages_[depth];
  if (kept.type != type) {
    if (kept.type != nullptr) kept.type->delete_stage(kept.stage);
    // Cleared before new_stage, so that if it throws, the entry no longer names a stage already
    // deleted.
    kept.type = nullptr;
    kept.stage = type->new_stage();
    kept.type = type;
  }
  return kept.stage;
}

// Finishes an object or list. An inner record is stored before its parent, whose stage may contain
// it, is stored in turn.
size_t Parser::Close(size_t i) {
  const Frame frame = stack_.back();
  if (frame.record != nullptr) frame.type->store_stage(frame.record, frame.target);
  // Fewer items than the list held before: with old_size 3 and two items read, it shrinks to 2.
  if (!frame.object && frame.type != nullptr && frame.count < frame.old_size) {
    frame.type->resize(frame.target, frame.count);
  }
  if (frame.keyed) path_.pop_back();
  stack_.pop_back();
  // Must follow the pop, as ValueDone compares the stack's depth with that at which the span
  // began.
  ValueDone(Position(i));
  return i + 1;
}

// Scalars have no frame, so the path entry ResolveKey pushed is removed here; for objects and
// lists Close does it.
void Parser::EndScalar(uint64_t last) {
  if (slot_.keyed) path_.pop_back();
  ValueDone(last);
}

void Parser::ValueDone(uint64_t last) {
  slot_ = {};
  if (span_depth_ == stack_.size()) {
    if (OverSpan(last)) {
      Fail(JsonStreamFailure::kItemTooLarge, last, {});
      // Returning here keeps kFailed from being overwritten by the state set below.
      return;
    }
    span_depth_ = kNone;
  }
  state_ = stack_.empty() ? State::kAfterRoot : State::kAfterValue;
}

Status Parser::Finish() {
  // A number has no closing mark, so one at the root, such as "12", is complete only when the text
  // ends. Inside a list or object it still lacks the closing bracket and fails below.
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
  // A mismatch is an error status, yet unlike a failure it leaves the decoded records in place.
  return first_mismatch_.empty() ? Status() : Status::Error(first_mismatch_);
}

JsonStreamDecoder::JsonStreamDecoder(const json_internal::StreamType* type, void* out, JsonStreamLimits limits)
    : parser_(std::make_unique<Parser>(type, out, limits)) {}

// Defined here because unique_ptr needs the complete StreamParser to delete it, and the header
// only declares that class.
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
