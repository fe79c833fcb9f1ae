// The busy indicator through the fake engine, also with shows and hides from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/app/app.h"
#include "client/app/bridge.h"
#include "client_fixture.h"
#include "fake_engine.h"

namespace client {
namespace {

using testing::ClientFixture;
using testing::FakeEngine;

// Drives the busy box both through the page's "loading" host function, which takes 1 to show and 0
// to hide, and by direct calls on app_.busy. defFunc must run first, as it gives the engine its
// host functions.
class BusyIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override { defFunc(app_); }
  // Reading through styles[] creates an empty entry when there is none, so a test for an untouched
  // style has to use count() instead.
  std::string Display() { return engine_->ElementWithId("loading")->styles["display"]; }

  // engine_ and app_ refer into client_, so it must stay declared before them.
  ClientFixture client_{ClientFixture::WithIds({"loading", "loading-img"})};
  std::shared_ptr<FakeEngine>& engine_ = client_.engine;
  App& app_ = *client_.app;
};

TEST_F(BusyIndicatorTest, HideWithoutShowChangesNothing) {
  engine_->CallHost("loading", {Value::Integer(0)});
  EXPECT_EQ(engine_->ElementWithId("loading")->styles.count("display"), 0u);
  EXPECT_FALSE(app_.busy.Showing());
}

TEST_F(BusyIndicatorTest, ShowThenHide) {
  engine_->CallHost("loading", {Value::Integer(1)});
  EXPECT_EQ(Display(), "block");
  EXPECT_TRUE(app_.busy.Showing());
  ASSERT_EQ(engine_->ImageLoads().size(), 1u);
  // The picture is loaded separately from showing the box; its source is checked only once the
  // load has arrived.
  engine_->ArriveImages();
  EXPECT_EQ(engine_->ElementWithId("loading-img")->attributes["src"], "file://source/img/loading-1.gif");
  engine_->CallHost("loading", {Value::Integer(0)});
  EXPECT_EQ(Display(), "none");
  EXPECT_FALSE(app_.busy.Showing());
}

// The count and the box are two things: after two shows and one hide the box is gone, yet
// Showing() stays true until the second hide.
TEST_F(BusyIndicatorTest, EveryHideThatMatchesAShowHidesTheBox) {
  app_.busy.Show(*engine_);
  app_.busy.Show(*engine_);
  app_.busy.Hide(*engine_);
  EXPECT_EQ(Display(), "none");
  EXPECT_TRUE(app_.busy.Showing());  // one show is still outstanding
  app_.busy.Show(*engine_);
  EXPECT_EQ(Display(), "block");
  app_.busy.Hide(*engine_);
  app_.busy.Hide(*engine_);
  EXPECT_FALSE(app_.busy.Showing());
  EXPECT_EQ(Display(), "none");
  // A further hide finds nothing to hide and does not spoil the next show.
  app_.busy.Hide(*engine_);
  app_.busy.Show(*engine_);
  EXPECT_EQ(Display(), "block");
}

TEST_F(BusyIndicatorTest, HideRacingAShowFromAnotherThreadStillHides) {
  for (int round = 0; round < 200; ++round) {
    // Set only after Show has returned, so the hide always comes second, though from another
    // thread.
    std::atomic<bool> shown{false};
    std::thread shower([&] {
      app_.busy.Show(*engine_);
      shown = true;
    });
    std::thread hider([&] {
      while (!shown) std::this_thread::yield();
      app_.busy.Hide(*engine_);
    });
    shower.join();
    hider.join();
    ASSERT_EQ(Display(), "none") << "round " << round;
    ASSERT_FALSE(app_.busy.Showing());
  }
}

// Each thread hides only after its own show, 800 pairs in all. Whatever the interleaving, the
// count must return to zero and the last change to the style must be "none".
TEST_F(BusyIndicatorTest, PairsFromManyThreadsEndHidden) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      for (int k = 0; k < 100; ++k) {
        app_.busy.Show(*engine_);
        app_.busy.Hide(*engine_);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Display(), "none");
  EXPECT_FALSE(app_.busy.Showing());
}

}  // namespace
}  // namespace client
