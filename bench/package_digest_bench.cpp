// Times the update package's download with its MD5 and SHA-1 check, as "checkupdatedown" does it (both
// digests fed from the bytes as they are written), against the pipelined limit: the slowest of curl
// alone fetching the same package, md5sum alone and sha1sum alone reading it. The earlier way (download,
// then read the file again for both digests) is timed beside it. Each round runs all of them in the same
// run over loopback; medians and ratios are printed. Not a test: nothing fails on speed.
//
//   package_digest_bench [size-MiB (512)] [rounds (3)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "tool/digest.h"
#include "tool/download.h"

namespace {

using bench::Median;
using bench::Run;
using bench::Seconds;

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t size = mib * 1024 * 1024;
  // One MiB of bytes that do not compress, repeated: the digests' speed does not depend on the content.
  std::string chunk(1024 * 1024, '\0');
  std::mt19937 generator(7);
  for (char& byte : chunk) byte = static_cast<char>(generator() & 0xff);

  testkit::TempDir dir;
  const std::string on_disk = dir.Sub("package");
  {
    std::ofstream out(on_disk, std::ios::binary);
    for (uint64_t done = 0; done < size; done += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  testkit::LoopbackServer server;
  server.http().Get("/package", [&chunk, size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&chunk](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t at = offset % chunk.size();
                               return sink.write(chunk.data() + at, std::min(length, chunk.size() - at));
                             });
  });
  if (!server.Start().ok()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string url = server.Url("/package");
  std::vector<double> curl, md5, sha1, ours, before;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (Run({"curl", "-s", "-f", "-o", dir.Sub("by-curl"), url}) != 0) std::fprintf(stderr, "curl failed\n");
    curl.push_back(Seconds(Clock::now() - start));
    std::filesystem::remove(dir.Sub("by-curl"));
    start = Clock::now();
    Run({"md5sum", on_disk});
    md5.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    Run({"sha1sum", on_disk});
    sha1.push_back(Seconds(Clock::now() - start));

    start = Clock::now();
    tool::DigestStream arriving;
    tool::DownOptions options;
    options.on_bytes = [&arriving](std::string_view bytes) { arriving.Update(bytes); };
    if (!tool::DownFile(url, dir.path(), "ours", options).ok()) std::fprintf(stderr, "download failed\n");
    const tool::FileDigests digests = arriving.Finish();
    ours.push_back(Seconds(Clock::now() - start));
    std::filesystem::remove(dir.Sub("ours"));

    start = Clock::now();
    if (!tool::DownFile(url, dir.path(), "before").ok()) std::fprintf(stderr, "download failed\n");
    const tool::Result<tool::FileDigests> reread = tool::DigestFile(dir.Sub("before"));
    before.push_back(Seconds(Clock::now() - start));
    std::filesystem::remove(dir.Sub("before"));
    if (!reread.ok() || reread.value.md5 != digests.md5 || reread.value.sha1 != digests.sha1) {
      std::fprintf(stderr, "the digests differ\n");
    }
  }
  const double curl_s = Median(curl), md5_s = Median(md5), sha1_s = Median(sha1);
  const double limit = std::max({curl_s, md5_s, sha1_s});
  const double ours_s = Median(ours), before_s = Median(before);
  std::printf(
      "package of %llu MiB, %d rounds, medians: curl %.2f s, md5sum %.2f s, sha1sum %.2f s (limit %.2f s); "
      "download with digests as it arrives %.2f s, ratio limit/ours = %.2f; download then reread %.2f s, "
      "ratio = %.2f\n",
      static_cast<unsigned long long>(mib), rounds, curl_s, md5_s, sha1_s, limit, ours_s, limit / ours_s,
      before_s, limit / before_s);
  return 0;
}
