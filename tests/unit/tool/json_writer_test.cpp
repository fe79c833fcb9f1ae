// Compact JSON writing: key order, the escapes that keep the text safe inside HTML and scripts, broken
// UTF-8 and values JSON cannot hold.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tool/json_writer.h"

namespace {

using nlohmann::json;

TEST(WriteJsonTest, WritesCompactTextWithSortedKeysAndSafeEscapes) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  const Case cases[] = {
      {"null becomes null", json(), "null"},
      {"keys in ascending byte order", json{{"random", "x"}, {"Zeta", 1}, {"alpha", true}},
       R"({"Zeta":1,"alpha":true,"random":"x"})"},
      {"nested values without blanks", json{{"a", json::array({1, -2, json::object(), json::array()})}},
       R"({"a":[1,-2,{},[]]})"},
      {"html characters escaped", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"html characters in keys escaped", json{{"a<b", 1}}, R"({"a\u003cb":1})"},
      {"quotes, backslashes and control characters", std::string("q\"b\\n\nr\rt\tc\x01\x1f", 13),
       R"("q\"b\\n\nr\rt\tc\u0001\u001f")"},
      {"characters beyond ASCII stay UTF-8", "二维码 é 😀", "\"二维码 é 😀\""},
      {"line and paragraph separators escaped", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"integers",
       json::array({0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       "[0,-9223372036854775808,18446744073709551615]"},
      {"fractions", json::array({1.5, -0.25}), "[1.5,-0.25]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    ASSERT_TRUE(tool::WriteJson(c.value, out).ok());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(WriteJsonTest, ReplacesEachBrokenByteWithTheReplacementCharacter) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"stray byte",
       "a\xFF"
       "b",
       "a" + kReplacement + "b"},
      {"continuation byte alone", "\x80", kReplacement},
      {"sequence cut short at the end", "x\xE4\xB8", "x" + kReplacement + kReplacement},
      {"sequence cut short by ASCII",
       "\xE4"
       "a",
       kReplacement + "a"},
      {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"encoded surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"valid sequences around a broken one", "中\xFE文", "中" + kReplacement + "文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    tool::AppendJsonString(c.text, out);
    EXPECT_EQ(out, "\"" + c.expected + "\"");
    // The result is valid JSON that a strict parser reads back.
    EXPECT_EQ(json::parse(out).get<std::string>(), c.expected);
  }
}

TEST(WriteJsonTest, FailsForValuesJsonCannotHold) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInfinity = std::numeric_limits<double>::infinity();
  const json cases[] = {
      json(kNaN),
      json(-kInfinity),
      json{{"a", json::array({1, kInfinity})}},
      json::binary({1, 2, 3}),
  };
  for (const json& value : cases) {
    SCOPED_TRACE(value.dump());
    std::string out;
    const tool::Status status = tool::WriteJson(value, out);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.text().empty());
  }
}

}  // namespace
