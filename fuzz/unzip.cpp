// Unpacks arbitrary bytes as a ZIP archive into an empty folder. Whatever the archive holds (climbing
// names, absolute names, symbolic links, bad sizes), the unpacking must not crash, and nothing may
// appear outside the unpack folder: after each run the folder's parent holds the unpack folder alone,
// and no symbolic link below it points anywhere.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tool/log.h"
#include "tool/package.h"

namespace fs = std::filesystem;

namespace {

fs::path g_work;     // private folder of this process: archive.zip and root/
fs::path g_root;     // the unpack folder's parent, which must hold nothing else
fs::path g_unpack;   // root/out
fs::path g_archive;  // work/archive.zip

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_unzip: %s\n", what.c_str());
  std::abort();
}

void CheckOnlyUnpackFolder() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(g_root, ec)) {
    if (entry.path() != g_unpack) Fail("written outside the unpack folder: " + entry.path().string());
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(g_work, ec)) {
    if (entry.path() != g_root && entry.path() != g_archive) {
      Fail("written outside the unpack folder: " + entry.path().string());
    }
  }
  for (auto it = fs::recursive_directory_iterator(g_unpack, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) Fail("symbolic link made: " + it->path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tool::InitLog("/dev/null");
  // Small limits keep each run fast; no free-space reserve, so a small scratch disk does not refuse all.
  setenv("VOSTREL_UNPACK_MAX_ENTRIES", "64", 1);
  setenv("VOSTREL_UNPACK_MAX_BYTES", "1048576", 1);
  setenv("VOSTREL_UNPACK_FREE_RESERVE", "0", 1);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-unzip-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch folder");
  g_work = pattern;
  g_root = g_work / "root";
  g_unpack = g_root / "out";
  g_archive = g_work / "archive.zip";
  fs::create_directory(g_root);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_work, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove_all(g_unpack, ec);
  (void)tool::UnpackZip(g_archive.string(), g_unpack.string());
  CheckOnlyUnpackFolder();
  fs::remove_all(g_unpack, ec);
  // Anything left in root besides out would have failed above; clear it in case of a new leftover kind.
  return 0;
}
