/*
 * Turns one JSON text from the page into a typed PageMessage. DecodePageMessage wraps Decode,
 * which parses the text, looks up "op" in kOps and then reads the fields that op uses through
 * TextMember and TokenMember. The first wrong field ends the decoding through Refuse, so a caller
 * sees either a fully checked message or an error with its reason. There is no shared mutable
 * state.
 */
#include "client/engine/page_message.h"

#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace client {
namespace {

using Json = nlohmann::json;

struct OpName {
  std::string_view name;
  PageMessage::Op op;
};

// An op missing here is refused as unknown, so a new Op needs a row as well as a case in Decode.
constexpr OpName kOps[] = {
    {"call", PageMessage::Op::kCall},           {"ready", PageMessage::Op::kReady},
    {"chooseFolder", PageMessage::Op::kChooseFolder}, {"pageScript", PageMessage::Op::kPageScript},
    {"domReady", PageMessage::Op::kDomReady},   {"data", PageMessage::Op::kData},
    {"nodata", PageMessage::Op::kNoData},
};

// The message beside the error is a default one whose op reads kReady, so the status must be
// checked before the message is used.
tool::Result<PageMessage> Refuse(std::string why) {
  return {PageMessage(), tool::Status::Error(std::move(why))};
}

// The member `key` of `message` as text; false when it is missing or not a text.
bool TextMember(const Json& message, const char* key, std::string& out) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// The member "token" of `message`; false when it is missing or not a non-negative integer.
bool TokenMember(const Json& message, uint64_t& out) {
  const auto found = message.find("token");
  // The parser stores 7 as unsigned, but -7 as signed and 7.0 as a float, so the last two are
  // refused.
  if (found == message.end() || !found->is_number_unsigned()) return false;
  out = found->get<uint64_t>();
  return true;
}

tool::Result<PageMessage> Decode(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, tested next.
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) return Refuse("the message is not JSON");
  if (!message.is_object()) return Refuse("the message is not an object");
  std::string op_name;
  if (!TextMember(message, "op", op_name)) return Refuse("the message has no text \"op\"");
  PageMessage decoded;
  // Needed because decoded.op starts as kReady: without the flag an unknown op would pass for
  // "ready".
  bool known = false;
  for (const OpName& entry : kOps) {
    if (entry.name == op_name) {
      decoded.op = entry.op;
      known = true;
    }
  }
  if (!known) return Refuse("unknown message");
  switch (decoded.op) {
    case PageMessage::Op::kCall: {
      if (!TextMember(message, "name", decoded.name)) return Refuse("a call without a text \"name\"");
      const auto args = message.find("args");
      // A missing or null "args" means a call without arguments.
      if (args != message.end() && !args->is_null()) {
        if (!args->is_array()) return Refuse("a call whose \"args\" is not a list");
        for (const Json& arg : *args) decoded.args.push_back(Value::FromJson(arg));
      }
      break;
    }
    case PageMessage::Op::kData:
      if (!TokenMember(message, decoded.token)) return Refuse("an image notice without a numeric \"token\"");
      if (!TextMember(message, "uri", decoded.uri)) return Refuse("an image notice without a text \"uri\"");
      break;
    case PageMessage::Op::kNoData:
      if (!TokenMember(message, decoded.token)) return Refuse("an image notice without a numeric \"token\"");
      break;
    case PageMessage::Op::kChooseFolder: {
      const auto start = message.find("start");
      // A null "start" counts as not given and leaves the field empty; a number or an object is
      // refused.
      if (start != message.end() && !start->is_null() && !TextMember(message, "start", decoded.start)) {
        return Refuse("a folder chooser request whose \"start\" is not a text");
      }
      break;
    }
    case PageMessage::Op::kReady:
    case PageMessage::Op::kPageScript:
    case PageMessage::Op::kDomReady:
      break;
  }
  return {std::move(decoded), {}};
}

}  // namespace

tool::Result<PageMessage> DecodePageMessage(const std::string& text) {
  try {
    return Decode(text);
  } catch (const std::exception& e) {  // memory, or a value the conversions did not foresee
    return Refuse(std::string("the message cannot be read: ") + e.what());
  }
}

}  // namespace client
