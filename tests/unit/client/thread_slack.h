// How many times more threads a count may find still ending in this build: under ThreadSanitizer a
// thread takes far longer to end once its work is done, so bursts of short tasks overlap more.
#pragma once

namespace testkit {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kEndingThreadsSlack = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kEndingThreadsSlack = 3;
#else
inline constexpr int kEndingThreadsSlack = 1;
#endif
#else
inline constexpr int kEndingThreadsSlack = 1;
#endif

}  // namespace testkit
