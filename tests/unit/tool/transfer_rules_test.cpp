// The decisions of a fetch that resumes, retries and checks its length: which answers continue a
// partial file, restart it or fail; when a body is whole; which failures are tried again and after
// how long.
#include "tool/transfer_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tool {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Positions are inclusive, so the last one must be below the total: 100-199 fits a total of 200
// and is refused for 150. A total of "*" is read as -1. Blanks and the line end around the value
// are accepted, so a raw header value can be passed in.
TEST(ContentRangeTest, ReadsTheFormAndRefusesTheRest) {
  const struct Case {
    const char* text;
    bool ok;
    std::int64_t first, last, total;
  } cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {" bytes 0-0/1\r\n", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, -1},
      {"bytes 100-199/150", false, 0, 0, 0},  // past the end
      {"bytes 10-5/20", false, 0, 0, 0},
      {"bytes -5/20", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 1-2", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ContentRange> range = ParseContentRange(c.text);
    // ASSERT leaves the test on a mismatch, so the dereferences below are reached only when a
    // range is present.
    ASSERT_EQ(range.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(range->first, c.first);
    EXPECT_EQ(range->last, c.last);
    EXPECT_EQ(range->total, c.total);
  }
}

// With 400 bytes held, positions 0 to 399 are there, so a continuation must start at 400 and run
// to the last byte, 999 of 1000. Any other 206 gives kRestart instead of being joined on. A 200
// brings the whole body and replaces the partial. A 416 restarts only when something is held; for
// a fresh request there is nothing to drop, so it fails.
TEST(JudgeAnswerTest, OnlyAnExactContinuationIsAppended) {
  const ContentRange rest{400, 999, 1000};
  const struct Case {
    const char* what;
    long status;
    // The bytes already held, and the full size learned earlier, with -1 for unknown. An unknown
    // size does not prevent appending, as the range brings its own total.
    std::int64_t have, expected;
    std::optional<ContentRange> range;
    BodyUse use;
  } cases[] = {
      {"206 from the partial's end, same total", 206, 400, 1000, rest, BodyUse::kAppend},
      {"206, total unknown before", 206, 400, -1, rest, BodyUse::kAppend},
      {"206 from another start", 206, 400, 1000, ContentRange{300, 999, 1000}, BodyUse::kRestart},
      {"206 of another total", 206, 400, 1000, ContentRange{400, 1199, 1200}, BodyUse::kRestart},
      {"206 that stops short of the end", 206, 400, 1000, ContentRange{400, 499, 1000}, BodyUse::kRestart},
      {"206 with total unknown", 206, 400, 1000, ContentRange{400, 999, -1}, BodyUse::kRestart},
      {"206 without Content-Range", 206, 400, 1000, std::nullopt, BodyUse::kRestart},
      {"206 to a request for all", 206, 0, -1, ContentRange{0, 999, 1000}, BodyUse::kRestart},
      {"200 to a ranged request", 200, 400, 1000, std::nullopt, BodyUse::kReplace},
      {"200 to a fresh request", 200, 0, -1, std::nullopt, BodyUse::kReplace},
      {"416 to a ranged request", 416, 400, 1000, std::nullopt, BodyUse::kRestart},
      {"416 to a fresh request", 416, 0, -1, std::nullopt, BodyUse::kFail},
      {"404", 404, 400, 1000, std::nullopt, BodyUse::kFail},
      {"503", 503, 0, -1, std::nullopt, BodyUse::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called without ETags, so the range alone decides. That differs from passing two empty ones:
    // the same range then gives kRestart, as the next test shows.
    EXPECT_EQ(JudgeAnswer(c.status, c.have, c.expected, c.range), c.use);
  }
}

// A 206 continues a partial file only when the partial's bytes came with a strong ETag and the 206
// carries that same one: else it may be the rest of another version (a server or proxy that ignored
// If-Range).
TEST(JudgeAnswerTest, AContinuationCarriesThePartialsStrongValidator) {
  // This range fits the 400 held bytes and the total of 1000 exactly, so in the 206 rows only the
  // ETags can turn kAppend into kRestart.
  const ContentRange rest{400, 999, 1000};
  const struct Case {
    const char* what;
    long status;
    // The validator stored with the partial file, then the one in the new answer. Both must be
    // strong and equal once surrounding blanks are trimmed; two equal weak ones still restart.
    const char* kept;
    const char* answered;
    BodyUse use;
  } cases[] = {
      {"the same strong ETag", 206, "\"v1\"", "\"v1\"", BodyUse::kAppend},
      {"the same, blanks around", 206, "\"v1\"", " \"v1\"\r\n", BodyUse::kAppend},
      {"another ETag", 206, "\"v1\"", "\"v2\"", BodyUse::kRestart},
      {"a 206 without ETag", 206, "\"v1\"", "", BodyUse::kRestart},
      {"a weak ETag, the same", 206, "W/\"v1\"", "W/\"v1\"", BodyUse::kRestart},
      {"a strong and a weak one", 206, "\"v1\"", "W/\"v1\"", BodyUse::kRestart},
      {"no validator kept", 206, "", "\"v1\"", BodyUse::kRestart},
      {"no validator at all", 206, "", "", BodyUse::kRestart},
      {"a date is no strong validator", 206, "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT",
       BodyUse::kRestart},
      {"a whole body replaces whatever its ETag", 200, "\"v1\"", "\"v2\"", BodyUse::kReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JudgeAnswer(c.status, 400, 1000, c.status == 206 ? std::optional(rest) : std::nullopt, c.kept,
                          c.answered),
              c.use);
  }
  EXPECT_TRUE(IsStrongValidator("\"x\""));
  EXPECT_FALSE(IsStrongValidator("W/\"x\""));
  EXPECT_FALSE(IsStrongValidator(" "));
}

// JudgeEnd returns an empty text for a whole body and otherwise a reason, which the failure
// message prints. A body ended only by the connection's close is not whole, since a cut-off
// transfer looks the same. An empty body is refused even when Content-Length 0 agrees with it.
TEST(JudgeEndTest, AWholeBodyHasAKnownRightLength) {
  const struct Case {
    const char* what;
    // For a 206 the size counts the held bytes too: 400 kept and 600 received make the range's
    // total of 1000, while 900 is short. These rows have neither a length nor a chunked end, so
    // the total alone decides.
    BodyEnd end;
    bool whole;
  } cases[] = {
      {"Content-Length reached", {200, 560, 560, false, std::nullopt}, true},
      {"Content-Length missed", {200, 280, 560, false, std::nullopt}, false},
      {"chunked to its end", {200, 560, -1, true, std::nullopt}, true},
      {"no length, ended by the close", {200, 280, -1, false, std::nullopt}, false},
      {"empty with Content-Length 0", {200, 0, 0, false, std::nullopt}, false},
      {"empty, chunked", {200, 0, -1, true, std::nullopt}, false},
      {"206 up to the range total", {206, 1000, -1, false, ContentRange{400, 999, 1000}}, true},
      {"206 short of the total", {206, 900, -1, false, ContentRange{400, 999, 1000}}, false},
      {"206 without a total", {206, 1000, -1, false, ContentRange{400, 999, -1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JudgeEnd(c.end).empty(), c.whole) << JudgeEnd(c.end);
  }
}

TEST(RetryTest, TransientFailuresAreTriedAgainAndOthersNot) {
  EXPECT_TRUE(IsTransient(0, false));  // no connection, reset, time-out, stall
  // Of the 4xx answers tested, 429 alone is tried again. A 416 is not transient; where a partial
  // file is held, JudgeAnswer answers it with a restart instead.
  for (long status : {429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(IsTransient(status, true)) << status;
  for (long status : {400L, 401L, 403L, 404L, 410L, 416L}) EXPECT_FALSE(IsTransient(status, true)) << status;
}

// Without a usable Retry-After the wait is one second doubled for each further retry, then scaled
// by jitter from three quarters to five quarters: retry 2 gives 2000 ms, spread from 1500 to 2500.
// A readable Retry-After takes the place of the doubling, so "0" on retry 3 means no wait instead
// of 4000 ms. A past date also gives 0, but negative seconds count as unreadable and fall back to
// doubling.
TEST(RetryTest, WaitsDoubleWithJitterAndHonourRetryAfterUpToFiveMinutes) {
  // A fixed time passed in keeps the date rows independent of the real clock: 08:00:30 on the same
  // day is 30000 ms away.
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  const struct Case {
    const char* what;
    int retry;
    const char* retry_after;
    // Passed in rather than drawn inside RetryWait, so each wait is exact; 0.5 leaves the doubled
    // value unchanged.
    double jitter;
    milliseconds wait;
  } cases[] = {
      {"first, no jitter", 1, "", 0.5, milliseconds(1000)},
      {"second", 2, "", 0.5, milliseconds(2000)},
      {"third", 3, "", 0.5, milliseconds(4000)},
      {"fourth", 4, "", 0.5, milliseconds(8000)},
      {"jitter low", 2, "", 0.0, milliseconds(1500)},
      {"jitter high", 2, "", 1.0, milliseconds(2500)},
      {"Retry-After seconds", 1, "2", 0.5, milliseconds(2000)},
      {"Retry-After 0", 3, "0", 0.5, milliseconds(0)},
      {"Retry-After capped", 1, "3600", 0.5, milliseconds(300000)},
      {"Retry-After date", 1, "Fri, 15 Jan 2027 08:00:30 GMT", 0.5, milliseconds(30000)},
      {"Retry-After old date", 1, "Thu, 14 Jan 2027 08:00:30 GMT", 0.5, milliseconds(0)},
      {"Retry-After date far off", 1, "Sat, 16 Jan 2027 08:00:00 GMT", 0.5, milliseconds(300000)},
      {"Retry-After unreadable", 2, "soon", 0.5, milliseconds(2000)},
      {"Retry-After negative", 2, "-5", 0.5, milliseconds(2000)},
      {"far retries capped", 30, "", 1.0, milliseconds(300000)},
  };
  // The row for retry 30 would double one second 29 times, over 500 billion milliseconds, so the
  // arithmetic has to reach the five-minute cap without overflowing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RetryWait(c.retry, c.retry_after, now, c.jitter), c.wait);
  }
  // Two doublings of the base: 10, 20, 40.
  EXPECT_EQ(RetryWait(3, "", now, 0.5, milliseconds(10)), milliseconds(40));  // a shorter base
}

}  // namespace
}  // namespace tool
