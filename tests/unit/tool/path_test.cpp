/*
 * Cleans, joins and compares paths purely as text, and looks up the user's folders from the
 * environment. Each test walks a table of inputs and expected results, and SCOPED_TRACE names the
 * row so that a failure tells which one broke. The path cases name folders that no test here
 * creates. The folder cases set their variables through ScopedEnv before each lookup, because the
 * functions under test take their answer from this process's environment.
 */
#include "tool/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testkit/scoped_env.h"

namespace {

// A ".." removes the component before it. Where there is none, a relative path keeps it and an
// absolute path drops it at the root: "../../x/.." loses only x and leaves "../..", while "/.." is
// "/". Nothing left over is written as ".", never as an empty string.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/c", "a/b/c"},
      {"/a//b///c/", "/a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"../../x/..", "../.."},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"//a", "/a"},
      {"a/b/", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tool::CleanPath(c.in), c.out);
  }
}

// Empty parts are skipped and the rest is cleaned as one path, but joining nothing gives "" where
// CleanPath would give ".". A join does not confine its result: "/cache" with "../../etc/passwd"
// leaves the base, so a caller that needs containment has to ask IsInside.
TEST(JoinPath, Table) {
  struct Case {
    // The braces that fill the table keep each list's backing array alive as long as the table
    // itself. A Case copied out of this function would be left with a dangling list.
    std::initializer_list<std::string_view> parts;
    const char* out;
  } cases[] = {
      {{"/base", "name"}, "/base/name"},
      {{"/base/", "/name"}, "/base/name"},
      {{"", "logs"}, "logs"},
      {{"/root/", "logs"}, "/root/logs"},
      {{"/base", "", "x"}, "/base/x"},
      {{"", ""}, ""},
      {{}, ""},
      // An absolute right-hand side does not replace the base; ".." is resolved lexically.
      {{"/cache", "/etc/passwd"}, "/cache/etc/passwd"},
      {{"/cache", "../../etc/passwd"}, "/etc/passwd"},
      {{"/dl", "a/", "./b.jpg"}, "/dl/a/b.jpg"},
      {{"/", "x"}, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(tool::JoinPath(c.parts), c.out);
  }
}

// Both sides are compared in cleaned form, so "/a/pkg/../evil" counts as "/a/evil" and is outside.
// A folder is inside itself, and a relative path is not inside an absolute base even when the
// names agree.
TEST(IsInside, ComparesWholeComponents) {
  struct Case {
    const char* base;
    const char* path;
    bool inside;
  } cases[] = {
      {"/a/pkg", "/a/pkg/x", true},
      {"/a/pkg", "/a/pkg", true},
      {"/a/pkg/", "/a/pkg/x/y", true},
      {"/a/pkg", "/a/pkg-evil/x", false},
      {"/a/pkg", "/a/pkgx", false},
      {"/a/pkg", "/a/pkg/../evil", false},
      {"/a/pkg", "/a", false},
      {"/", "/anything", true},
      {"/a/pkg", "a/pkg/x", false},
      {".", "x/y", true},
      {".", "../x", false},
      {"rel", "rel/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " ? " + c.path);
    EXPECT_EQ(tool::IsInside(c.base, c.path), c.inside);
  }
}

TEST(UserCacheDir, XdgWhenAbsoluteElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* out;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache"},
      {"relative/cache", "/home/u", "/home/u/.cache"},
      {"", "/home/u", "/home/u/.cache"},
      {nullptr, "/home/u/", "/home/u/.cache"},
      {nullptr, nullptr, ""},
      {nullptr, "home/u", ""},  // a relative HOME names no folder
      {nullptr, "", ""},
      {"/x/cache", "home/u", "/x/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    testkit::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    testkit::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tool::UserCacheDir(), c.out);
  }
}

// Every folder of the user follows the one rule: its XDG variable when absolute, else below an absolute
// $HOME, else none.
TEST(UserDirs, OneRuleForEveryFolder) {
  struct Folder {
    const char* variable;
    std::string (*lookup)();
    const char* below_home;
  } folders[] = {
      {"XDG_CACHE_HOME", tool::UserCacheDir, "/.cache"},
      {"XDG_DATA_HOME", tool::UserDataDir, "/.local/share"},
      {"XDG_STATE_HOME", tool::UserStateDir, "/.local/state"},
      {"XDG_CONFIG_HOME", tool::UserConfigDir, "/.config"},
  };
  struct Case {
    const char* xdg;
    const char* home;
    std::string out;  // "~" stands for the home folder's default, "" for none
  } cases[] = {
      {"/x//y/", "/home/u", "/x/y"},  {"rel", "/home/u", "~"}, {"", "/home/u", "~"},
      {nullptr, "/home//u/", "~"},    {nullptr, "u", ""},      {"rel", nullptr, ""},
  };
  for (const Folder& folder : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(folder.variable) + "=" + (c.xdg ? c.xdg : "(unset)") +
                   " HOME=" + (c.home ? c.home : "(unset)"));
      testkit::ScopedEnv xdg(folder.variable, c.xdg);
      testkit::ScopedEnv home("HOME", c.home);
      // The default is built from the cleaned home, so HOME="/home//u/" must still give
      // "/home/u/.cache". No folder is "", not the "." that cleaning an empty path would give.
      EXPECT_EQ(folder.lookup(), c.out == "~" ? std::string("/home/u") + folder.below_home : c.out);
    }
  }
  testkit::ScopedEnv home("HOME", "/home//u/");
  EXPECT_EQ(tool::HomeDir(), "/home/u");
  // Set while the first HOME setting is still in scope: HomeDir has to read the variable again at
  // this call, since a remembered "/home/u" would fail the next check.
  testkit::ScopedEnv relative("HOME", "home/u");
  EXPECT_EQ(tool::HomeDir(), "");
}

// The root is its own parent, so a loop that climbs with ParentFolder must stop once the result
// equals its input. A name without a slash also gives "/".
TEST(ParentFolder, OfACleanedAbsolutePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a", "/"}, {"/", "/"}, {"a", "/"},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tool::ParentFolder(path), parent);
  }
}

}  // namespace
