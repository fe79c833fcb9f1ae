// The one-client socket's requests: a second start's hand-over and what the running client answers.
#include "client/desktop/single_instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace client {
namespace {

// What the first client makes of a line a later start (or anything else on the socket) wrote.
TEST(SingleInstanceTest, RaiseRequestLines) {
  struct Case {
    std::string line;
    std::optional<std::string> startup_id;
  };
  const std::string longest(kMaxStartupId, 'x');
  const Case cases[] = {
      {"raise\n", ""},
      {"raise vostrel-1234-host-vostrel-0_TIME5678\n", "vostrel-1234-host-vostrel-0_TIME5678"},
      {"raise " + longest + "\n", longest},
      {"raise " + longest + "x\n", std::nullopt},  // longer than any id passed on
      {"raise\r\n", std::nullopt},
      {"raise \n", std::nullopt},
      {"raise a b\n", std::nullopt},   // a space inside the id
      {"raise a\tb\n", std::nullopt},  // a control character
      {"raise \xe4\xb8\xad\n", std::nullopt},
      {"raisex\n", std::nullopt},
      {"RAISE\n", std::nullopt},
      {"raise", std::nullopt},  // no line feed yet
      {"", std::nullopt},
      {"ok\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRaiseRequest(c.line), c.startup_id) << c.line;
  }
}

// A later start sends its id only when the first client will take it; an unusable one is left out and
// the window still comes to the front.
TEST(SingleInstanceTest, RequestsMadeAreReadBack) {
  for (const std::string& id :
       std::vector<std::string>{"", "x_TIME1", "a b", "\n", std::string(kMaxStartupId + 1, 'y')}) {
    const std::optional<std::string> read = ParseRaiseRequest(RaiseRequest(id));
    ASSERT_TRUE(read.has_value()) << id;
    EXPECT_EQ(*read, IsStartupId(id) ? id : "") << id;
  }
}

}  // namespace
}  // namespace client
