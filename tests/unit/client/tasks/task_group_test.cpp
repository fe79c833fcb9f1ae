// Ownership of background tasks: joined at shutdown, asked to stop, bounded waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "client/tasks/task_group.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// Checks a TaskGroup alone, then as the owner of the threads behind LatestTask and TaskQueue. Both
// take the group with each Run call and keep to the thread bound given at construction. Under load
// LatestTask drops older waiting requests for the newest, while TaskQueue runs them all. Running()
// counts unfinished work and Threads() counts threads, so an idle pool can show 0 running and
// still hold threads.
TEST(TaskGroupTest, ShutdownStopsWaitingTasksAndJoinsThem) {
  TaskGroup tasks;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tasks.Start("waiter", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  EXPECT_TRUE(tasks.Shutdown(5s));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(tasks.Running(), 0);
  EXPECT_FALSE(tasks.Start("late", [](std::stop_token) {}));
}

TEST(TaskGroupTest, ShutdownGivesUpOnAStuckTaskAfterTheLimit) {
  TaskGroup tasks;
  std::atomic<bool> release{false};
  ASSERT_TRUE(tasks.Start("stuck", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tasks.Shutdown(100ms));
  // The limit is 100 ms; 3 s leaves room for a slow machine and still proves the wait is bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(tasks.Running(), 1);
  release = true;  // the destructor joins it
}

TEST(TaskGroupTest, AnExceptionEndsOnlyItsTask) {
  TaskGroup tasks;
  std::atomic<int> done{0};
  ASSERT_TRUE(tasks.Start("thrower", [](std::stop_token) { throw std::runtime_error("x"); }));
  ASSERT_TRUE(tasks.Start("worker", [&](std::stop_token) { ++done; }));
  EXPECT_TRUE(tasks.Shutdown(5s));
  EXPECT_EQ(done.load(), 1);
}

TEST(TaskGroupTest, FinishedTasksAreReapedWhileNewOnesStart) {
  TaskGroup tasks;
  std::atomic<int> done{0};
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tasks.Start("short", [&](std::stop_token) { ++done; }));
  EXPECT_TRUE(tasks.Shutdown(10s));
  EXPECT_EQ(done.load(), 300);
}

TEST(TaskGroupTest, LatestTaskRunsTheNewestOnBoundedThreads) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    std::atomic<int> started{0};
    std::atomic<bool> newest_ran{false};
    std::atomic<bool> release{false};
    LatestTask latest("latest", threads);
    // Declared last so that it is destroyed first: its tasks are joined while the atomics and
    // latest, which they use, still exist.
    TaskGroup tasks;
    int most = 0;
    for (int i = 0; i < 500; ++i) {
      // i is captured by value because each request must remember its own number after the loop
      // has moved on.
      ASSERT_TRUE(latest.Run(tasks, [&, i](std::stop_token) {
        ++started;
        while (!release) std::this_thread::sleep_for(1ms);
        if (i == 499) newest_ran = true;
      }));
      most = std::max(most, tasks.Threads());
    }
    // The workers wait for the next request instead of ending: never more threads than the bound.
    EXPECT_LE(most, threads);
    release = true;
    // The newest request may still be waiting when release is set. Letting Running() fall to 0
    // first gives it time to run before Shutdown asks for a stop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tasks.Running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tasks.Shutdown(5s));
    // At most the requests each thread found when it began, and then the newest one.
    EXPECT_LE(started.load(), threads + 1);
    EXPECT_TRUE(newest_ran.load());
    // Once the group is shut down nothing more runs.
    EXPECT_FALSE(latest.Run(tasks, [&](std::stop_token) { ++started; }));
  }
}

TEST(TaskGroupTest, TaskQueueRunsEveryTaskOnBoundedThreads) {
  std::atomic<int> done{0};
  std::atomic<int> at_once{0};
  std::atomic<int> most_at_once{0};
  TaskQueue queue("queue", 3);
  TaskGroup tasks;
  int most = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(queue.Run(tasks, [&](std::stop_token) {
      const int now = ++at_once;
      int seen = most_at_once.load();
      // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop ends once
      // another thread has stored a value at least as high.
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100us);
      --at_once;
      ++done;
    }));
    most = std::max(most, tasks.Threads());
  }
  // Follows the last Run directly, so the count of 300 also requires that queued tasks are run and
  // not dropped at the stop.
  ASSERT_TRUE(tasks.Shutdown(10s));
  EXPECT_EQ(done.load(), 300);
  EXPECT_LE(most, 3);
  EXPECT_LE(most_at_once.load(), 3);
}

// Pool workers wait for work without counting as running, stay within their bound across bursts
// separated by idle spells, and end when the group stops.
TEST(TaskGroupTest, PoolWorkersWaitBetweenBurstsAndEndWithTheGroup) {
  TaskQueue queue("queue", 2);
  TaskGroup tasks;
  std::atomic<int> done{0};
  // Later bursts find workers left waiting by the one before. done is never reset, so the totals
  // expected are 50, 100 and 150.
  for (int burst = 1; burst <= 3; ++burst) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.Run(tasks, [&](std::stop_token) { ++done; }));
    EXPECT_LE(tasks.Threads(), 2);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tasks.Running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(tasks.Running(), 0);
    EXPECT_EQ(done.load(), 50 * burst) << "Running() reads 0 only once the handed work is done";
    EXPECT_LE(tasks.Threads(), 2);
  }
  ASSERT_TRUE(tasks.Shutdown(5s));
  EXPECT_EQ(tasks.Threads(), 0);
}

}  // namespace
}  // namespace client
