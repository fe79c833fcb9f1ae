// Times the batch download of cached files against `cp -r` of the same files, the prefetch walk at one
// transfer against one curl process fetching the same URLs one after the other over one connection, and,
// with a round trip of latency on every answer (0 for none), the prefetch and a batch of uncached files
// at 1, 2, 4 and 8 transfers against `curl --parallel --parallel-max N`. The sides of each comparison
// take turns going first, each run starts after a `sync` and its copy is removed after it, and the time
// ratio (ours over the reference, medians) is printed. Not a test: nothing fails on speed. The folder
// it works in is made below $TMPDIR (else /tmp), so TMPDIR=/dev/shm measures on memory.
//
// Then a batch downloaded again into the folder it saved into (every file current), against its first
// run, for a folder of files and for a folder of many small files.
//
//   cache_download_bench [files-to-copy size-KiB] [files-to-fetch] [files-with-latency latency-ms]
//                        [files-again size-KiB] [small-files-again]
//   cache_download_bench --make-source|--batch-only FOLDER FILES KiB   (see CountingRun)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The cache folder of customer `customer`, where a prefetch or batch of that login writes.
std::string CustomerCache(const testkit::TempDir& dir, int customer) {
  return dir.Sub("cache/pelicora/files/" + std::to_string(customer));
}

// Runs each of `sides` once per round, the order turning round by round so that no side always runs
// first (or always just after another's writes); `sync` before each, so that no run pays another's
// writeback, and the side's own `clean` after it, so that every run starts from the same folders.
struct Side {
  std::function<void(int round)> run;
  std::function<void(int round)> clean;
  std::vector<double> seconds{};
};

void TakeTurns(std::vector<Side>& sides, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[(i + size_t(round)) % sides.size()];
      ::sync();
      const auto start = Clock::now();
      side.run(round);
      side.seconds.push_back(Seconds(Clock::now() - start));
      side.clean(round);
    }
  }
}

// The cached files of the copy benchmark: `files` of `kib` KiB below `source`, every second one in
// "sub"; with `write` false only their records (the files are there already).
std::vector<client::FileData> CachedFiles(client::App& app, const std::string& source, int files, int kib,
                                          bool write) {
  std::filesystem::create_directories(source + "/sub");
  std::string bytes(size_t(kib) * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
  std::vector<client::FileData> list;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string folder = i % 2 ? "sub/" : "";
    if (write) {
      std::ofstream(source + "/" + folder + name, std::ios::binary)
          .write(bytes.data(), std::streamsize(bytes.size()));
    }
    client::FileData file;
    file.SetFileName(name);
    file.SetPath(folder);
    file.FileId = i + 1;
    file.Size = std::int64_t(bytes.size());
    list.push_back(file);
    app.cache.SetCachedCopy(i, source + "/" + folder + name);
  }
  return list;
}

void CopyBench(const testkit::TempDir& dir, int files, int kib) {
  const std::string source = dir.Sub("source");
  auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
  SetList(*app, CachedFiles(*app, source, files, kib, true));
  std::vector<Side> sides(2);
  sides[0].run = [&](int) {
    client::fileDownload(app->ForBatch(), dir.Sub("batch"), "{}");
    WaitBatches(*app);
  };
  sides[0].clean = [&](int) { std::filesystem::remove_all(dir.Sub("batch")); };
  sides[1].run = [&](int) {
    if (Run({"cp", "-r", source, dir.Sub("cp")}) != 0) std::fprintf(stderr, "cp failed\n");
  };
  sides[1].clean = [&](int) { std::filesystem::remove_all(dir.Sub("cp")); };
  TakeTurns(sides, 6);
  const double mib = double(files) * kib / 1024.0;
  const double ours_s = Median(sides[0].seconds), cp_s = Median(sides[1].seconds);
  std::printf(
      "cached copy: %d files, %.0f MiB: batch %.3f s (%.0f MiB/s), cp -r %.3f s (%.0f MiB/s), "
      "time ratio batch/cp = %.2f\n",
      files, mib, ours_s, mib / ours_s, cp_s, mib / cp_s, ours_s / cp_s);
  std::fflush(stdout);
}

// The prefetch at one transfer against one curl fetching the same URLs one after the other.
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
  for (int i = 0; i < files; ++i) {
    client::FileData file;
    file.FileId = i + 1;
    file.SetOriUrl(server.Url("/o/" + std::to_string(i + 1)));
    list.push_back(file);
    config << "url = \"" << file.OriUrl() << "\"\noutput = \"" << dir.Sub("curl/" + std::to_string(i + 1))
           << "\"\n";
  }
  config.close();
  setenv("VOSTREL_PREFETCH_TRANSFERS", "1", 1);  // curl -K fetches one after the other too
  std::vector<Side> sides(3);
  // The prefetch walk.
  sides[0].run = [&](int round) {
    auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
    {
      tool::MutexLock lock(&app->session.mu);
      app->session.customerId = 1000 + round;  // a fresh cache folder each round
    }
    SetList(*app, list);
    app->browse.readyToDown = 1;
    client::downloadToTemp(app->ForPrefetch(), std::stop_token());
  };
  sides[0].clean = [&](int round) { std::filesystem::remove_all(CustomerCache(dir, 1000 + round)); };
  // One curl process, one connection.
  sides[1].run = [&](int) {
    std::filesystem::create_directories(dir.Sub("curl"));
    if (Run({"curl", "-s", "-f", "-K", dir.Sub("curl.cfg")}) != 0) std::fprintf(stderr, "curl failed\n");
  };
  sides[1].clean = [&](int) { std::filesystem::remove_all(dir.Sub("curl")); };
  // The same fetches through the transfer layer alone (one after the other, each into a new file),
  // without the cache's folders, partial files, promises and records: what the walk adds on top.
  sides[2].run = [&](int) {
    const std::string bare_dir = dir.Sub("bare");
    std::filesystem::create_directories(bare_dir);
    for (const client::FileData& file : list) {
      const std::string path = bare_dir + "/" + std::to_string(file.FileId);
      tool::PartialFile partial;
      partial.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (!tool::FetchInto(std::string(file.OriUrl()), partial).status.ok()) std::fprintf(stderr, "fetch failed\n");
      ::close(partial.fd);
    }
  };
  sides[2].clean = [&](int) { std::filesystem::remove_all(dir.Sub("bare")); };
  TakeTurns(sides, 5);
  unsetenv("VOSTREL_PREFETCH_TRANSFERS");
  const double ours_s = Median(sides[0].seconds), curl_s = Median(sides[1].seconds),
               bare_s = Median(sides[2].seconds);
  std::printf(
      "prefetch: %d files of 64 KiB on loopback, 1 transfer: walk %.3f s (%.0f files/s), one curl %.3f s "
      "(%.0f files/s), time ratio walk/curl = %.2f; the transfers alone, one at a time, "
      "%.0f files/s (time ratio %.2f of curl)\n",
      files, ours_s, files / ours_s, curl_s, files / curl_s, ours_s / curl_s, files / bare_s,
      bare_s / curl_s);
  std::fflush(stdout);
}

// The prefetch and a batch of uncached files at 1, 2, 4 and 8 transfers against curl --parallel, every
// answer held back `latency_ms` before its headers as a round trip would.
void ParallelBench(const testkit::TempDir& dir, int files, int latency_ms) {
  const std::string body(64 * 1024, 'q');
  testkit::LoopbackServer server;
  server.http().new_task_queue = [] { return new httplib::ThreadPool(24); };
  server.http().Get(R"(/o/(\d+))", [&body, latency_ms](const httplib::Request&, httplib::Response& res) {
    if (latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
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
    file.SetFileName("f" + std::to_string(i + 1));
    file.SetOriUrl(server.Url("/o/" + std::to_string(i + 1)));
    list.push_back(file);
    config << "url = \"" << file.OriUrl() << "\"\noutput = \"" << dir.Sub("pcurl/" + std::to_string(i + 1))
           << "\"\n";
  }
  config.close();
  int customer = 5000;
  for (int n : {1, 2, 4, 8}) {
    const std::string count = std::to_string(n);
    setenv("VOSTREL_PREFETCH_TRANSFERS", count.c_str(), 1);
    setenv("VOSTREL_BATCH_TRANSFERS", count.c_str(), 1);
    auto fresh_app = [&](int id) {
      auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
      {
        tool::MutexLock lock(&app->session.mu);
        app->session.customerId = id;  // a fresh cache folder each time
      }
      SetList(*app, list);
      return app;
    };
    std::vector<Side> sides(3);
    int prefetch_id = 0, batch_id = 0;
    sides[0].run = [&](int) {
      auto app = fresh_app(prefetch_id = ++customer);
      app->browse.readyToDown = 1;
      client::downloadToTemp(app->ForPrefetch(), std::stop_token());
    };
    sides[0].clean = [&](int) { std::filesystem::remove_all(CustomerCache(dir, prefetch_id)); };
    sides[1].run = [&](int) {
      auto app = fresh_app(batch_id = ++customer);
      client::fileDownload(app->ForBatch(), dir.Sub("pbatch"), "{}");
      WaitBatches(*app);
    };
    sides[1].clean = [&](int) {
      std::filesystem::remove_all(dir.Sub("pbatch"));
      std::filesystem::remove_all(CustomerCache(dir, batch_id));
    };
    sides[2].run = [&](int) {
      std::filesystem::create_directories(dir.Sub("pcurl"));
      if (Run({"curl", "-s", "--no-progress-meter", "-f", "--parallel", "--parallel-max", count, "-K",
               dir.Sub("pcurl.cfg")}) != 0) {
        std::fprintf(stderr, "curl failed\n");
      }
    };
    sides[2].clean = [&](int) { std::filesystem::remove_all(dir.Sub("pcurl")); };
    TakeTurns(sides, 3);
    const double prefetch = Median(sides[0].seconds), batch = Median(sides[1].seconds),
                 curl = Median(sides[2].seconds);
    std::printf(
        "%d files of 64 KiB, %d ms latency, %d at once: prefetch %.0f files/s (time ratio %.2f of curl), "
        "batch %.0f files/s (time ratio %.2f of curl), curl --parallel %.0f files/s\n",
        files, latency_ms, n, files / prefetch, prefetch / curl, files / batch, batch / curl, files / curl);
    std::fflush(stdout);
  }
  unsetenv("VOSTREL_PREFETCH_TRANSFERS");
  unsetenv("VOSTREL_BATCH_TRANSFERS");
}

}  // namespace

// Waits as WaitBatches does, looking seldom: a counting run counts the batch's calls, not the wait's.
void WaitBatchesSeldom(client::App& app) {
  while (app.download_flags.downloading.load() != 0 || app.tasks.Running() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// For counting the system calls of a batch or a prefetch (strace -c -f), apart from making its files
// and serving them:
//   cache_download_bench --make-source FOLDER FILES KiB    writes the cached files
//   cache_download_bench --batch-only FOLDER FILES KiB     runs one batch of them into FOLDER/out
//   cache_download_bench --serve FOLDER FILES KiB          serves FILES bodies of KiB on loopback, writes
//                                                          its port to FOLDER/port, until FOLDER/stop shows
//   cache_download_bench --prefetch-only FOLDER FILES PORT the prefetch walk at one transfer over them
int CountingRun(const std::string& mode, const std::string& folder, int files, int kib) {
  setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
  tool::InitLog(folder + "/bench.log");
  if (mode == "--serve") {
    const std::string body(size_t(kib) * 1024, 'p');
    testkit::LoopbackServer server;
    server.http().Get(R"(/o/(\d+))", [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    if (!server.Start().ok()) return 1;
    std::ofstream(folder + "/port") << server.port();
    while (!std::filesystem::exists(folder + "/stop")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
  if (mode == "--prefetch-only") {
    std::vector<client::FileData> list;
    for (int i = 0; i < files; ++i) {
      client::FileData file;
      file.FileId = i + 1;
      file.SetOriUrl("http://127.0.0.1:" + std::to_string(kib) + "/o/" + std::to_string(i + 1));
      list.push_back(file);
    }
    setenv("VOSTREL_PREFETCH_TRANSFERS", "1", 1);
    SetList(*app, std::move(list));
    app->browse.readyToDown = 1;
    client::downloadToTemp(app->ForPrefetch(), std::stop_token());
    return 0;
  }
  std::vector<client::FileData> list = CachedFiles(*app, folder + "/source", files, kib, mode == "--make-source");
  if (mode != "--batch-only") return 0;
  SetList(*app, std::move(list));
  client::fileDownload(app->ForBatch(), folder + "/out", "{}");
  WaitBatchesSeldom(*app);
  return 0;
}

// A batch of cached files into an empty folder, then the same batch into that folder again (every
// file current, nothing to write), each timed from the request to the end of the batch.
void IncrementalBench(const testkit::TempDir& dir, const std::string& name, int files, int kib) {
  auto app = std::make_unique<client::App>(std::make_shared<NullEngine>());
  const std::string source = dir.Sub(name + "-source");
  SetList(*app, CachedFiles(*app, source, files, kib, true));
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
  std::filesystem::remove_all(source);
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]).starts_with("--")) {
    return CountingRun(argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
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
