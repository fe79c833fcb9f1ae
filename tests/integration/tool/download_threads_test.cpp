// DownFile from several threads at once: the shared connection cache must keep every transfer whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "tool/download.h"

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

}  // namespace
