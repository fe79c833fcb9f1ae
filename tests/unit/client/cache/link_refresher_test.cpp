// Fresh links for expired originals: refreshes shared, spaced by the least interval, by record.
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "client/cache/link_refresher.h"

namespace client {
namespace {



// A record of the file list with id `id` and nothing else set.
FileData Record(std::int64_t id) {
  FileData file;
  file.FileId = id;
  return file;
}

// Fresh links: waiting fetches share one refresh, refreshes keep the least interval between them, a
// fetch never refreshes twice for one refresh, and a record gone from the new list fails.
TEST(LinkRefresherTest, OneSharedRefreshAtATimeAndAtMostOnePerInterval) {
  LinkRefresher links;
  links.min_interval = std::chrono::milliseconds(300);
  std::atomic<int> calls{0};
  std::atomic<int> round{0};
  auto fetch = [&] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the others arrive meanwhile
    FileData file;
    file.FileId = 5;
    file.SetOriUrl("https://cdn.example/5?round=" + std::to_string(++round));
    return std::vector<FileData>{file};
  };
  // Four fetches find their link expired at once: one refresh serves them all.
  std::vector<LinkRefresher::Fresh> got(4);
  {
    std::vector<std::jthread> waiting;
    for (auto& fresh : got) {
      waiting.emplace_back([&] { fresh = links.FreshUrl(Record(5), 0, fetch, {}); });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  for (const auto& fresh : got) {
    EXPECT_TRUE(fresh.status.ok());
    EXPECT_EQ(fresh.url, "https://cdn.example/5?round=1");
    EXPECT_EQ(fresh.generation, 1);
  }
  // A fetch that starts with an old link takes the newest one without a refresh.
  EXPECT_EQ(links.FreshUrl(Record(5), 0, fetch, {}).url, "https://cdn.example/5?round=1");
  ASSERT_TRUE(links.Known(Record(5)).has_value());
  EXPECT_FALSE(links.Known(Record(6)).has_value());
  EXPECT_EQ(calls.load(), 1);
  // The fresh link expired too: the next refresh waits for the interval.
  const auto asked = std::chrono::steady_clock::now();
  LinkRefresher::Fresh second = links.FreshUrl(Record(5), 1, fetch, {});
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));
  EXPECT_EQ(second.url, "https://cdn.example/5?round=2");
  EXPECT_EQ(calls.load(), 2);
  // A file the new list no longer holds fails, and so does every file when the list cannot be had.
  LinkRefresher::Fresh gone = links.FreshUrl(Record(9), 0, fetch, {});
  EXPECT_FALSE(gone.status.ok());
  EXPECT_NE(gone.status.text().find("no longer in the file list"), std::string::npos);
  EXPECT_EQ(calls.load(), 2);
  LinkRefresher::Fresh failed = links.FreshUrl(Record(5), 2,
                                               [&] {
                                                 ++calls;
                                                 return std::vector<FileData>{};
                                               },
                                               {});
  EXPECT_FALSE(failed.status.ok());
  EXPECT_EQ(calls.load(), 3);
  // A stop ends a wait for the interval at once.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  links.min_interval = std::chrono::seconds(30);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(links.FreshUrl(Record(5), 3, fetch, stop.get_token()).status.text(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace client
