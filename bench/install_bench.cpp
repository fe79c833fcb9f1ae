// Times the updater's installation of a package of many small files against `unzip -o` of the same
// package over the same old installation. Both sides start from a copy of the old installation made
// before the clock starts and a `sync`, take turns going first, and have their folder removed after
// each run; the time ratio (ours over unzip, medians) is printed. Not a test: nothing fails on speed.
// The folder it works in is made below $TMPDIR (else /tmp).
//
//   install_bench [files size-KiB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testkit/temp_dir.h"
#include "tool/log.h"
#include "update/install.h"

namespace {

using bench::Median;
using bench::Run;
using bench::Seconds;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 16;
  testkit::TempDir dir;
  tool::InitLog(dir.Sub("bench.log"));
  // The new version: half the files at the top, half in a folder; the old one holds the same names.
  const std::string fresh = dir.Sub("fresh");
  const std::string old = dir.Sub("old");
  for (const std::string& top : {fresh, old}) std::filesystem::create_directories(top + "/lib");
  std::string bytes(size_t(kib) * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
  for (int i = 0; i < files; ++i) {
    const std::string name = (i % 2 ? "lib/f" : "f") + std::to_string(i) + ".bin";
    std::ofstream(fresh + "/" + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::ofstream(old + "/" + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
  }
  const std::string package = dir.Sub("package.zip");
  if (Run({"sh", "-c", "cd '" + fresh + "' && zip -q -r -X '" + package + "' ."}) != 0) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  struct Side {
    std::string folder;
    std::vector<std::string> command;  // empty: the updater's installation
    std::vector<double> seconds{};
  };
  std::vector<Side> sides = {{dir.Sub("ours/app"), {}},
                             {dir.Sub("unzip/app"), {"unzip", "-o", "-q", package, "-d", dir.Sub("unzip/app")}}};
  for (int round = 0; round < 6; ++round) {
    for (size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[(i + size_t(round)) % sides.size()];
      std::filesystem::create_directories(std::filesystem::path(side.folder).parent_path());
      if (Run({"cp", "-r", old, side.folder}) != 0) std::fprintf(stderr, "cp failed\n");
      ::sync();
      const auto start = Clock::now();
      if (side.command.empty()) {
        const update::InstallOutcome installed = update::InstallPackage(package, side.folder);
        if (!installed.status.ok()) std::fprintf(stderr, "install failed: %s\n", installed.status.text().c_str());
      } else if (Run(side.command) != 0) {
        std::fprintf(stderr, "unzip failed\n");
      }
      side.seconds.push_back(Seconds(Clock::now() - start));
      if (::chdir(dir.path().c_str()) != 0) std::fprintf(stderr, "chdir failed\n");
      std::filesystem::remove_all(std::filesystem::path(side.folder).parent_path());
      std::filesystem::remove_all(package + "_unpack");
    }
  }
  const double ours = Median(sides[0].seconds), unzip = Median(sides[1].seconds);
  std::printf("install: %d files of %d KiB: updater %.3f s, unzip -o %.3f s, time ratio updater/unzip = %.2f\n",
              files, kib, ours, unzip, ours / unzip);
  return 0;
}
