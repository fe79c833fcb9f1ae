// The batch download's way from the page's target text and the service's paths and names to a saved
// file: DecodeTarget, RelativeFolder, SavedPathInside and MakeSaveFolder. Every accepted path lies inside
// the target by whole components, and making its folder in a real target (which holds links leading
// out) never makes or changes anything outside it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "client/batch/save_rules.h"
#include "client/batch/save_target.h"
#include "fuzz/check.h"
#include "tool/path.h"

namespace fs = std::filesystem;

using fuzz::Check;

namespace {

// A scratch root holding the target folder and a sibling folder that must stay empty; the target
// holds links to the sibling, relative and absolute, and to the root itself.
struct Sandbox {
  fs::path root;
  fs::path target;
  fs::path outside;

  Sandbox() {
    root = fs::temp_directory_path() / ("fuzz_batch-" + std::to_string(::getpid()));
    fs::remove_all(root);
    target = root / "target";
    outside = root / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    fs::create_directory_symlink("../outside", target / "up");
    fs::create_directory_symlink(outside, target / "abs");
    fs::create_directory_symlink("..", target / "parent");
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Everything in the root besides the target and the sibling, and everything in the sibling.
  bool Untouched() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      if (entry.path() != target && entry.path() != outside) return false;
    }
    return fs::is_empty(outside);
  }

  // Empties the target again, links kept.
  void Reset() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(target)) {
      if (!entry.is_symlink()) fs::remove_all(entry.path());
    }
  }
};

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Sandbox sandbox;
  FuzzedDataProvider input(data, size);
  const std::string target_text = input.ConsumeRandomLengthString(256);
  const std::string file_path = input.ConsumeRandomLengthString(256);
  const std::string base_path = input.ConsumeRandomLengthString(64);
  const std::string name = input.ConsumeRandomLengthString(128);
  const bool real_folder = input.ConsumeBool();

  const std::string relative = client::RelativeFolder(file_path, base_path);

  // Lexically, against the target as the page gave it.
  const std::string target = client::DecodeTarget(target_text);
  tool::Result<std::string> saved = client::SavedPathInside(target, relative, name);
  if (saved.ok()) {
    const std::string base = tool::CleanPath(target);
    Check(saved.value != base && tool::IsInside(base, saved.value), "accepted a path outside the target",
          target, saved.value);
    Check(tool::CleanPath(saved.value) == saved.value, "the accepted path is not clean", saved.value);
    Check(saved.value.ends_with("/" + name), "the accepted path does not end with the name", saved.value,
          name);
  }

  // For real, in the sandbox's target: only what lies inside it may be made.
  if (!real_folder) return 0;
  saved = client::SavedPathInside(sandbox.target.string(), relative, name);
  if (!saved.ok()) return 0;
  const tool::Status made = client::MakeSaveFolder(sandbox.target.string(), Parent(saved.value));
  Check(sandbox.Untouched(), "made something outside the target", relative, made.text());
  sandbox.Reset();
  return 0;
}
