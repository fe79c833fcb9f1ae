// The one reading of whole numbers from the environment: what it takes, what it refuses, and that a
// refusal keeps the default with a log line naming the variable.
#include "tool/env_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/log.h"

namespace {

// One below the largest uint64_t, because the largest itself, 18446744073709551615, is a row that
// must be accepted. A row expecting exactly 18446744073709551614 would be taken for a refusal, so
// the table cannot hold one.
constexpr uint64_t kNone = ~uint64_t{0} - 1;  // stands for "refused" in the table below

TEST(ParseWholeNumberTest, DigitsOnly) {
  struct Case {
    const char* text;
    uint64_t min;
    uint64_t value;  // kNone: refused
  };
  const Case cases[] = {
      {"12", 0, 12},
      {"0", 0, 0},
      {"007", 0, 7},
      {"18446744073709551615", 0, ~uint64_t{0}},
      {"5", 5, 5},
      {"0", 1, kNone},  // below the minimum
      {"4", 5, kNone},
      {" -5", 0, kNone},  // once read as "no limit"
      {"-5", 0, kNone},
      {"+5", 0, kNone},
      {"1e3", 0, kNone},
      {"12abc", 0, kNone},
      {"", 0, kNone},
      {" 12", 0, kNone},
      {"12 ", 0, kNone},
      {"12\n", 0, kNone},
      {"0x10", 0, kNone},
      {"1.5", 0, kNone},
      {"18446744073709551616", 0, kNone},  // one past the largest
      {"99999999999999999999999999", 0, kNone},
      {"\xd9\xa3", 0, kNone},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    // The quotes keep an empty text and leading or trailing blanks visible in a failure's trace.
    SCOPED_TRACE(std::string("\"") + c.text + "\" from " + std::to_string(c.min));
    const std::optional<uint64_t> value = tool::ParseWholeNumber(c.text, c.min);
    if (c.value == kNone) {
      // The streamed *value is evaluated only when the expectation fails, which is when there is a
      // value to read.
      EXPECT_FALSE(value.has_value()) << *value;
    } else {
      // An empty optional compares unequal to a number, so a wrong refusal fails here without
      // being dereferenced.
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(NumberFromEnvTest, RefusalKeepsTheDefaultWithALogLine) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("log.txt")));
  const char* name = "VOSTREL_TEST_ENV_NUMBER";
  struct Case {
    const char* text;  // nullptr: unset
    uint64_t min;
    // Empty both for an unset variable and for a refused text; only the log line tells the two
    // apart.
    std::optional<uint64_t> value;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 0, std::nullopt, false}, {"42", 0, 42, false},   {" -5", 1, std::nullopt, true},
      {"1e3", 0, std::nullopt, true},    {"", 0, std::nullopt, true}, {"0", 1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    testkit::ScopedEnv env(name, c.text);
    // All cases append to one log, so its length before the call marks where this case's own
    // output starts.
    const size_t before = testkit::ReadFileText(dir.Sub("log.txt")).size();
    EXPECT_EQ(tool::NumberFromEnv(name, c.min), c.value);
    const std::string added = testkit::ReadFileText(dir.Sub("log.txt")).substr(before);
    if (c.logged) {
      // Appending c.text needs a non-null pointer: the unset row has logged false and never gets
      // here.
      EXPECT_NE(added.find(std::string(name) + " ignored, the built-in value stays: not a whole number from " +
                           std::to_string(c.min) + ": \"" + c.text + "\""),
                std::string::npos)
          << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

// A number within a range: the client's counts and periods ("-3", "99" and "" once went unnoticed).
TEST(NumberFromEnvWithinTest, OutsideTheRangeKeepsTheFallbackWithALogLine) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("log.txt")));
  const char* name = "VOSTREL_TEST_ENV_NUMBER";
  struct Case {
    const char* text;  // nullptr: unset
    // The row's own number when it lies within the range, otherwise the fallback 4.
    uint64_t value;
    bool logged;
  } cases[] = {
      {nullptr, 4, false}, {"1", 1, false},  {"16", 16, false}, {"7", 7, false}, {"0", 4, true},
      {"17", 4, true},     {"99", 4, true},  {"-3", 4, true},   {"", 4, true},   {"2x", 4, true},
      {"18446744073709551616", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    testkit::ScopedEnv env(name, c.text);
    const size_t before = testkit::ReadFileText(dir.Sub("log.txt")).size();
    // Fallback 4, then the range 1 to 16 with both ends included: "16" gives 16, while "17" and
    // "0" give 4 and a log line.
    EXPECT_EQ(tool::NumberFromEnvWithin(name, 4, 1, 16), c.value);
    const std::string added = testkit::ReadFileText(dir.Sub("log.txt")).substr(before);
    if (c.logged) {
      EXPECT_NE(added.find(std::string(name) +
                           " ignored, the built-in value stays: not a whole number from 1 to 16: \"" + c.text + "\""),
                std::string::npos)
          << added;
    } else {
      // An unset variable also yields the fallback, but silently: the log must not grow by a
      // single byte.
      EXPECT_EQ(added, "");
    }
  }
}

}  // namespace
