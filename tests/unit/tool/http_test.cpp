// The pieces of a request body: JSON or form, and how the choice between them is made.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tool/http.h"

namespace {

TEST(IsJsonHttp, ExactKeyAndExactValue) {
  struct Case {
    const char* name;
    tool::HeaderTable headers;
    bool json;
  } cases[] = {
      {"no table entries", {}, true},
      {"other headers only", {{"Token", "t"}}, true},
      {"application/json", {{"Content-Type", "application/json"}}, true},
      {"with charset", {{"Content-Type", "application/json; charset=utf-8"}}, false},
      {"other letter case in value", {{"Content-Type", "Application/JSON"}}, false},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, false},
      {"key in other case is not the key", {{"content-type", "text/plain"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::isJsonHttp(c.headers), c.json);
  }
}

TEST(QueryEscape, Table) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"1.0 beta", "1.0+beta"},
      {"a&b=c+d/e?f%", "a%26b%3Dc%2Bd%2Fe%3Ff%25"},
      {"中", "%E4%B8%AD"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(tool::QueryEscape(c.in), c.out);
  }
}

TEST(MakeRequestBodyForFormUpload, SortedEscapedPairs) {
  EXPECT_EQ(tool::makeRequestBodyForFormUpload({{"version", "1.0 beta"}, {"app_code", "7"}}),
            "app_code=7&version=1.0+beta");
  EXPECT_EQ(tool::makeRequestBodyForFormUpload({}), "");
  EXPECT_EQ(tool::makeRequestBodyForFormUpload({{"b", ""}, {"B", " x "}, {"a b", "&"}}), "B=+x+&a+b=%26&b=");
}

TEST(ConvertDataToJson, CompactSortedEscaped) {
  struct Case {
    const char* name;
    nlohmann::json data;
    const char* out;
  } cases[] = {
      {"absent value", nullptr, "{}"},
      {"single key", {{"random", "abc"}}, R"({"random":"abc"})"},
      {"sorted keys", {{"b", 1}, {"a", {1, 2}}}, R"({"a":[1,2],"b":1})"},
      {"html characters", {{"k", "<a>&"}}, R"({"k":"\u003ca\u003e\u0026"})"},
      {"empty object", nlohmann::json::object(), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::Result<std::string> json = tool::convertDataToJson(c.data);
    EXPECT_TRUE(json.ok()) << json.status.text();
    EXPECT_EQ(json.value, c.out);
  }
}

TEST(ConvertDataToJson, InvalidUtf8IsReplacedNotFatal) {
  const tool::Result<std::string> json = tool::convertDataToJson({{"k", std::string("a\xff")}});
  EXPECT_TRUE(json.ok());
  EXPECT_EQ(json.value, "{\"k\":\"a\xEF\xBF\xBD\"}");
}

TEST(ConvertDataToJson, FailsForValuesJsonCannotHold) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const tool::Result<std::string> json = tool::convertDataToJson({{"k", bad}});
    EXPECT_FALSE(json.ok());
    EXPECT_FALSE(json.status.text().empty());
  }
}

}  // namespace
