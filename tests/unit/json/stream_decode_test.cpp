// The streamed decoding against the decoding of the whole text: every case of the lenient rules, fed in
// pieces of every size, gives the records, the status and the log line that DecodeJson gives; and the
// limits on list items and their size.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cloud/cloud_records.h"
#include "testkit/temp_dir.h"
#include "tool/json.h"
#include "tool/json_stream.h"
#include "tool/log.h"

namespace {

// Uses DecodeJson as the reference for the streamed decoder, so the texts in RuleTexts carry no
// expected results of their own. ExpectStreamedLikeWhole decodes a text whole, then again for many
// piece sizes, and compares the record, the status and the lines added to the log. The log file is
// shared by both decoders, so its length is noted before each run and LogSince reads only what
// came after. The last two tests drive JsonStreamDecoder directly through Feed and Finish, because
// the limits on items and bytes have no counterpart in the whole-text decoding.
struct Item {
  std::string Name{};
  std::int64_t Count = 0;

  bool operator==(const Item&) const = default;
  static const tool::JsonFieldList<Item>& JsonFields() {
    static const tool::JsonFieldList<Item> fields{
        tool::JsonField<&Item::Name>("name"),
        tool::JsonField<&Item::Count>("count"),
    };
    return fields;
  }
};

struct Answer {
  std::int64_t Code = 0;
  std::string Msg{};
  Item Data{};
  std::vector<Item> ImgArr{};
  std::vector<std::string> Tags{};
  double Ratio = 0;
  bool Flag = false;
  std::string TempFile{};
  std::int64_t K = 0;
  // A list within a list, so that pieces can end between two levels of nesting and an inner item
  // of the wrong type can be met.
  std::vector<std::vector<std::int64_t>> Grid{};

  bool operator==(const Answer&) const = default;
  static const tool::JsonFieldList<Answer>& JsonFields() {
    static const tool::JsonFieldList<Answer> fields{
        tool::JsonField<&Answer::Code>("Code"),
        tool::JsonField<&Answer::Msg>("Msg"),
        tool::JsonField<&Answer::Data>("Data"),
        tool::JsonField<&Answer::ImgArr>("ImgArr"),
        tool::JsonField<&Answer::Tags>("tags"),
        tool::JsonField<&Answer::Ratio>("ratio"),
        tool::JsonField<&Answer::Flag>("flag"),
        tool::JsonLocalField<&Answer::TempFile>("TempFile"),
        tool::JsonLocalField<&Answer::K>("K"),
        tool::JsonField<&Answer::Grid>("grid"),
    };
    return fields;
  }
};

// Short rule texts are decoded into this record as well. Its two keys differ only in case, so the
// streamed decoder must choose between exact and inexact matches just as the whole-text one does,
// even when a key is cut in two.
struct Twins {
  std::string Lower;
  std::string Upper;

  bool operator==(const Twins&) const = default;
  static const tool::JsonFieldList<Twins>& JsonFields() {
    static const tool::JsonFieldList<Twins> fields{
        tool::JsonField<&Twins::Lower>("value"),
        tool::JsonField<&Twins::Upper>("VALUE"),
    };
    return fields;
  }
};

#define FFFD "\xEF\xBF\xBD"

// The texts of the decoding rules' cases, and more that the whole-text decoding has answers for.
std::vector<std::string> RuleTexts() {
  // 2000 levels of lists, placed under a known key further down, once alone and once after a bad
  // byte.
  const std::string nested = std::string(2000, '[') + std::string(2000, ']');
  // Some literals are split in two after a hex escape, as before "a", "de" and "abcdefgh". Those
  // letters are hex digits, and without the split the compiler would read them as part of the
  // escape. The last four texts probe nesting at 1023 and 1024 levels, with and without a number
  // in the innermost list, so the two decoders must count depth alike.
  return {
      // well-formed, in every letter case and order
      R"({"code":200,"msg":"ok","data":{"name":"d","count":3},"imgarr":[{"name":"a","count":1},)"
      R"({"name":"b","count":2}],"tags":["x","y"],"ratio":0.5,"flag":true})",
      R"({"CODE":200,"MSG":"ok","DATA":{"NAME":"d","COUNT":3},"IMGARR":[{"Name":"a","Count":1},)"
      R"({"NAME":"b","count":2}],"TAGS":["x","y"],"RATIO":0.5,"FLAG":true})",
      R"({"flag":true,"extra":{"code":1},"ratio":0.5,"tags":["x","y"],"imgarr":[{"count":1,"name":"a",)"
      R"("more":[1]},{"name":"b","count":2}],"data":{"count":3,"name":"d"},"msg":"ok","x":null,"code":200})",
      " \n\t{ \"code\" : 200 , \"tags\" : [ \"a\" , \"b\" ] , \"grid\" : [ [ 1 , 2 ] , [ ] ] } \r\n",
      R"({"c\u006fde":200})",
      R"({"msg":"only"})",
      R"({"code":null,"msg":null,"data":null,"imgarr":null,"tags":null,"ratio":null,"flag":null})",
      R"({"imgarr":[null,{"name":"b"}]})",
      R"({"TempFile":"/x","tempfile":"/y","K":7,"k":8})",
      "{}",
      "null",
      "[]",
      R"({"code":-9223372036854775808,"data":{"count":9223372036854775807}})",
      R"({"msg":"扫码\n\"ok\" \u4e2d\ud83d\ude00 \b\f\r\t\/\\ \u0000 \u00e9\u20ac"})",
      // keys given twice: the later value fills the field again (a list keeps its earlier items' fields)
      R"({"code":1,"code":2,"msg":"a","msg":null})",
      R"({"imgarr":[{"name":"a"},{"name":"b"}],"imgarr":[{"count":5}]})",
      R"({"tags":["x","y"],"tags":[null,"z","w"]})",
      R"({"tags":["x"],"tags":null,"grid":[[1],[2,3]],"grid":[[4,5]]})",
      R"({"data":{"name":"a"},"data":{"count":2},"data":null})",
      // values of the wrong type
      R"({"code":"200","msg":"ok"})",
      R"({"code":200.5,"msg":"ok"})",
      R"({"code":2e2,"msg":"ok"})",
      R"({"code":1e19,"msg":"ok"})",
      R"({"code":-1.5E+3,"ratio":7,"flag":false})",
      R"({"code":9223372036854775808,"msg":"ok"})",
      R"({"code":18446744073709551615,"ratio":18446744073709551615})",
      R"({"code":200,"msg":5})",
      R"({"msg":{"a":1},"code":200})",
      R"({"msg":[1,{"b":[]}],"code":200})",
      R"({"msg":true,"flag":"x","ratio":"y","data":[1],"tags":{"a":"b"}})",
      R"({"data":"x","code":200})",
      R"({"imgarr":{"name":"a"},"code":200})",
      R"({"imgarr":[{"name":"a","count":"1"},{"name":"b","count":2}]})",
      R"({"imgarr":[{"name":"a"},5,{"name":"b"}],"code":1})",
      R"({"imgarr":[{"name":"a"},{"name":"b"}],"imgarr":[{"name":"c"},"x"]})",
      R"({"flag":"true","code":1})",
      R"({"msg":1,"code":"x"})",
      R"([{"code":200}])",
      R"("text")",
      "5",
      "-0.5e-3",
      R"({"grid":[[1,"a",2.5],5,[null,9223372036854775808]]})",
      // letter case of keys
      R"({"VALUE":"u","value":"l"})",
      R"({"value":"l","VALUE":"u"})",
      R"({"Value":"x"})",
      R"({"vAlUe":"x","VALUE":"y","value":"z","Value":"w"})",
      // bad UTF-8 and lone surrogates
      "{\"code\":200,\"msg\":\"\xD6\xD0\xCE\xC4\",\"tags\":[\"x\"]}",
      "{\"msg\":\"\xD0\xDE\xB8\xB4\"}",
      "{\"msg\":\"中\xFF文\"}",
      "{\"msg\":\"\xE4\xB8"
      "a\"}",
      "{\"msg\":\"a\xE4\xB8\",\"code\":1}",
      "{\"msg\":\"\x80\"}",
      "{\"msg\":\"\xC0\xAF\"}",
      "{\"msg\":\"\xED\xA0\x80\"}",
      "{\"msg\":\"\xF4\x90\x80\x80\"}",
      "{\"msg\":\"\xE0\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\"}",
      "{\"imgarr\":[{\"name\":\"a\"},{\"name\":\"b\xFE\",\"count\":2}],\"code\":7}",
      "{\"co\xFF"
      "de\":1,\"code\":200}",
      "{\"extra\":\"\xFF\",\"code\":200}",
      "{\"msg\":\"a\\\"\\\\\xFF\"}",
      "{\"msg\":\"\\\\ud800\xFF\"}",
      R"({"msg":"x\ud800y","code":200})",
      R"({"msg":"x\uDC00y"})",
      R"({"msg":"x\ud800"})",
      R"({"msg":"\ud800\u0041"})",
      R"({"msg":"\ud800\ud83d\ude00"})",
      R"({"msg":"\ude00\ude00"})",
      R"({"msg":"\ud800\n"})",
      R"({"tags":["a","\udfff","b"]})",
      "{\"msg\":\"\\ud800\xFF\"}",
      R"({"c\ud800ode":1})",
      // numbers beyond their range
      R"({"code":200,"id":98765432109876543210,"msg":"ok"})",
      R"({"id":-98765432109876543210,"code":200})",
      R"({"id":123456789012345678901234567890.5,"code":1})",
      R"({"id":1e400,"neg":-2.5E+999,"code":200})",
      R"({"extra":{"a":[98765432109876543210]},"code":200})",
      R"({"ratio":98765432109876543210})",
      R"({"ratio":18446744073709551615,"id":98765432109876543210})",
      R"({"ratio":1e-400,"id":1e400})",
      R"({"ratio":1e-400})",
      R"({"ratio":-1e-400,"code":0})",
      R"({"ratio":2.4703282292062328e-324})",
      R"({"code":98765432109876543210,"msg":"ok"})",
      R"({"msg":"ok","code":-98765432109876543210})",
      R"({"code":-9223372036854775809,"msg":"ok"})",
      R"({"code":1e400,"msg":"ok"})",
      R"({"ratio":-1e400,"code":200})",
      R"({"msg":98765432109876543210,"code":200})",
      R"({"imgarr":[{"name":"a","count":98765432109876543210},{"name":"b","count":2}],"code":200})",
      "{\"msg\":\"\xFF\",\"code\":98765432109876543210,\"flag\":true}",
      R"({"ratio":1e99999999999999999999,"code":1})",
      R"({"ratio":0.0000000000000000000000000000000000000000000000000000001e-300})",
      // not JSON
      "",
      "   ",
      "hello",
      R"({"code":200,"msg":"ok")",
      R"({"code":200,})",
      R"({"code":200} x)",
      "<html>502 Bad Gateway</html>",
      R"({"msg":"\x"})",
      R"({"msg":"\u12G4"})",
      "{\"msg\":\"a\x01\"}",
      "{\"code\":200,\"msg\":\"\xFF\"",
      "{\"code\":200,\"msg\":\"\xFF"
      "abcdefgh",
      "{\"code\":200}\xFF",
      "{\xFF\"code\":200}",
      "{\"msg\":\"\\x\xFF\"}",
      "{\"code\":01,\"msg\":\"\xFF\"}",
      R"({"code":200,"id":98765432109876543210)",
      R"({"code":1.})",
      R"({"code":-})",
      R"({"code":1e})",
      R"({"code":.5})",
      R"({"code":1-2})",
      R"({"code":tru})",
      R"({"code":truex})",
      R"({"code":nul})",
      R"([1,])",
      R"([1 2])",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({,"a":1})",
      R"({"a":1]})",
      R"([1})",
      "\v1",
      R"({"code":200,"data":)" + nested + "}",
      "{\"msg\":\"\xFF\",\"data\":" + nested + "}",
      std::string(1023, '[') + std::string(1023, ']'),
      std::string(1024, '[') + std::string(1024, ']'),
      std::string(1024, '[') + "1" + std::string(1024, ']'),
      std::string(1023, '[') + "1" + std::string(1023, ']'),
  };
}

// The lines appended to the log file at `path` since it was `before` bytes long, without their times.
std::string LogSince(const std::string& path, size_t before) {
  // Binary mode keeps offsets in step with the byte count that file_size gave. The lines must have
  // reached the file by the time the decoder returns; a late one would be counted for the next
  // run.
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(before));
  const std::string added((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string lines;
  for (size_t at = 0; at < added.size();) {
    // Without a newline the search gives npos, and the minimum turns that into the end of the
    // text, so an unfinished last line is still taken.
    const size_t end = std::min(added.find('\n', at), added.size());
    const std::string line = added.substr(at, end - at);
    // Cuts off all that stands before " tool/", where the time is. What follows is kept, so it
    // must be the same for both decoders. A line without that mark is reduced to an empty one,
    // which still counts as a line.
    lines += line.substr(std::min(line.find(" tool/"), line.size())) + "\n";
    at = end + 1;
  }
  return lines;
}

// Records are equal: by their own comparison, or else as written out (local fields are never decoded).
template <typename T>
bool Same(const T& a, const T& b) {
  // The two branches have to be chosen at compile time, since a == b would not compile for a
  // record without a comparison.
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    std::string a_json, b_json;
    // If either record cannot be written they count as different, so a failed write can't pass for
    // equality.
    return tool::WriteJsonRecord(a, a_json).ok() && tool::WriteJsonRecord(b, b_json).ok() && a_json == b_json;
  }
}

// Decodes `text` whole and streamed in pieces of every size, and expects the same outcome.
template <typename T>
void ExpectStreamedLikeWhole(const std::string& text, const std::string& log_path) {
  T whole;
  // The log file has to exist before this point, because this form of file_size throws for a
  // missing file; the fixture opens the log in SetUp.
  size_t log_before = std::filesystem::file_size(log_path);
  const tool::Status whole_status = tool::DecodeJson(text, whole);
  const std::string whole_log = LogSince(log_path, log_before);
  // A failure that is no value of the wrong type is the text's: not JSON, or nested too deep.
  const bool whole_parsed = whole_status.ok() || whole_status.text().starts_with("json: cannot unmarshal ");
  // This failure counts with the wrong types below: its status text must be identical, while for
  // other broken texts the wording may differ between the decoders.
  const bool too_deep = whole_status.text().starts_with("json: objects and lists nested deeper");
  // Every size up to 300 bytes, which covers each case's text; a long text also whole and nearly so.
  std::vector<size_t> sizes;
  // Small pieces cut the text at each byte, so a key, an escape, a multi-byte character or a
  // number gets split at each possible place.
  for (size_t piece = 1; piece <= std::min<size_t>(text.size(), 300); ++piece) sizes.push_back(piece);
  // For the 4000-byte nesting texts this adds one run in halves, one that leaves a single byte for
  // the end, and one in a single piece.
  if (text.size() > 300) sizes.insert(sizes.end(), {text.size() / 2, text.size() - 1, text.size()});
  // The loop above adds no size for an empty text, and without this line that text would pass
  // without being decoded at all.
  if (text.empty()) sizes.push_back(1);
  for (const size_t piece : sizes) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    // A fresh record for each size, so nothing decoded in the previous run can hide a missing
    // value.
    T streamed;
    log_before = std::filesystem::file_size(log_path);
    const tool::Status status = tool::DecodeJsonInPieces(text, piece, streamed);
    EXPECT_TRUE(Same(streamed, whole));
    EXPECT_EQ(status.ok(), whole_status.ok()) << status.text();
    // Where the text was parsed, or refused for its depth, the status must match to the letter.
    // Otherwise a "json: " prefix with some message behind it is enough, 6 bytes being the length
    // of the prefix.
    if (whole_parsed || too_deep) {
      EXPECT_EQ(status.text(), whole_status.text());
    } else {
      EXPECT_TRUE(status.text().starts_with("json: ")) << status.text();
      EXPECT_GT(status.text().size(), 6u);
    }
    // Compared in each case, also when nothing was logged: the streamed decoder may not add lines
    // of its own, such as one for each piece.
    EXPECT_EQ(LogSince(log_path, log_before), whole_log);
    // HasFailure covers the whole running test, so after a first failure each later text is tried
    // with just its first piece size.
    if (testing::Test::HasFailure()) return;  // one report per text is enough
  }
}

class StreamDecodeTest : public testing::Test {
 protected:
  // Must succeed before a test body runs, since the comparisons read the log from this path.
  void SetUp() override { ASSERT_TRUE(tool::InitLog(log_path_)); }

  // Has to stay above log_path_: members are initialised in the order they are declared, and the
  // path is made from this directory.
  testkit::TempDir dir_;
  std::string log_path_ = dir_.Sub("json.log");
};

TEST_F(StreamDecodeTest, EveryRuleGivesWhatTheWholeTextGives) {
  for (const std::string& text : RuleTexts()) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
    ExpectStreamedLikeWhole<Answer>(text, log_path_);
    // The same text is a different case for another target: an object at the top is the wrong type
    // for a vector, and most keys are unknown to Twins. Longer texts go through Answer only.
    if (text.size() < 200) {
      ExpectStreamedLikeWhole<Twins>(text, log_path_);
      ExpectStreamedLikeWhole<std::vector<Item>>(text, log_path_);
    }
  }
}

// One file of the list as JSON, with `name` and `extra` members put in.
std::string FileJson(int i, const std::string& name, const std::string& extra = "") {
  // `extra` follows the first member and must end with a comma. Coming before the usual members,
  // it can give a key that appears again later in the same file.
  return R"({"upload_id":100001,)" + extra + R"("down_url":"https://oss.pelicora.example/down/)" +
         std::to_string(i) + R"(.jpg","ext":"jpg","file_expire_time":"2021-07-09 09:26:53","file_id":)" +
         std::to_string(5000000 + i) + R"(,"file_name":")" + name +
         R"(","file_type":1,"ori_url":"https://oss.pelicora.example/ori/)" + std::to_string(i) +
         R"(.jpg","size":1234,"width":4032,"height":3024,"start_time":"2021-06-09 09:26:53",)"
         R"("thumb_url":"https://oss.pelicora.example/thumb/)" +
         std::to_string(i) + R"(.jpg","path":"相册/"})";
}

std::string FileList(const std::string& files, const std::string& size = R"("3")") {
  // `size` is pasted in as raw JSON, quotes included, so a caller can pass a text, a bare number
  // or null.
  return R"({"code":200,"msg":"获取成功","data":{"size":)" + size + R"(,"ImgArr":[)" + files + "]}}";
}

TEST_F(StreamDecodeTest, FileListAnswersGiveWhatTheWholeTextGives) {
  const std::string one = FileJson(1, "IMG_1 海边.jpg");
  // One text gives size and file_id twice within a file, first in another letter case and with
  // values that do not fit, then as usual. Another is an error answer without data, and the last
  // is an HTML page, which is not JSON at all.
  const std::string texts[] = {
      FileList(one + "," + FileJson(2, "IMG_2 \xBA\xA3\xB1\xDF.jpg") + "," + FileJson(3, "IMG_3.jpg")),
      FileList(FileJson(2, R"(IMG_2 \ud83d.jpg)", R"("shard_id":98765432109876543210,)")),
      FileList(one, "3"),  // "size" as a number: a value of the wrong type for the text field
      FileList(one, "null"),
      FileList(FileJson(2, "a", R"("SIZE":"12","File_Id":98765432109876543210,)")),
      R"({"Code":500,"Msg":"token 失效"})",
      R"({"code":200,"data":{"imgarr":[]}})",
      "<html><body>502 Bad Gateway</body></html>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ExpectStreamedLikeWhole<client::RetFileList>(text, log_path_);
  }
}

TEST_F(StreamDecodeTest, LimitsOnListItemsAndTheirBytes) {
  // Four items of 25 bytes each in "imgarr", two in an ignored list, a 12-byte text outside any list.
  const std::string item = R"({"name":"abc","count":12})";
  // The limits of 24 and 25 below depend on this length; a change to the item has to be carried
  // over to them.
  ASSERT_EQ(item.size(), 25u);
  const std::string text = R"({"msg":"0123456789","extra":[1,2],"imgarr":[)" + item + "," + item + "," + item +
                           "," + item + "]}";
  struct Case {
    const char* name;
    tool::JsonStreamLimits limits;
    tool::JsonStreamFailure failure;
    const char* status;  // the start of the status text; "" for success
  };
  // The limits are the number of items, then the bytes of one item or value. The two numbers in
  // the ignored list do not count, so 4 items are enough. The decoded list is 105 bytes long and
  // passes a limit of 25, as only its items are measured. The text is 10 digits and 2 quotes, so
  // 12 bytes exceed 11; its opening quote stands at byte 7, counting from 0.
  const Case cases[] = {
      {"no limits", {}, tool::JsonStreamFailure::kNone, ""},
      {"as many items as allowed", {4, 25}, tool::JsonStreamFailure::kNone, ""},
      {"one item too many", {3, 25}, tool::JsonStreamFailure::kTooManyItems, "json: more than 3 list items"},
      {"no items allowed", {0, 1000}, tool::JsonStreamFailure::kTooManyItems, "json: more than 0 list items"},
      {"an item a byte too large", {10, 24}, tool::JsonStreamFailure::kItemTooLarge,
       "json: a list item or value larger than 24 bytes"},
      {"a text outside the list too large", {10, 11}, tool::JsonStreamFailure::kItemTooLarge,
       "json: a list item or value larger than 11 bytes at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece = 1; piece <= text.size(); ++piece) {
      SCOPED_TRACE(piece);
      Answer answer;
      // The decoder fills `answer` while it is fed, so the record is declared first and outlives
      // it.
      tool::JsonStreamDecoder decoder(answer, c.limits);
      bool going = true;
      // Feeding goes on after a refusal, and `going` keeps just the last result. The check below
      // therefore also proves that a decoder which has once failed goes on returning false.
      for (size_t at = 0; at < text.size(); at += piece) going = decoder.Feed(std::string_view(text).substr(at, piece));
      EXPECT_EQ(going, c.failure == tool::JsonStreamFailure::kNone);
      const tool::Status status = decoder.Finish();
      EXPECT_EQ(decoder.failure(), c.failure);
      // Bytes are counted even after a failure, so the total is the length of the whole text in
      // each case.
      EXPECT_EQ(decoder.bytes(), text.size());
      if (*c.status == '\0') {
        EXPECT_TRUE(status.ok()) << status.text();
        EXPECT_EQ(answer.ImgArr.size(), 4u);
      } else {
        EXPECT_TRUE(status.text().starts_with(c.status)) << status.text();
        // Items accepted before the limit was passed must be gone too, so a caller can't mistake
        // part of a list for all of it.
        EXPECT_EQ(answer, Answer{});  // refused whole
      }
      if (HasFailure()) return;
    }
  }
}

// A text past a limit fails at the first piece that shows it, so that the caller can stop reading, and
// what was decoded so far is given back at once.
TEST_F(StreamDecodeTest, ATextPastALimitFailsAtOnce) {
  std::vector<Item> items;
  tool::JsonStreamDecoder decoder(items, {2, 1000});
  EXPECT_TRUE(decoder.Feed(R"([{"name":"a"},{"name":"b"})"));
  // Items show up in the caller's list while the text is still arriving, before Finish.
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(decoder.Feed(R"(,{"name":"c"})"));
  // Emptied by the failing Feed itself; Finish has not been called.
  EXPECT_TRUE(items.empty());
  // Once failed, the decoder refuses further pieces, and the failure it reports stays the first
  // one.
  EXPECT_FALSE(decoder.Feed("]"));
  EXPECT_EQ(decoder.failure(), tool::JsonStreamFailure::kTooManyItems);

  // A record that never ends fails once its bytes pass the limit, long before the text ends.
  std::vector<Item> more;
  tool::JsonStreamDecoder long_item(more, {10, 64});
  EXPECT_TRUE(long_item.Feed(R"([{"name":")"));
  // The record has 9 bytes from the first piece and 40 from this one. That makes 49, still within
  // 64.
  EXPECT_TRUE(long_item.Feed(std::string(40, 'x')));
  // Another 40 bytes bring it to 89, past the limit, although neither the name nor the record has
  // been closed.
  EXPECT_FALSE(long_item.Feed(std::string(40, 'x')));
  EXPECT_EQ(long_item.failure(), tool::JsonStreamFailure::kItemTooLarge);
}

}  // namespace
