// Lenient decoding into declared records, and writing records in their declared key order.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/json.h"

namespace {

// Pins down what DecodeJson accepts, what it refuses and what WriteJsonRecord produces, using
// small records that list their fields in JsonFields. The tables pair a text with the whole record
// expected from it, and the defaulted comparison takes in the local fields too, so a value that
// strays into any field is noticed. FullAnswer and kFull are the same answer as a record and as
// text, and several tests start from one or compare with the other. A value of the wrong type
// costs only its own field, whereas a text that is not JSON leaves the record empty.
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

// Has a field of each kind the rules treat differently: integer, text, nested record, list of
// records, list of texts, fraction and bool, plus two local fields that are neither read nor
// written.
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

  bool operator==(const Answer&) const = default;
  static const tool::JsonFieldList<Answer>& JsonFields() {
    // The order here is the order of the keys when written, and the names here are the ones that
    // appear in failure texts, whatever letter case the answer used.
    static const tool::JsonFieldList<Answer> fields{
        tool::JsonField<&Answer::Code>("Code"),  // no key of its own: its field name
        tool::JsonField<&Answer::Msg>("Msg"),
        tool::JsonField<&Answer::Data>("Data"),
        tool::JsonField<&Answer::ImgArr>("ImgArr"),
        tool::JsonField<&Answer::Tags>("tags"),
        tool::JsonField<&Answer::Ratio>("ratio"),
        tool::JsonField<&Answer::Flag>("flag"),
        tool::JsonLocalField<&Answer::TempFile>("TempFile"),
        tool::JsonLocalField<&Answer::K>("K"),
    };
    return fields;
  }
};

// Two fields whose keys differ only in letter case.
struct Twins {
  std::string Lower;
  std::string Upper;

  bool operator==(const Twins&) const = default;
  static const tool::JsonFieldList<Twins>& JsonFields() {
    // The order matters: a key that matches neither name exactly goes to the field listed first.
    static const tool::JsonFieldList<Twins> fields{
        tool::JsonField<&Twins::Lower>("value"),
        tool::JsonField<&Twins::Upper>("VALUE"),
    };
    return fields;
  }
};

// Leaves the local fields empty, because no decoding could fill them and the comparison would
// otherwise fail.
Answer FullAnswer() {
  Answer answer;
  answer.Code = 200;
  answer.Msg = "ok";
  answer.Data = {"d", 3};
  answer.ImgArr = {{"a", 1}, {"b", 2}};
  answer.Tags = {"x", "y"};
  answer.Ratio = 0.5;
  answer.Flag = true;
  return answer;
}

// Its keys are in lower case although some are declared with capitals, so each use of it also
// relies on matching without regard to case.
constexpr const char* kFull =
    R"({"code":200,"msg":"ok","data":{"name":"d","count":3},"imgarr":[{"name":"a","count":1},)"
    R"({"name":"b","count":2}],"tags":["x","y"],"ratio":0.5,"flag":true})";

TEST(DecodeJsonTest, FillsRecordsLeniently) {
  struct Case {
    const char* name;
    const char* text;
    Answer expected;
  };
  const Answer full = FullAnswer();
  const Case cases[] = {
      {"keys in lower case", kFull, full},
      {"keys in capitals",
       R"({"CODE":200,"MSG":"ok","DATA":{"NAME":"d","COUNT":3},"IMGARR":[{"Name":"a","Count":1},)"
       R"({"NAME":"b","count":2}],"TAGS":["x","y"],"RATIO":0.5,"FLAG":true})",
       full},
      {"keys spelled like the field names",
       R"({"Code":200,"Msg":"ok","Data":{"name":"d","count":3},"ImgArr":[{"name":"a","count":1},)"
       R"({"name":"b","count":2}],"Tags":["x","y"],"Ratio":0.5,"Flag":true})",
       full},
      {"keys in another order with unknown keys between",
       R"({"flag":true,"extra":{"code":1},"ratio":0.5,"tags":["x","y"],"imgarr":[{"count":1,"name":"a",)"
       R"("more":[1]},{"name":"b","count":2}],"data":{"count":3,"name":"d"},"msg":"ok","x":null,"code":200})",
       full},
      {"escaped key", R"({"c\u006fde":200})", Answer{.Code = 200}},
      {"missing keys leave fields empty", R"({"msg":"only"})", Answer{.Msg = "only"}},
      {"null values leave fields empty",
       R"({"code":null,"msg":null,"data":null,"imgarr":null,"tags":null,"ratio":null,"flag":null})",
       Answer{}},
      {"null list items stay empty records", R"({"imgarr":[null,{"name":"b"}]})",
       Answer{.ImgArr = {{}, {"b", 0}}}},
      {"keys named like local fields are ignored", R"({"TempFile":"/x","tempfile":"/y","K":7,"k":8})",
       Answer{}},
      {"empty object", "{}", Answer{}},
      {"top-level null", "null", Answer{}},
      {"integer limits", R"({"code":-9223372036854775808,"data":{"count":9223372036854775807}})",
       Answer{.Code = INT64_MIN, .Data = {"", INT64_MAX}}},
      {"texts with escapes and UTF-8", R"({"msg":"扫码\n\"ok\" \u4e2d\ud83d\ude00"})",
       Answer{.Msg = "扫码\n\"ok\" 中😀"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    // None of the expected records has this text, so the case passes only if decoding clears the
    // record first, local fields included.
    answer.TempFile = "left over";
    const tool::Status status = tool::DecodeJson(c.text, answer);
    EXPECT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(DecodeJsonTest, WrongTypesEmptyTheirFieldAndReportAFailure) {
  struct Case {
    const char* name;
    const char* text;
    Answer expected;
    const char* failure;
  };
  // An integer field takes plain digits only: 2e2 is refused although it equals 200, and
  // 9223372036854775808 is one more than the largest 64-bit value. A list item of the wrong type
  // stays as an empty record, so the item after the 5 is still the third. The path in the failure
  // text names fields without list positions, as in ImgArr.count. When two values are wrong, the
  // one earlier in the text is reported: Msg, although Code is declared first.
  const Case cases[] = {
      {"quoted number for an integer", R"({"code":"200","msg":"ok"})", Answer{.Msg = "ok"},
       "json: cannot unmarshal string into field Code of type integer"},
      {"fraction for an integer", R"({"code":200.5,"msg":"ok"})", Answer{.Msg = "ok"}, "Code"},
      {"exponent for an integer", R"({"code":2e2,"msg":"ok"})", Answer{.Msg = "ok"}, "Code"},
      {"integer beyond 64 bits", R"({"code":9223372036854775808,"msg":"ok"})", Answer{.Msg = "ok"}, "Code"},
      {"number for a text", R"({"code":200,"msg":5})", Answer{.Code = 200},
       "json: cannot unmarshal number into field Msg of type string"},
      {"object for a text", R"({"msg":{"a":1},"code":200})", Answer{.Code = 200}, "Msg"},
      {"text for a record", R"({"data":"x","code":200})", Answer{.Code = 200}, "Data"},
      {"object for a list", R"({"imgarr":{"name":"a"},"code":200})", Answer{.Code = 200}, "ImgArr"},
      {"wrong type deep inside a list", R"({"imgarr":[{"name":"a","count":"1"},{"name":"b","count":2}]})",
       Answer{.ImgArr = {{"a", 0}, {"b", 2}}},
       "json: cannot unmarshal string into field ImgArr.count of type integer"},
      {"list item of the wrong type", R"({"imgarr":[{"name":"a"},5,{"name":"b"}],"code":1})",
       Answer{.Code = 1, .ImgArr = {{"a", 0}, {}, {"b", 0}}}, "ImgArr"},
      {"text for a bool", R"({"flag":"true","code":1})", Answer{.Code = 1}, "flag"},
      {"first failure reported", R"({"msg":1,"code":"x"})", Answer{}, "Msg"},
      {"array at the top", R"([{"code":200}])", Answer{}, "json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    const tool::Status status = tool::DecodeJson(c.text, answer);
    ASSERT_FALSE(status.ok());
    // Searched for as a part of the status text, so a case may give just the field name where the
    // wording is checked by another case.
    EXPECT_NE(status.text().find(c.failure), std::string::npos) << status.text();
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(DecodeJsonTest, TextThatIsNotJsonFillsNothing) {
  // Several of these begin with a valid code of 200, which must not show up in the record once the
  // text turns out to be broken further on.
  const char* cases[] = {"",
                         "   ",
                         "hello",
                         R"({"code":200,"msg":"ok")",
                         R"({"code":200,})",
                         R"({"code":200} x)",
                         "<html>502 Bad Gateway</html>",
                         R"({"msg":"\x"})"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Starts full, so that the comparison at the end proves the old values were removed and not
    // just that nothing new came in.
    Answer answer = FullAnswer();
    const tool::Status status = tool::DecodeJson(text, answer);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text().rfind("json: ", 0), 0u) << status.text();
    // The prefix "json: " is 6 bytes long, so there must be some message after it.
    EXPECT_GT(status.text().size(), 6u);
    EXPECT_EQ(answer, Answer{});
  }
}

TEST(DecodeJsonTest, ExactKeyIsPreferredOverOneInAnotherCase) {
  struct Case {
    const char* text;
    Twins expected;
  };
  // The first two differ only in order: an exact match must win whether it comes before or after
  // the other key.
  const Case cases[] = {
      {R"({"VALUE":"u","value":"l"})", {"l", "u"}},
      {R"({"value":"l","VALUE":"u"})", {"l", "u"}},
      {R"({"Value":"x"})", {"x", ""}},  // no exact match: the first declared field takes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Twins twins;
    ASSERT_TRUE(tool::DecodeJson(c.text, twins).ok());
    EXPECT_EQ(twins, c.expected);
  }
}

TEST(DecodeJsonTest, DecodesListsAndResultForm) {
  std::vector<Item> items;
  // A list can be the top level of the text when the target is a vector. Its items follow the same
  // rules, so COUNT finds the count field and the missing name stays empty.
  ASSERT_TRUE(tool::DecodeJson(R"([{"name":"a"},{"COUNT":2}])", items).ok());
  EXPECT_EQ(items, (std::vector<Item>{{"a", 0}, {"", 2}}));

  const tool::Result<Answer> result = tool::DecodeJson<Answer>(kFull);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.value, FullAnswer());
}

TEST(WriteJsonRecordTest, WritesDeclaredOrderAndLeavesLocalFieldsOut) {
  Answer answer = FullAnswer();
  answer.Msg = "<b>&</b>";
  answer.TempFile = "/cache/1";
  answer.K = 9;
  // The writer must replace what the string held, not append to it.
  std::string out = "left over";
  ASSERT_TRUE(tool::WriteJsonRecord(answer, out).ok());
  EXPECT_EQ(out, R"({"Code":200,"Msg":"\u003cb\u003e\u0026\u003c/b\u003e","Data":{"name":"d","count":3},)"
                 R"("ImgArr":[{"name":"a","count":1},{"name":"b","count":2}],"tags":["x","y"],"ratio":0.5,)"
                 R"("flag":true})");

  // What is written decodes back to the same record, local fields aside.
  Answer decoded;
  ASSERT_TRUE(tool::DecodeJson(out, decoded).ok());
  // The two local fields were not written, so they come back empty and are emptied here before the
  // comparison.
  answer.TempFile.clear();
  answer.K = 0;
  EXPECT_EQ(decoded, answer);
}

TEST(WriteJsonRecordTest, EmptyFieldsAreWrittenToo) {
  std::string out;
  ASSERT_TRUE(tool::WriteJsonRecord(Twins{}, out).ok());
  // An empty text is written as "" and its key is kept, so a reader can count on finding each
  // declared key.
  EXPECT_EQ(out, R"({"value":"","VALUE":""})");
}

TEST(WriteJsonRecordTest, FailsForNaN) {
  Answer answer;
  // JSON has no notation for NaN, so the writer has to report a failure instead of producing a
  // text that no reader would accept.
  answer.Ratio = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  EXPECT_FALSE(tool::WriteJsonRecord(answer, out).ok());
}

}  // namespace
