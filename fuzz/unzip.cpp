// Unpacks arbitrary bytes as a ZIP archive into an empty folder. Whatever the archive holds (climbing
// names, absolute names, symbolic links, bad sizes), the unpacking must not crash, and nothing may
// appear outside the unpack folder: after each run the folder's parent holds the unpack folder alone,
// and every symbolic link below it leads to a place inside it.
//
// An input that starts with "PK" is the archive itself. Any other input describes the entries of an
// archive that is then written with libzip, so that hostile names, folder and link attributes and modes
// reach the unpacking with valid sizes and checksums: per entry a flags byte (1 folder, 2 symbolic link,
// 4 executable, 8 stored without compression, 16 DOS attributes only), a name length byte, the name, a data
// length byte, the data.
//
// An input of odd length is unpacked as an update: with an installation folder beside it, whose files
// lend their executable bits to entries without a Unix mode. That folder is only read: its entries,
// modes and sizes stay as they were.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tool/log.h"
#include "tool/package.h"

namespace fs = std::filesystem;

namespace {

fs::path g_work;       // private folder of this process: archive.zip and root/
fs::path g_root;       // the unpack folder's parent, which must hold nothing else
fs::path g_unpack;     // root/out
fs::path g_archive;    // work/archive.zip
fs::path g_installed;  // root/installed: the installation an update's entries take executable bits from
std::string g_installed_listing;  // its entries, modes and sizes as made

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_unzip: %s\n", what.c_str());
  std::abort();
}

void CheckOnlyUnpackFolder() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(g_root, ec)) {
    if (entry.path() != g_unpack && entry.path() != g_installed) {
      Fail("written outside the unpack folder: " + entry.path().string());
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(g_work, ec)) {
    if (entry.path() != g_root && entry.path() != g_archive) {
      Fail("written outside the unpack folder: " + entry.path().string());
    }
  }
  for (auto it = fs::recursive_directory_iterator(g_unpack, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // A link the package brings must lead to a place inside the unpack folder (a loop leads nowhere).
    std::error_code resolve_ec;
    std::error_code base_ec;
    const fs::path resolved = fs::weakly_canonical(it->path(), resolve_ec);
    const fs::path base = fs::canonical(g_unpack, base_ec);
    if (resolve_ec || base_ec) continue;
    const auto [stop, unused] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (stop != base.end()) Fail("symbolic link leads out: " + it->path().string());
  }
}

// Every entry below the installation folder with its type, mode and size, one per line.
std::string Listing(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    lines.push_back(it->path().string() + " " + std::to_string(info.st_mode) + " " +
                    std::to_string(info.st_size));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void MakeInstallation() {
  fs::create_directories(g_installed / "source" / "js");
  const struct {
    const char* name;
    mode_t mode;
  } files[] = {{"vostrel", 0755},
               {"update", 0700},
               {"vostrel-webext.so", 0644},
               {"source/main.html", 0644},
               {"source/js/main.js", 0600}};
  for (const auto& file : files) {
    std::ofstream(g_installed / file.name) << "installed " << file.name;
    ::chmod((g_installed / file.name).c_str(), file.mode);
  }
  fs::create_symlink("/bin/sh", g_installed / "sh");
  fs::create_directory_symlink("/", g_installed / "top");
  g_installed_listing = Listing(g_installed);
}

// Writes the archive that `plan` describes (see the top of this file) to g_archive.
void WriteDescribedArchive(std::string_view plan) {
  int code = 0;
  zip_t* archive = zip_open(g_archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) Fail("cannot make an archive");
  std::vector<std::string> keep;  // libzip reads the data at zip_close
  keep.reserve(plan.size());
  size_t at = 0;
  const auto take = [&](size_t n) {
    n = std::min(n, plan.size() - at);
    std::string_view part = plan.substr(at, n);
    at += n;
    return part;
  };
  while (at + 2 <= plan.size()) {
    const unsigned flags = static_cast<unsigned char>(plan[at++]);
    const std::string name(take(static_cast<unsigned char>(plan[at++])));
    const size_t length = at < plan.size() ? static_cast<unsigned char>(plan[at++]) : 0;
    keep.emplace_back(take(length));
    zip_int64_t index = -1;
    if (flags & 1) {
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
      if (source == nullptr) continue;
      index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0) {
        zip_source_free(source);
        continue;
      }
      if (flags & 8) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) continue;
    if (flags & 16) {  // as zipped on Windows: DOS attributes only (0x10 a folder, 0x20 a file)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS,
                                       (flags & 1) ? 0x10 : 0x20);
      continue;
    }
    zip_uint32_t mode = (flags & 1) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (flags & 2) mode = S_IFLNK | 0777;
    if (flags & 4) mode |= 0111;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  }
  if (zip_close(archive) != 0) zip_discard(archive);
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
  g_installed = g_root / "installed";
  fs::create_directory(g_root);
  MakeInstallation();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_work, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  if (input.starts_with("PK")) {
    std::ofstream out(g_archive, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  } else {
    fs::remove(g_archive, ec);
    WriteDescribedArchive(input);
  }
  fs::remove_all(g_unpack, ec);
  if (size % 2 == 1) {
    (void)tool::UnpackZip(g_archive.string(), g_unpack.string(), g_installed.string());
    if (Listing(g_installed) != g_installed_listing) Fail("the installation folder changed");
  } else {
    (void)tool::UnpackZip(g_archive.string(), g_unpack.string());
  }
  CheckOnlyUnpackFolder();
  fs::remove_all(g_unpack, ec);
  return 0;
}
