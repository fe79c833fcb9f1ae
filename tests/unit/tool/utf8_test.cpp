// The one rule for names written to the disk: valid UTF-8 without NUL, every other byte replaced.
#include "tool/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidName, NulAndBytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"x.jpg", "x.jpg"},
      {"照片 1.jpg", "照片 1.jpg"},
      {std::string("n.png\0one", 9), "n.png\xEF\xBF\xBDone"},
      {std::string("\0", 1), "\xEF\xBF\xBD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3\x28", "\xEF\xBF\xBD("},                  // a lead byte cut short
      {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // a sequence cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                // U+FFFD itself stays
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(tool::ValidName(c.text), c.name);
    EXPECT_EQ(tool::ValidName(c.name), c.name);  // the rule is its own fixed point
  }
}

}  // namespace
