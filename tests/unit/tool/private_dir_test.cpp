/*
 * Checks that a private folder is created or accepted only when it is a real folder of the current
 * user that others cannot write into. Each row plants something at the path, calls MakePrivateDir
 * on it, then compares either the resulting mode or the full refusal text. A parent that does not
 * exist is a separate outcome, reported as a not-found error.
 */
#include "tool/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testkit/temp_dir.h"

namespace {

// lstat looks at the entry itself, not at a link's target. On failure the result is 07777, which
// cannot equal the expected 0700, so a missing folder fails the check.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

TEST(PrivateDirTest, MakesChecksOrRefusesTheFolder) {
  struct Case {
    const char* label;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    const char* refusal;  // empty: accepted, and the folder is 0700 afterwards
    bool needs_root;      // only root can give a folder to another user
  };
  // Rows with unusual modes call chmod after mkdir because mkdir's mode is cut by the umask: under
  // 022, a requested 0770 would become 0750 and lose the group write bit under test.
  const Case cases[] = {
      {"missing: made", [](const std::string&, const std::string&) {}, "", false},
      {"ours and private", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); }, "", false},
      {"ours, others may read: made private",
       [](const std::string& p, const std::string&) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0755);
       },
       "", false},
      {"group may write",
       [](const std::string& p, const std::string&) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "others may write into it (mode 0770)", false},
      {"anyone may write (a shared folder)",
       [](const std::string& p, const std::string&) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 01777);
       },
       "others may write into it (mode 1777)", false},
      {"a link to a private folder of ours",
       [](const std::string& p, const std::string& elsewhere) {
         ::mkdir(elsewhere.c_str(), 0700);
         // A failed ASSERT here returns from the lambda only, so the row still goes on to call
         // MakePrivateDir.
         ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
       },
       "it is a symbolic link", false},
      {"a link leading nowhere",
       [](const std::string& p, const std::string& elsewhere) {
         // The target is not created, so a check that followed the link would see nothing there
         // and take the path for a missing folder.
         ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
       },
       "it is a symbolic link", false},
      {"a link to a file",
       [](const std::string& p, const std::string& elsewhere) {
         testkit::WriteFileText(elsewhere, "x");
         ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
       },
       "it is a symbolic link", false},
      {"a file", [](const std::string& p, const std::string&) { testkit::WriteFileText(p, "x"); },
       "it is not a folder", false},
      {"a pipe", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
       "it is not a folder", false},
      {"another user's, private to them",
       [](const std::string& p, const std::string&) {
         ::mkdir(p.c_str(), 0700);
         // The mode stays 0700, so the owner is the sole ground for refusal.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user (uid 65534)", true},
      {"another user's, open to all",
       [](const std::string& p, const std::string&) {
         ::mkdir(p.c_str(), 0755);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user (uid 65534)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without root these rows are skipped silently, and the test can pass without having covered
    // foreign owners.
    if (c.needs_root && ::geteuid() != 0) continue;
    testkit::TempDir dir;
    const std::string path = dir.Sub("private");
    c.plant(path, dir.Sub("elsewhere"));
    const tool::Status made = tool::MakePrivateDir(path, "test folder");
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(made.ok()) << made.text();
      EXPECT_EQ(ModeOf(path), 0700u);
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.text(), "test folder " + path + " refused: " + c.refusal);
    }
  }
}

// Only the last component may be created: "no" does not exist, so making "no/such" fails with the
// system's error instead of a refusal.
TEST(PrivateDirTest, AMissingParentIsTheSystemsError) {
  testkit::TempDir dir;
  const tool::Status made = tool::MakePrivateDir(dir.Sub("no/such"));
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.IsNotFound()) << made.text();
}

}  // namespace
