/*
 * Checks three parts of the update client's exchange with its server: the signature over the
 * request parameters, the request values taken from an argument list, and the JSON form of the
 * version records. The signatures are compared with fixed digests, so a change in order,
 * separators or encoding shows up here.
 */
#include <gtest/gtest.h>

#include "update/server.h"

namespace {

struct SignCase {
  const char* label;
  // The map sorts by key, so app_code is signed before version however a row lists them.
  std::map<std::string, std::string> param;
  const char* secret;
  const char* expected;  // MD5 of the signed text, computed apart
};

TEST(SignParam, SignsSortedRawPairsWithTheSecret) {
  const SignCase cases[] = {
      // "app_code=1000000001&version=0.0.1secretLetters"
      {"client request",
       {{"version", "0.0.1"}, {"app_code", "1000000001"}},
       "secretLetters",
       "dfb074904c6fff4ee63cce34cf216848"},
      // raw, not URL-encoded, and every trailing "&" goes: "...version=1.0 beta secretLetters"
      {"blank kept, trailing ampersands cut",
       {{"app_code", "1000000001"}, {"version", "1.0 beta &&"}},
       "secretLetters",
       "a0a6faca485cb32e304ee2fd10e39da3"},
      {"ampersand only inside",
       {{"app_code", "1000000001"}, {"version", "2.0&"}},
       "secretLetters",
       "96a0bb3d6990c25d166294a2cd40b37b"},
      {"no parameters", {}, "secretLetters", "2769698cc489112f518003e00a73e049"},
      // "a=1&b=&c=3S": an empty value keeps its "=" and its "&"
      {"empty value in the middle",
       {{"c", "3"}, {"a", "1"}, {"b", ""}},
       "S",
       "a1014b2849429b07eedfd757fa1c6636"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The signed text is the key=value pairs joined by "&", cut of trailing ampersands, with the
    // secret added directly after. The cut also takes ampersands that end the last value: "2.0&"
    // is signed as "2.0". With no parameters the text is the secret alone.
    EXPECT_EQ(update::signParam(c.param, c.secret), c.expected);
  }
}

TEST(RequestFromArgs, TakesValuesTwoToFiveAndIgnoresTheRest) {
  const std::vector<std::string> args{"update",        "checkupdate",   "1000000001", "0.0.1",
                                      "0123456789abc", "secretLetters", "extra"};
  // Positions count from zero: the first two words are skipped, and the value at position 4 is put
  // behind "/api/".
  const update::RequestValues values = update::RequestFromArgs(args);
  EXPECT_EQ(values.appCode, "1000000001");
  EXPECT_EQ(values.version, "0.0.1");
  EXPECT_EQ(values.api, "/api/0123456789abc");
  EXPECT_EQ(values.secret, "secretLetters");
}

TEST(VersionRecords, DecodeLenientlyAndWriteTheTenKeysInOrder) {
  update::VersionRet ret;
  // "DATA" in other letter case, an extra key, no "file_hash", and a number where text belongs.
  (void)tool::DecodeJson(R"({"code":200,"DATA":{"new_id":"7","extra":1,"new_memo":5,"down_url":"u<&>"}})",
                         ret);
  EXPECT_EQ(ret.Code, 200);
  EXPECT_EQ(ret.Data.NewId, "7");
  // The number 5 does not fit a text field, so the field stays empty, while down_url after it is
  // still read.
  EXPECT_EQ(ret.Data.NewMemo, "");
  EXPECT_EQ(ret.Data.FileHash.Md5, "");
  std::string json;
  ASSERT_TRUE(tool::WriteJsonRecord(ret.Data, json).ok());
  EXPECT_EQ(json,
            R"({"new_id":"7","new_app_id":"","new_version":"","new_version_id":"","new_description":"",)"
            R"("new_memo":"","delta_file_list":"","down_url":"u\u003c\u0026\u003e",)"
            R"("file_hash":{"file_name":"","md5":"","sha1":""},"temp_file":""})");
}

}  // namespace
