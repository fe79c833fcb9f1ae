// Times the batch download of cached files against `cp -r` of the same files, the prefetch walk against
// one curl process fetching the same URLs one after the other over one connection, and, with a round
// trip of latency on every answer, the prefetch and a batch at 1, 2, 4 and 8 transfers against
// `curl --parallel --parallel-max N`. Each pair runs side by side in the same run, and the ratio is
// printed. Then a batch downloaded again into the folder it saved into (every file current), against
// its first run, for a folder of files and for a folder of many small files. Not a test: nothing fails
// on speed.
//
//   cache_download_bench [files-to-copy size-KiB] [files-to-fetch] [files-with-latency latency-ms]
//                        [files-again size-KiB] [small-files-again]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/app/app.h"
#include "client/batch/batch_download.h"
#include "client/batch/batch_fetches.h"
#include "client/batch/save_rules.h"
#include "client/batch/save_target.h"
#include "client/cache/cache_download.h"
#include "client/cache/cache_folder.h"
#include "client/cache/disk_room.h"
#include "client/cache/file_cache.h"
#include "client/cache/link_refresher.h"
#include "client/cache/prefetch.h"
#include "client/preview/preview.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "tool/download.h"
#include "tool/files.h"
#include "tool/log.h"

namespace {

using bench::Median;
using bench::Run;
using bench::Seconds;

using Clock = std::chrono::steady_clock;

// An engine that shows nothing: the batch writes its progress into the void.
class NullEngine final : public client::Engine {
 public:
  void SetTitle(const std::string&) override {}
  void Show() override {}
  void SetLoadDataHandler(client::LoadDataHandler) override {}
  void LoadPage(const std::string&) override {}
  void RegisterFunction(const std::string&, client::HostFunction) override {}
  void SetContent(const client::ElementRef&, const std::string&) override {}
  void AppendContent(const client::ElementRef&, const std::string&) override {}
  void SetStyle(const client::ElementRef&, const std::string&, const std::string&) override {}
  void SetAttribute(const client::ElementRef&, const std::string&, const std::string&) override {}
  void LoadImage(const client::ElementRef&, const std::string&, client::DataArrivedHandler) override {}
  tool::Result<client::Value> CallPageFunction(const std::string&,
                                               const std::vector<client::Value>&) override {
    return {client::Value(), {}};
  }
  tool::Status Flush() override { return {}; }
  void PostPageCall(const std::string&, const std::vector<client::Value>&, PageCallDone) override {}
};

void SetList(client::App& app, std::vector<client::FileData> files) {
  tool::MutexLock lock(&app.browse.mu);
  app.browse.allFileList = std::make_shared<const std::vector<client::FileData>>(std::move(files));
}

// Waits until every queued batch has ended.
void WaitBatches(client::App& app) {
  while (app.download_flags.downloading.load() != 0 || app.tasks.Running() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An App whose full list holds `files` files of `kib` KiB, half of them in a sub-folder, each cached
// (known to the walk) below `source`.
std::unique_ptr<client::App> CachedApp(const std::string& source, int files, int kib) {
  std::filesystem::create_directories(source + "/sub");
  std::string bytes(size_t(kib) * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
  auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
  std::vector<client::FileData> list;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string folder = i % 2 ? "sub/" : "";
    std::ofstream(source + "/" + folder + name, std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
    client::FileData file;
    file.FileName = name;
    file.Path = folder;
    file.FileId = i + 1;
    file.Size = std::int64_t(bytes.size());
    list.push_back(file);
    app->cache.SetCachedCopy(i, source + "/" + folder + name);
  }
  SetList(*app, std::move(list));
  return app;
}

void CopyBench(const testkit::TempDir& dir, int files, int kib) {
  const std::string source = dir.Sub("source");
  auto app = CachedApp(source, files, kib);
  std::vector<double> ours, cp;
  // Each run starts with nothing left to write back (one run's writeback would slow the next), and
  // the two take turns going first.
  auto time_batch = [&](const std::string& target) {
    ::sync();
    const auto start = Clock::now();
    client::fileDownload(app->ForBatch(), target, "{}");
    WaitBatches(*app);
    ours.push_back(Seconds(Clock::now() - start));
  };
  auto time_cp = [&](const std::string& target) {
    ::sync();
    const auto start = Clock::now();
    if (Run({"cp", "-r", source, target}) != 0) std::fprintf(stderr, "cp failed\n");
    cp.push_back(Seconds(Clock::now() - start));
  };
  for (int round = 0; round < 6; ++round) {
    const std::string a = dir.Sub("batch" + std::to_string(round));
    const std::string b = dir.Sub("cp" + std::to_string(round));
    if (round % 2 == 0) {
      time_batch(a);
      time_cp(b);
    } else {
      time_cp(b);
      time_batch(a);
    }
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }
  const double mib = double(files) * kib / 1024.0;
  const double ours_s = Median(ours), cp_s = Median(cp);
  std::printf(
      "cached copy: %d files, %.0f MiB: batch %.3f s (%.0f MiB/s), cp -r %.3f s (%.0f MiB/s), "
      "throughput ratio batch/cp = %.2f\n",
      files, mib, ours_s, mib / ours_s, cp_s, mib / cp_s, cp_s / ours_s);
}

void FetchBench(const testkit::TempDir& dir, int files) {
  const std::string body(64 * 1024, 'p');
  testkit::LoopbackServer server;
  server.http().Get(R"(/o/(\d+))", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  if (!server.Start().ok()) {
    std::fprintf(stderr, "server did not start\n");
    return;
  }
  std::vector<client::FileData> list;
  std::ofstream config(dir.Sub("curl.cfg"));
  std::filesystem::create_directories(dir.Sub("curl"));
  for (int i = 0; i < files; ++i) {
    client::FileData file;
    file.FileId = i + 1;
    file.OriUrl = server.Url("/o/" + std::to_string(i + 1));
    list.push_back(file);
    config << "url = \"" << file.OriUrl << "\"\noutput = \"" << dir.Sub("curl/" + std::to_string(i + 1))
           << "\"\n";
  }
  config.close();
  std::vector<double> ours, curl, bare;
  for (int round = 0; round < 5; ++round) {
    // The same fetches through the transfer layer alone (one after the other, each into a new file),
    // without the cache's folders, partial files, promises and records: what the walk adds on top.
    const std::string bare_dir = dir.Sub("bare" + std::to_string(round));
    std::filesystem::create_directories(bare_dir);
    auto bare_start = Clock::now();
    for (const client::FileData& file : list) {
      const std::string path = bare_dir + "/" + std::to_string(file.FileId);
      tool::PartialFile partial;
      partial.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (!tool::FetchInto(file.OriUrl, partial).status.ok()) std::fprintf(stderr, "fetch failed\n");
      ::close(partial.fd);
    }
    bare.push_back(Seconds(Clock::now() - bare_start));
    std::filesystem::remove_all(bare_dir);
    auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
    {
      tool::MutexLock lock(&app->session.mu);
      app->session.customerId = 1000 + round;  // a fresh cache folder each round
    }
    SetList(*app, list);
    app->browse.readyToDown = 1;
    auto start = Clock::now();
    client::downloadToTemp(app->ForPrefetch(), std::stop_token());
    ours.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    if (Run({"curl", "-s", "-f", "-K", dir.Sub("curl.cfg")}) != 0) std::fprintf(stderr, "curl failed\n");
    curl.push_back(Seconds(Clock::now() - start));
    std::filesystem::remove_all(dir.Sub("curl"));
    std::filesystem::create_directories(dir.Sub("curl"));
  }
  const double ours_s = Median(ours), curl_s = Median(curl), bare_s = Median(bare);
  std::printf(
      "prefetch: %d files of 64 KiB on loopback: walk %.3f s (%.0f files/s), one curl %.3f s "
      "(%.0f files/s), files-per-second ratio walk/curl = %.2f; the transfers alone, one at a time, "
      "%.0f files/s (%.2f of curl)\n",
      files, ours_s, files / ours_s, curl_s, files / curl_s, curl_s / ours_s, files / bare_s,
      curl_s / bare_s);
}

// The prefetch and a batch of uncached files at 1, 2, 4 and 8 transfers against curl --parallel, every
// answer held back `latency_ms` before its headers as a round trip would.
void ParallelBench(const testkit::TempDir& dir, int files, int latency_ms) {
  const std::string body(64 * 1024, 'q');
  testkit::LoopbackServer server;
  server.http().new_task_queue = [] { return new httplib::ThreadPool(24); };
  server.http().Get(R"(/o/(\d+))", [&body, latency_ms](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
    res.set_content(body, "application/octet-stream");
  });
  if (!server.Start().ok()) {
    std::fprintf(stderr, "server did not start\n");
    return;
  }
  std::vector<client::FileData> list;
  std::ofstream config(dir.Sub("pcurl.cfg"));
  for (int i = 0; i < files; ++i) {
    client::FileData file;
    file.FileId = i + 1;
    file.FileName = "f" + std::to_string(i + 1);
    file.OriUrl = server.Url("/o/" + std::to_string(i + 1));
    list.push_back(file);
    config << "url = \"" << file.OriUrl << "\"\noutput = \"" << dir.Sub("pcurl/" + std::to_string(i + 1))
           << "\"\n";
  }
  config.close();
  int customer = 5000;
  for (int n : {1, 2, 4, 8}) {
    const std::string count = std::to_string(n);
    setenv("VOSTREL_PREFETCH_TRANSFERS", count.c_str(), 1);
    setenv("VOSTREL_BATCH_TRANSFERS", count.c_str(), 1);
    auto fresh_app = [&] {
      auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
      {
        tool::MutexLock lock(&app->session.mu);
        app->session.customerId = ++customer;  // a fresh cache folder each time
      }
      SetList(*app, list);
      return app;
    };
    auto app = fresh_app();
    app->browse.readyToDown = 1;
    auto start = Clock::now();
    client::downloadToTemp(app->ForPrefetch(), std::stop_token());
    const double prefetch = Seconds(Clock::now() - start);
    app = fresh_app();
    start = Clock::now();
    client::fileDownload(app->ForBatch(), dir.Sub("pbatch" + count), "{}");
    WaitBatches(*app);
    const double batch = Seconds(Clock::now() - start);
    std::filesystem::create_directories(dir.Sub("pcurl"));
    start = Clock::now();
    if (Run({"curl", "-s", "--no-progress-meter", "-f", "--parallel", "--parallel-max", count, "-K",
             dir.Sub("pcurl.cfg")}) != 0) {
      std::fprintf(stderr, "curl failed\n");
    }
    const double curl = Seconds(Clock::now() - start);
    std::filesystem::remove_all(dir.Sub("pcurl"));
    std::filesystem::remove_all(dir.Sub("pbatch" + count));
    std::printf(
        "%d files of 64 KiB, %d ms latency, %d at once: prefetch %.0f files/s (%.2f of curl), batch %.0f "
        "files/s (%.2f of curl), curl --parallel %.0f files/s\n",
        files, latency_ms, n, files / prefetch, curl / prefetch, files / batch, curl / batch, files / curl);
    std::fflush(stdout);
  }
}

// A batch of cached files into an empty folder, then the same batch into that folder again (every
// file current, nothing to write), each timed from the request to the end of the batch.
void IncrementalBench(const testkit::TempDir& dir, const std::string& name, int files, int kib) {
  auto app = CachedApp(dir.Sub(name + "-source"), files, kib);
  const std::string target = dir.Sub(name + "-target");
  auto time_batch = [&] {
    ::sync();
    const auto start = Clock::now();
    client::fileDownload(app->ForBatch(), target, "{}");
    WaitBatches(*app);
    return Seconds(Clock::now() - start);
  };
  const double first = time_batch();
  std::vector<double> again;
  for (int round = 0; round < 3; ++round) again.push_back(time_batch());
  const double second = Median(again);
  std::printf(
      "download again: %d files of %d KiB: first batch %.3f s, the same batch again (all current) %.3f s "
      "(%.0f files/s), second/first = %.3f\n",
      files, kib, first, second, files / second, second / first);
  std::fflush(stdout);
  std::filesystem::remove_all(target);
  std::filesystem::remove_all(dir.Sub(name + "-source"));
}

}  // namespace

int main(int argc, char** argv) {
  const int copy_files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 1024;
  const int fetch_files = argc > 3 ? std::atoi(argv[3]) : 500;
  const int latency_files = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int latency_ms = argc > 5 ? std::atoi(argv[5]) : 50;
  const int again_files = argc > 6 ? std::atoi(argv[6]) : 2000;
  const int again_kib = argc > 7 ? std::atoi(argv[7]) : 256;
  const int current_files = argc > 8 ? std::atoi(argv[8]) : 20000;
  testkit::TempDir dir;
  setenv("XDG_CACHE_HOME", dir.Sub("cache").c_str(), 1);
  tool::InitLog(dir.Sub("bench.log"));  // the batch logs a line per file
  // A count of 0 leaves its part out.
  if (copy_files > 0) CopyBench(dir, copy_files, kib);
  if (fetch_files > 0) FetchBench(dir, fetch_files);
  if (latency_files > 0) ParallelBench(dir, latency_files, latency_ms);
  if (again_files > 0) IncrementalBench(dir, "again", again_files, again_kib);
  if (current_files > 0) IncrementalBench(dir, "current", current_files, 4);
  return 0;
}
