// The stand-in's command line: values it takes and values it refuses with the option's name.
#include "standin/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

tool::Result<standin::Options> Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"cloud-standin"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return standin::ParseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(StandinOptions, SecondsAreTakenWithFractions) {
  const tool::Result<standin::Options> parsed =
      Parse({"--code-lifetime", "1.5", "--auto-confirm=0", "--customer-id", "7"});
  ASSERT_TRUE(parsed.ok()) << parsed.status.text();
  EXPECT_EQ(parsed.value.code_lifetime, 1.5);
  EXPECT_EQ(parsed.value.auto_confirm, 0);
  EXPECT_EQ(parsed.value.customer_id, 7);
  EXPECT_TRUE(Parse({"--code-lifetime", "31536000", "--auto-confirm", "31536000"}).ok());
}

// Folders of generated pictures, repeatable, written as the file list writes folders.
TEST(StandinOptions, GeneratedFoldersAreTakenInOrder) {
  const tool::Result<standin::Options> parsed = Parse({"--generated-files", "big=200000", "--generated-files=.=3",
                                                       "--generated-files", "a/b c/=1", "--generated-files=./=2"});
  ASSERT_TRUE(parsed.ok()) << parsed.status.text();
  const std::vector<std::pair<std::string, long long>> expected{
      {"big/", 200000}, {"./", 3}, {"a/b c/", 1}, {"./", 2}};
  EXPECT_EQ(parsed.value.generated_files, expected);
}

// A number of seconds the stand-in cannot turn into milliseconds, or that would expire every code the
// moment it is made, is refused with a message that names the option.
TEST(StandinOptions, AbsurdNumbersAreRefusedByName) {
  const struct Case {
    const char* option;
    const char* value;
  } cases[] = {
      {"--code-lifetime", "inf"},
      {"--code-lifetime", "-inf"},
      {"--code-lifetime", "nan"},
      {"--code-lifetime", "1e300"},
      {"--code-lifetime", "31536001"},
      {"--code-lifetime", "1e-300"},
      {"--code-lifetime", "0"},
      {"--code-lifetime", "-1"},
      {"--code-lifetime", ""},
      {"--auto-confirm", "inf"},
      {"--auto-confirm", "1e300"},
      {"--auto-confirm", "nan"},
      {"--auto-confirm", "-0.5"},
      {"--port", "65536"},
      {"--port", "1e3"},
      {"--customer-id", "0"},
      {"--customer-id", "99999999999999999999"},
      {"--hostile-files", "-1"},
      {"--hostile-files", "1000001"},
      {"--generated-files", "big"},
      {"--generated-files", "big=0"},
      {"--generated-files", "big=10000001"},
      {"--generated-files", "big=-3"},
      {"--generated-files", "=3"},
      {"--generated-files", "/abs=3"},
      {"--generated-files", "a/../b=3"},
      {"--generated-files", "a//b=3"},
      {"--generated-files", "a/./b=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    const tool::Result<standin::Options> parsed = Parse({std::string(c.option) + "=" + c.value});
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.status.text().find(c.option), std::string::npos) << parsed.status.text();
    EXPECT_EQ(parsed.status.text().find('\n'), std::string::npos) << parsed.status.text();
  }
}

}  // namespace
