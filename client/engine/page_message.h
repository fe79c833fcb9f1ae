// The messages the page's shim sends the client, decoded and type-checked before any field is used.
// The page's script is not trusted: any field may be missing or of any JSON type, and such a message
// is refused as a whole with a readable reason, never half-used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/engine/engine.h"
#include "tool/status.h"

namespace client {

struct PageMessage {
  enum class Op {
    kCall,          // calls the host function `name` with `args`
    kReady,         // asks for the names of the host functions
    kChooseFolder,  // asks for the folder chooser
    kPageScript,    // the page's own script announces itself
    kDomReady,      // the page's document has been parsed
    kData,          // the image of `token` arrived as `uri`
    kNoData,        // the image of `token` failed
  };
  Op op = Op::kReady;
  std::string name;         // kCall
  std::vector<Value> args;  // kCall
  uint64_t token = 0;       // kData, kNoData
  std::string uri;          // kData
  std::string start;        // kChooseFolder: the folder the page suggests to open in ("": none)
};

// Decodes the JSON text of a page message: an object whose "op" is one of "call", "ready",
// "chooseFolder", "pageScript", "domReady", "data", "nodata". "call" needs a text "name" and, when
// given, an array "args"; "data" needs a non-negative integer "token" and a text "uri"; "nodata" the
// "token"; "chooseFolder" may give a text "start". Fails (never throws) with the reason when the text is
// not such a message. The caller limits the text's size and nesting first. Any thread.
tool::Result<PageMessage> DecodePageMessage(const std::string& text);

}  // namespace client
