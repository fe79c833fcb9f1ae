// Lenient decoding into declared records, and writing records in their declared key order.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "tool/json.h"
#include "tool/log.h"

namespace {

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

  bool operator==(const Answer&) const = default;
  static const tool::JsonFieldList<Answer>& JsonFields() {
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
    static const tool::JsonFieldList<Twins> fields{
        tool::JsonField<&Twins::Lower>("value"),
        tool::JsonField<&Twins::Upper>("VALUE"),
    };
    return fields;
  }
};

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
    EXPECT_NE(status.text().find(c.failure), std::string::npos) << status.text();
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(DecodeJsonTest, TextThatIsNotJsonFillsNothing) {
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
    Answer answer = FullAnswer();
    const tool::Status status = tool::DecodeJson(text, answer);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text().rfind("json: ", 0), 0u) << status.text();
    EXPECT_GT(status.text().size(), 6u);
    EXPECT_EQ(answer, Answer{});
  }
}

TEST(DecodeJsonTest, ExactKeyIsPreferredOverOneInAnotherCase) {
  struct Case {
    const char* text;
    Twins expected;
  };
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
  ASSERT_TRUE(tool::DecodeJson(R"([{"name":"a"},{"COUNT":2}])", items).ok());
  EXPECT_EQ(items, (std::vector<Item>{{"a", 0}, {"", 2}}));

  const tool::Result<Answer> result = tool::DecodeJson<Answer>(kFull);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.value, FullAnswer());
}

// U+FFFD in UTF-8, as a text that may stand between others.
#define FFFD "\xEF\xBF\xBD"

TEST(DecodeJsonTest, TextsThatAreNotUtf8OrHoldLoneSurrogatesAreRepaired) {
  struct Case {
    const char* name;
    std::string text;
    Answer expected;
  };
  const Case cases[] = {
      {"GBK bytes in a text", "{\"code\":200,\"msg\":\"\xD6\xD0\xCE\xC4\",\"tags\":[\"x\"]}",
       Answer{.Code = 200, .Msg = FFFD FFFD FFFD FFFD, .Tags = {"x"}}},
      // "修复" in GBK: its middle bytes happen to be U+07B8 in UTF-8, so they stay.
      {"GBK bytes that happen to form UTF-8", "{\"msg\":\"\xD0\xDE\xB8\xB4\"}",
       Answer{.Msg = FFFD "\xDE\xB8" FFFD}},
      {"valid characters beside a stray byte stay", "{\"msg\":\"中\xFF文\"}", Answer{.Msg = "中" FFFD "文"}},
      {"sequence cut short: one per byte",
       "{\"msg\":\"\xE4\xB8"
       "a\"}",
       Answer{.Msg = FFFD FFFD "a"}},
      {"sequence cut by the closing quote", "{\"msg\":\"a\xE4\xB8\",\"code\":1}",
       Answer{.Code = 1, .Msg = "a" FFFD FFFD}},
      {"stray continuation byte", "{\"msg\":\"\x80\"}", Answer{.Msg = FFFD}},
      {"overlong form", "{\"msg\":\"\xC0\xAF\"}", Answer{.Msg = FFFD FFFD}},
      {"surrogate written in UTF-8", "{\"msg\":\"\xED\xA0\x80\"}", Answer{.Msg = FFFD FFFD FFFD}},
      {"beyond U+10FFFF", "{\"msg\":\"\xF4\x90\x80\x80\"}", Answer{.Msg = FFFD FFFD FFFD FFFD}},
      {"bad byte deep in a list",
       "{\"imgarr\":[{\"name\":\"a\"},{\"name\":\"b\xFE\",\"count\":2}],\"code\":7}",
       Answer{.Code = 7, .ImgArr = {{"a", 0}, {"b" FFFD, 2}}}},
      {"bad byte in a key: the key matches nothing",
       "{\"co\xFF"
       "de\":1,\"code\":200}",
       Answer{.Code = 200}},
      {"bad byte under an unknown key", "{\"extra\":\"\xFF\",\"code\":200}", Answer{.Code = 200}},
      {"escaped quote and backslash before a bad byte", "{\"msg\":\"a\\\"\\\\\xFF\"}",
       Answer{.Msg = "a\"\\" FFFD}},
      {"escaped backslash before u is no escape", "{\"msg\":\"\\\\ud800\xFF\"}",
       Answer{.Msg = "\\ud800" FFFD}},
      {"lone high surrogate", R"({"msg":"x\ud800y","code":200})", Answer{.Code = 200, .Msg = "x" FFFD "y"}},
      {"lone low surrogate", R"({"msg":"x\uDC00y"})", Answer{.Msg = "x" FFFD "y"}},
      {"high surrogate at the end of a text", R"({"msg":"x\ud800"})", Answer{.Msg = "x" FFFD}},
      {"high surrogate before another escape", R"({"msg":"\ud800\u0041"})", Answer{.Msg = FFFD "A"}},
      {"high surrogate before a whole pair", R"({"msg":"\ud800\ud83d\ude00"})", Answer{.Msg = FFFD "😀"}},
      {"two low surrogates", R"({"msg":"\ude00\ude00"})", Answer{.Msg = FFFD FFFD}},
      {"lone surrogate in a list of texts", R"({"tags":["a","\udfff","b"]})",
       Answer{.Tags = {"a", FFFD, "b"}}},
      {"bad byte and lone surrogate together", "{\"msg\":\"\\ud800\xFF\"}", Answer{.Msg = FFFD FFFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    const tool::Status status = tool::DecodeJson(c.text, answer);
    EXPECT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(DecodeJsonTest, NumbersBeyondTheirRangeAreIgnoredOrEmptyTheirField) {
  struct Case {
    const char* name;
    std::string text;
    Answer expected;
    const char* failure;  // empty: the decoding succeeds
  };
  const Case cases[] = {
      {"20 digits under an unknown key", R"({"code":200,"id":98765432109876543210,"msg":"ok"})",
       Answer{.Code = 200, .Msg = "ok"}, ""},
      {"negative 20 digits under an unknown key", R"({"id":-98765432109876543210,"code":200})",
       Answer{.Code = 200}, ""},
      {"30 digits with a fraction under an unknown key",
       R"({"id":123456789012345678901234567890.5,"code":1})", Answer{.Code = 1}, ""},
      {"beyond a double under an unknown key", R"({"id":1e400,"neg":-2.5E+999,"code":200})",
       Answer{.Code = 200}, ""},
      {"beyond 64 bits inside an ignored object", R"({"extra":{"a":[98765432109876543210]},"code":200})",
       Answer{.Code = 200}, ""},
      {"20 digits for a double: its nearest value", R"({"ratio":98765432109876543210})",
       Answer{.Ratio = 98765432109876543210.0}, ""},
      {"largest unsigned 64 bits for a double beside a repair",
       R"({"ratio":18446744073709551615,"id":98765432109876543210})", Answer{.Ratio = 18446744073709551615.0},
       ""},
      {"closer to zero than a double beside a repair", R"({"ratio":1e-400,"id":1e400})", Answer{}, ""},
      {"20 digits for an integer", R"({"code":98765432109876543210,"msg":"ok"})", Answer{.Msg = "ok"},
       "json: cannot unmarshal number beyond 64 bits into field Code of type integer"},
      {"negative 20 digits for an integer", R"({"msg":"ok","code":-98765432109876543210})",
       Answer{.Msg = "ok"}, "json: cannot unmarshal number beyond 64 bits into field Code of type integer"},
      {"just below the smallest 64-bit integer", R"({"code":-9223372036854775809,"msg":"ok"})",
       Answer{.Msg = "ok"}, "beyond 64 bits into field Code"},
      {"beyond a double for an integer", R"({"code":1e400,"msg":"ok"})", Answer{.Msg = "ok"},
       "json: cannot unmarshal number beyond the range of a double into field Code of type integer"},
      {"beyond a double for a double", R"({"ratio":-1e400,"code":200})", Answer{.Code = 200},
       "json: cannot unmarshal number beyond the range of a double into field ratio of type number"},
      {"20 digits for a text", R"({"msg":98765432109876543210,"code":200})", Answer{.Code = 200},
       "json: cannot unmarshal number into field Msg of type string"},
      {"20 digits deep in a list",
       R"({"imgarr":[{"name":"a","count":98765432109876543210},{"name":"b","count":2}],"code":200})",
       Answer{.Code = 200, .ImgArr = {{"a", 0}, {"b", 2}}},
       "json: cannot unmarshal number beyond 64 bits into field ImgArr.count of type integer"},
      {"bad byte and 20 digits together", "{\"msg\":\"\xFF\",\"code\":98765432109876543210,\"flag\":true}",
       Answer{.Msg = FFFD, .Flag = true}, "Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    const tool::Status status = tool::DecodeJson(c.text, answer);
    if (*c.failure == '\0') {
      EXPECT_TRUE(status.ok()) << status.text();
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.text().find(c.failure), std::string::npos) << status.text();
    }
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(DecodeJsonTest, RepairCuresNoBrokenGrammar) {
  const std::string nested = std::string(2000, '[') + std::string(2000, ']');
  struct Case {
    const char* name;
    std::string text;
    const char* failure;
  };
  const Case cases[] = {
      {"bad byte in a text cut short", "{\"code\":200,\"msg\":\"\xFF\"", "json: "},
      {"bad byte in a text that never ends",
       "{\"code\":200,\"msg\":\"\xFF"
       "abcdefgh",
       "json: "},
      {"bad byte outside a text", "{\"code\":200}\xFF", "json: "},
      {"bad byte between tokens", "{\xFF\"code\":200}", "json: "},
      {"bad escape beside a bad byte", "{\"msg\":\"\\x\xFF\"}", "json: "},
      {"number with a leading zero beside a bad byte", "{\"code\":01,\"msg\":\"\xFF\"}", "json: "},
      {"20 digits and a missing brace", R"({"code":200,"id":98765432109876543210)", "json: "},
      {"nesting deeper than the parser allows", R"({"code":200,"data":)" + nested + "}",
       "json: objects and lists nested deeper than 1024 levels"},
      {"deep nesting beside a bad byte", "{\"msg\":\"\xFF\",\"data\":" + nested + "}",
       "json: objects and lists nested deeper than 1024 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = FullAnswer();
    const tool::Status status = tool::DecodeJson(c.text, answer);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text().rfind(c.failure, 0), 0u) << status.text();
    EXPECT_EQ(answer, Answer{});
  }
}

TEST(DecodeJsonTest, RepairsAreLogged) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("json.log")));
  Answer answer;
  ASSERT_TRUE(tool::DecodeJson(kFull, answer).ok());
  EXPECT_EQ(testkit::ReadFileText(dir.Sub("json.log")), "");  // a clean text is not

  ASSERT_TRUE(
      tool::DecodeJson("{\"msg\":\"\xD6\xD0\\ud800\",\"id\":98765432109876543210,\"x\":1e999}", answer).ok());
  const std::string log = testkit::ReadFileText(dir.Sub("json.log"));
  EXPECT_NE(log.find("json: text repaired before decoding: bytes of invalid UTF-8 replaced by U+FFFD: 2, "
                     "lone surrogate escapes replaced by U+FFFD: 1, integers beyond 64 bits: 1, "
                     "numbers beyond the range of a double: 1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// A large answer decoded from the caller's own string: the same records and status as a decode of a
// copy, the string given back once parsed, and left whole when it is no JSON.
TEST(DecodeJsonTest, ReleasingDecodeGivesTheTextBackOnceParsed) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {"clean", kFull, true},
      {"repaired: a bad byte and a wide integer", "{\"msg\":\"a\xFF\",\"code\":98765432109876543210}", true},
      {"a value of the wrong type", R"({"code":"200","msg":"ok"})", true},
      {"not JSON", "<html>502</html>", false},
      {"grammar broken beside a bad byte", "{\"code\":200,\"msg\":\"\xFF\"", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer copied;
    const tool::Status copied_status = tool::DecodeJson(c.text, copied);
    for (const size_t spare : {size_t{0}, size_t{1} << 16}) {  // an allocation without and with room after
      SCOPED_TRACE(spare);
      std::string text;
      text.reserve(c.text.size() + spare);
      text = c.text;
      Answer released = FullAnswer();
      const tool::Status status = tool::DecodeJsonReleasing(text, released);
      EXPECT_EQ(status.ok(), copied_status.ok());
      EXPECT_EQ(status.text(), copied_status.text());
      EXPECT_EQ(released, copied);
      if (c.parsed) {
        EXPECT_TRUE(text.empty());
        EXPECT_LT(text.capacity(), 32u);  // its memory given back, not only emptied
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
  }
}

TEST(WriteJsonRecordTest, WritesDeclaredOrderAndLeavesLocalFieldsOut) {
  Answer answer = FullAnswer();
  answer.Msg = "<b>&</b>";
  answer.TempFile = "/cache/1";
  answer.K = 9;
  std::string out = "left over";
  ASSERT_TRUE(tool::WriteJsonRecord(answer, out).ok());
  EXPECT_EQ(out, R"({"Code":200,"Msg":"\u003cb\u003e\u0026\u003c/b\u003e","Data":{"name":"d","count":3},)"
                 R"("ImgArr":[{"name":"a","count":1},{"name":"b","count":2}],"tags":["x","y"],"ratio":0.5,)"
                 R"("flag":true})");

  // What is written decodes back to the same record, local fields aside.
  Answer decoded;
  ASSERT_TRUE(tool::DecodeJson(out, decoded).ok());
  answer.TempFile.clear();
  answer.K = 0;
  EXPECT_EQ(decoded, answer);
}

TEST(WriteJsonRecordTest, EmptyFieldsAreWrittenToo) {
  std::string out;
  ASSERT_TRUE(tool::WriteJsonRecord(Twins{}, out).ok());
  EXPECT_EQ(out, R"({"value":"","VALUE":""})");
}

TEST(WriteJsonRecordTest, FailsForNaN) {
  Answer answer;
  answer.Ratio = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  EXPECT_FALSE(tool::WriteJsonRecord(answer, out).ok());
}

}  // namespace
