/*
 * Decides what to do with an HTTP answer while a download is fetched, resumed or retried. The
 * functions keep no state and do no I/O: they work on statuses, header values and sizes passed in.
 * A parsed Content-Range feeds JudgeAnswer, which says how the body is used, and JudgeEnd takes a
 * range again to tell whether the finished file is complete. IsTransient and RetryWait cover
 * whether a failure may pass and how long to wait.
 */
#include "tool/transfer_rules.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace tool {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A whole decimal number spanning all of `text`.
std::optional<std::int64_t> Whole(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes no leading blank or "+", and reports a number too large for 64 bits as an
  // error. It does accept "-", hence the test for a negative value.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return {};
  return value;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = Trim(value);
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return {};
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  // The dash must come before the slash, or the length computed for the middle number would wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
  const std::optional<std::int64_t> first = Whole(value.substr(0, dash));
  const std::optional<std::int64_t> last = Whole(value.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = value.substr(slash + 1);
  // A total of "*" means the length is unknown and is kept as -1. "bytes 100-199/200" gives 100,
  // 199 and 200.
  std::optional<std::int64_t> total = total_text == "*" ? std::optional<std::int64_t>(-1) : Whole(total_text);
  // Positions count from 0 and `last` is inclusive, so it must stay below a known total.
  if (!first || !last || !total || *last < *first || (*total >= 0 && *last >= *total)) return {};
  return ContentRange{*first, *last, *total};
}

BodyUse JudgeAnswer(long status, std::int64_t have, std::int64_t expected_total,
                    const std::optional<ContentRange>& range) {
  if (status == 206) {
    // Only a range that starts where the partial file ends, runs to the end of the resource, and
    // belongs to a resource of the length the first answer announced continues it.
    const bool fits = have > 0 && range && range->first == have && range->total > have &&
                      range->last == range->total - 1 &&
                      (expected_total < 0 || range->total == expected_total);
    return fits ? BodyUse::kAppend : BodyUse::kRestart;
  }
  // A refused range matters only when there is a partial file to give up; with none, 416 falls
  // through to kFail.
  if (status == 416 && have > 0) return BodyUse::kRestart;
  if (status >= 200 && status < 300) return BodyUse::kReplace;
  return BodyUse::kFail;
}

bool IsStrongValidator(std::string_view etag) {
  // An entity tag is a quoted string; a weak one has "W/" in front. A date (what a Last-Modified held
  // where an older head kept it) is neither.
  etag = Trim(etag);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

BodyUse JudgeAnswer(long status, std::int64_t have, std::int64_t expected_total,
                    const std::optional<ContentRange>& range, std::string_view kept,
                    std::string_view answered) {
  const BodyUse use = JudgeAnswer(status, have, expected_total, range);
  if (use != BodyUse::kAppend) return use;
  // Appending also needs proof that both parts come from the same version of the resource: the tag
  // kept must be strong and equal the one answered. Otherwise the download starts over.
  return IsStrongValidator(kept) && Trim(kept) == Trim(answered) ? BodyUse::kAppend : BodyUse::kRestart;
}

std::string JudgeEnd(const BodyEnd& end) {
  if (end.file_size <= 0) return "download failed: the answer had no body";
  // Tested before content_length, which for a 206 covers just the part sent, while file_size is
  // the whole file.
  if (end.status == 206) {
    if (!end.range || end.range->total < 0) return "download failed: a partial answer without the file's length";
    if (end.file_size != end.range->total) {
      return "download failed: the file ended at " + std::to_string(end.file_size) + " of " +
             std::to_string(end.range->total) + " bytes";
    }
    return {};
  }
  if (end.content_length >= 0) {
    if (end.file_size != end.content_length) {
      return "download failed: the file ended at " + std::to_string(end.file_size) + " of " +
             std::to_string(end.content_length) + " bytes";
    }
    return {};
  }
  // Chunked coding marks its own end, so no length is needed to tell that the body is complete.
  if (end.chunked) return {};
  return "download failed: the answer announced no length and ended when the connection closed (" +
         std::to_string(end.file_size) + " bytes)";
}

bool IsTransient(long http_status, bool got_answer) {
  if (!got_answer || http_status == 0) return true;
  return http_status == 429 || (http_status >= 500 && http_status < 600);
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return {};
  if (std::optional<std::int64_t> seconds = Whole(value)) {
    // Capping at a day before the multiplication keeps huge values from overflowing.
    const std::int64_t capped = std::min<std::int64_t>(*seconds, 24 * 3600);
    return std::chrono::milliseconds(capped * 1000);
  }
  // curl_getdate needs a terminated string, which a string_view does not promise.
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return {};
  const auto at = std::chrono::system_clock::from_time_t(when);
  // A date already past means no wait, not a negative one.
  if (at <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
}

std::chrono::milliseconds RetryWait(int retry, std::string_view retry_after,
                                    std::chrono::system_clock::time_point now, double jitter,
                                    std::chrono::milliseconds base) {
  const std::chrono::milliseconds longest = kLongestRetryWait;
  if (std::optional<std::chrono::milliseconds> asked = ParseRetryAfter(retry_after, now)) {
    return std::min(*asked, longest);
  }
  // The first retry doubles nothing; the clamp also bounds the power for large or non-positive
  // retry numbers.
  const int doublings = std::clamp(retry - 1, 0, 20);
  const double scale = 0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  // With a base of 1000 ms, retry 3 and jitter 0.5, this is 1000 * 4 * 1.0 = 4000 ms. Jitter moves
  // it between 3000 and 5000, and the cap applies afterwards.
  const double wait = double(base.count()) * std::ldexp(1.0, doublings) * scale;
  return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait))), longest);
}

}  // namespace tool
