// The cache's one fetch per file: a second caller waits for the fetch under way and takes its outcome.
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "client/cache/file_cache.h"

namespace client {
namespace {



TEST(FetchOnceTest, ASecondCallerWaitsForTheFetchUnderWayAndTakesItsOutcome) {
  FileCache cache;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  int calls = 0;
  auto fetch = [&]() -> tool::Status {
    std::unique_lock lock(mu);
    ++calls;
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return tool::Status::Error("gone");
  };
  tool::Status first;
  std::thread one([&] { first = cache.FetchOnce("/c/1.tmp", fetch, {}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  tool::Status second;
  std::thread two([&] { second = cache.FetchOnce("/c/1.tmp", fetch, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  one.join();
  two.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.text(), "gone");
  EXPECT_EQ(second.text(), "gone");
  // Once ended, a new call fetches again.
  int again = 0;
  EXPECT_TRUE(cache.FetchOnce("/c/1.tmp", [&again] { ++again; return tool::Status(); }, {}).ok());
  EXPECT_EQ(again, 1);
}

}  // namespace
}  // namespace client
