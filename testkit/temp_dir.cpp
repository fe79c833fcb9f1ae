/*
 * Creates and removes a scratch folder and reads or writes whole files as raw bytes.
 */
#include "testkit/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tool/path.h"

namespace testkit {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is passed over for /tmp, so path() stays absolute.
  std::string pattern =
      tool::JoinPath({(tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp", "vostrel-test-XXXXXX"});
  // mkdtemp writes the chosen name over the X characters, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Sub(const std::string& name) const {
  return tool::JoinPath({path_, name});
}

bool WriteFileText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes, so a late write error still shows in fail().
  out.close();
  return !out.fail();
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testkit
