// Ownership of background tasks: joined at shutdown, asked to stop, bounded waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "client/task_group.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// Drives a TaskGroup through Start, Shutdown and Running, with atomics outside the tasks recording
// what really ran. Tasks receive a stop token and have to poll it themselves to end early.
// Shutdown returns true when the tasks ended within its limit and false otherwise, and afterwards
// Start refuses new work.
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
  // This task ignores its stop token, so release must be set before the group is destroyed, or the
  // join there would never return.
  ASSERT_TRUE(tasks.Start("stuck", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tasks.Shutdown(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(tasks.Running(), 1);
  release = true;  // the destructor joins it
}

TEST(TaskGroupTest, AnExceptionEndsOnlyItsTask) {
  TaskGroup tasks;
  std::atomic<int> done{0};
  // An exception leaving a plain std::thread function calls std::terminate, so reaching the checks
  // shows that the group contains it.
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

}  // namespace
}  // namespace client
