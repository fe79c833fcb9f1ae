// DownFile and FetchInto from several threads at once: the shared connection cache must keep every
// transfer whole, and hand the connections of ended transfers on to the next ones.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "tool/download.h"
#include "tool/files.h"

namespace {

TEST(DownFileThreads, ConcurrentDownloadsShareConnectionsSafely) {
  testkit::LoopbackServer server;
  server.http().Get(R"(/file/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(50000, 'a') + req.matches[1].str(), "application/octet-stream");
  });
  ASSERT_TRUE(server.Start().ok());
  testkit::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesPerThread; ++i) {
        const std::string id = std::to_string(t * 100 + i);
        const tool::Status status = tool::DownFile(server.Url("/file/" + id), dir.path(), id);
        if (!status.ok()) failures[t] += status.text() + "; ";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "");
    for (int i = 0; i < kFilesPerThread; ++i) {
      const std::string id = std::to_string(t * 100 + i);
      EXPECT_EQ(testkit::ReadFileText(dir.Sub(id)), std::string(50000, 'a') + id);
    }
  }
}

// Eight transfers at a time, four rounds each: a transfer that ends leaves its connection to the next
// one, so no more connections are ever opened than run at once, as a browser keeps its few per host.
TEST(DownFileThreads, TransfersAtOnceReuseTheirConnections) {
  testkit::LoopbackServer server;
  server.http().set_keep_alive_max_count(1000);
  std::mutex mu;
  std::set<int> connections;  // the client's ports seen; guarded by mu
  server.http().Get(R"(/file/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      connections.insert(req.remote_port);
    }
    res.set_content("picture " + req.matches[1].str(), "image/png");
  });
  ASSERT_TRUE(server.Start().ok());
  testkit::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(t * 100 + i);
        tool::Status status;
        if (t % 2 == 0) {
          status = tool::DownFile(server.Url("/file/" + id), dir.path(), id);
        } else {
          tool::Fd file(::open(dir.Sub(id).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
          tool::PartialFile partial;
          partial.fd = file.get();
          status = tool::FetchInto(server.Url("/file/" + id), partial).status;
        }
        if (!status.ok()) failures[t] += status.text() + "; ";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "");
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = std::to_string(t * 100 + i);
      EXPECT_EQ(testkit::ReadFileText(dir.Sub(id)), "picture " + id);
    }
  }
  std::lock_guard lock(mu);
  EXPECT_LE(connections.size(), size_t(kThreads)) << "of " << kThreads * kRounds << " transfers";
}

}  // namespace
