// Decodes arbitrary bytes streamed in pieces of every size from 1 to 32 bytes, and whole, into the file
// list and into a record with a field of every kind, and checks each outcome against the decoding of the
// whole text: the same records, the same status (for a text that is not JSON, a failure of its own). With
// limits taken from the input's first bytes, every way of cutting the text gives the same outcome, and a
// text past a limit leaves nothing decoded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/cloud/cloud_records.h"
#include "tool/json.h"
#include "tool/json_stream.h"
#include "tool/log.h"

namespace {

struct Leaf {
  std::string Name{};
  std::int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::vector<std::int64_t> Numbers{};

  static const tool::JsonFieldList<Leaf>& JsonFields() {
    static const tool::JsonFieldList<Leaf> fields{
        tool::JsonField<&Leaf::Name>("name"),   tool::JsonField<&Leaf::Count>("count"),
        tool::JsonField<&Leaf::Ratio>("ratio"), tool::JsonField<&Leaf::Flag>("flag"),
        tool::JsonField<&Leaf::Numbers>("n"),
    };
    return fields;
  }
};

struct Tree {
  std::int64_t Code = 0;
  std::string Msg{};
  Leaf Data{};
  std::vector<Leaf> Items{};
  std::vector<std::string> Tags{};
  std::vector<std::vector<double>> Grid{};
  std::string Value{};
  std::string VALUE{};

  static const tool::JsonFieldList<Tree>& JsonFields() {
    static const tool::JsonFieldList<Tree> fields{
        tool::JsonField<&Tree::Code>("code"),   tool::JsonField<&Tree::Msg>("msg"),
        tool::JsonField<&Tree::Data>("data"),   tool::JsonField<&Tree::Items>("items"),
        tool::JsonField<&Tree::Tags>("tags"),   tool::JsonField<&Tree::Grid>("grid"),
        tool::JsonField<&Tree::Value>("value"), tool::JsonField<&Tree::VALUE>("VALUE"),
    };
    return fields;
  }
};

void Check(bool ok, const char* what, std::string_view text, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "fuzz_json_stream: %s (%s): %.*s\n", what, detail.c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

template <typename R>
std::string Json(const R& record) {
  std::string out;
  if (!tool::WriteJsonRecord(record, out).ok()) out = "(does not write)";
  return out;
}

template <typename R>
void CompareWithWhole(std::string_view text, tool::JsonStreamLimits limits) {
  R whole;
  const tool::Status whole_status = tool::DecodeJson(text, whole);
  const std::string whole_json = Json(whole);
  const bool whole_parsed = whole_status.ok() || whole_status.text().starts_with("json: cannot unmarshal ");
  std::vector<size_t> sizes;
  for (size_t piece = 1; piece <= 32 && piece < text.size(); ++piece) sizes.push_back(piece);
  sizes.push_back(text.size());
  for (const size_t piece : sizes) {
    R streamed;
    const tool::Status status = tool::DecodeJsonInPieces(text, piece, streamed);
    Check(Json(streamed) == whole_json, "streamed records differ from the whole text's", text,
          "pieces of " + std::to_string(piece) + ": " + Json(streamed) + " vs " + whole_json);
    Check(status.ok() == whole_status.ok(), "streamed status differs", text, status.text() + " vs " + whole_status.text());
    if (whole_parsed) {
      Check(status.text() == whole_status.text(), "streamed failure differs", text,
            status.text() + " vs " + whole_status.text());
    } else {
      Check(status.text().starts_with("json: "), "streamed failure without its prefix", text, status.text());
    }
  }

  // With limits: one outcome however the text is cut; past a limit, nothing decoded.
  std::string first_status, first_json;
  for (const size_t piece : sizes) {
    R limited;
    const tool::Status status = tool::DecodeJsonInPieces(text, piece, limited, limits);
    if (piece == sizes.front()) {
      first_status = status.text();
      first_json = Json(limited);
    }
    Check(status.text() == first_status && Json(limited) == first_json, "the outcome depends on the pieces", text,
          status.text() + " vs " + first_status);
    const bool past_limit = status.text().starts_with("json: more than ") ||
                            status.text().starts_with("json: a list item or value larger than ");
    Check(!past_limit || Json(limited) == Json(R{}), "a text past a limit left records", text, status.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tool::InitLog("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;  // every size of piece, for every input: keep the inputs small
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tool::JsonStreamLimits limits{size > 0 ? data[0] % 8u : 4u, size > 1 ? 8u + data[1] * 2u : 64u};
  CompareWithWhole<client::RetFileList>(text, limits);
  CompareWithWhole<Tree>(text, limits);
  return 0;
}
