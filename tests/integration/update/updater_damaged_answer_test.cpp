// The built updater against a loopback update server whose answer carries a text in GBK bytes, a lone
// surrogate escape or an integer beyond 64 bits: the announced version still reaches the answer line.
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "update_testkit.h"

namespace {

#define FFFD "\xEF\xBF\xBD"  // U+FFFD in UTF-8

class UpdaterDamagedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Started()); }

  update_test::Outcome Check(const std::string& answer) {
    server_.SetAnswer(answer);
    const update_test::RunOptions options{dir_.path(),
                                          {{"XDG_CACHE_HOME", dir_.Sub("cache")},
                                           {"HOME", dir_.Sub("home")},
                                           {"VOSTREL_UPDATE_URL", server_.Url()}},
                                          0,
                                          ""};
    return update_test::RunUpdater(
        options, {"checkupdate", "1000000001", "0.0.1", "0123456789abc", "UpdaterTestSecretOnlyLettersAbcd"});
  }

  testkit::TempDir dir_;
  update_test::FakeUpdateServer server_;
};

// The server's answer with `description` and `memo` as written into the JSON text and `more` before "data".
std::string Answer(const std::string& description, const std::string& memo, const std::string& more = "",
                   const std::string& code = "200") {
  return R"({"code":)" + code + R"(,"msg":"ok",)" + more +
         R"("data":{"new_id":"42","new_app_id":"7","new_version":"0.0.2","new_version_id":"9",)"
         R"("new_description":")" +
         description + R"(","new_memo":")" + memo +
         R"(","delta_file_list":"","down_url":"http://127.0.0.1:1/pkg.zip",)"
         R"("file_hash":{"file_name":"p.zip","md5":"0123456789abcdef0123456789abcdef",)"
         R"("sha1":"0123456789abcdef0123456789abcdef01234567"}}})";
}

// The updater's answer line for that version, its texts as they must come out.
std::string Line(const std::string& description, const std::string& memo) {
  return R"({"new_id":"42","new_app_id":"7","new_version":"0.0.2","new_version_id":"9","new_description":")" +
         description + R"(","new_memo":")" + memo +
         R"(","delta_file_list":"","down_url":"http://127.0.0.1:1/pkg.zip",)"
         R"("file_hash":{"file_name":"p.zip","md5":"0123456789abcdef0123456789abcdef",)"
         R"("sha1":"0123456789abcdef0123456789abcdef01234567"},"temp_file":""})"
         "\n";
}

TEST_F(UpdaterDamagedAnswerTest, AnswerLineSurvivesOneBadValue) {
  struct Case {
    const char* name;
    std::string answer;
    std::string line;  // the whole standard output
  };
  const Case cases[] = {
      {"description in GBK bytes", Answer("\xB8\xFC\xD0\xC2 bug", "备注"),
       Line(FFFD FFFD FFFD FFFD " bug", "备注")},
      {"memo with a lone surrogate", Answer("faster", R"(a\ud800b)"), Line("faster", "a" FFFD "b")},
      {"20-digit number under an unknown key", Answer("faster", "备注", R"("build":98765432109876543210,)"),
       Line("faster", "备注")},
      {"all three at once", Answer("\xD0\xDE", R"(\udc00)", R"("build":98765432109876543210,)"),
       Line(FFFD FFFD, FFFD)},
      // The number empties the code, and an answer without code 200 announces no version.
      {"20-digit code", Answer("faster", "备注", "", "98765432109876543210"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const update_test::Outcome outcome = Check(c.answer);
    EXPECT_EQ(outcome.out, c.line);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
  }
}

}  // namespace
