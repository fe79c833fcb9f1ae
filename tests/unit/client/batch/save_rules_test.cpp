// The batch's rules through their functions and through a download list of the fake page: the target
// text, saved names, paths kept inside the target, and the order of the download list.
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "client/batch/save_rules.h"

namespace client {
namespace {

using testing::CacheTest;

TEST(DecodeTargetTest, QueryComponentThenFileScheme) {
  struct Case {
    const char* text;
    const char* target;
  };
  const Case cases[] = {
      {"file:///home/u/pics", "/home/u/pics"},
      {"file%3A%2F%2F%2Fhome%2Fu%2Fpics", "/home/u/pics"},
      {"/home/u/pics", "/home/u/pics"},
      {"/home/u/my+pics", "/home/u/my pics"},
      {"%2Fhome%2F%E7%94%A8%E6%88%B7", "/home/用户"},
      {"file:/", "file:/"},        // shorter than seven characters: used whole
      {"FILE:///x", "FILE:///x"},  // the prefix is matched exactly
      {"/a%zzb", ""},              // an escape that does not decode
      {"/a%2", ""},
      {"file://file:///x", "file:///x"},  // removed once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeTarget(c.text), c.target);
  }
}

TEST(SavedNameTest, NumberedNamesAndPrefix) {
  struct Case {
    const char* name;
    int n;
    const char* numbered;
  };
  const Case cases[] = {
      {"x.jpg", 2, "x (2).jpg"},       {"x.tar.gz", 3, "x.tar (3).gz"}, {"README", 2, "README (2)"},
      {".profile", 2, ".profile (2)"}, {"a.b.c", 10, "a.b (10).c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberedName(c.name, c.n), c.numbered);
  }
  FileData file;
  file.SetFileName("x.jpg");
  file.UploadId = 12;
  EXPECT_EQ(SavedName(file, false), "x.jpg");
  EXPECT_EQ(SavedName(file, true), "12_x.jpg");
  EXPECT_EQ(RelativeFolder("a/b/", "a/"), "b/");
  EXPECT_EQ(RelativeFolder("a/b/", ""), "a/b/");
  EXPECT_EQ(RelativeFolder("c/", "a/"), "c/");
  EXPECT_EQ(RelativeFolder("./", ""), "./");
}

TEST(SavedPathInsideTest, ContainmentPayloads) {
  struct Case {
    const char* relative;
    const char* name;
    const char* saved;  // "" when refused
  };
  const Case cases[] = {
      {"a/b/", "x.jpg", "/t/a/b/x.jpg"},
      {"", "x.jpg", "/t/x.jpg"},
      {"./", "x.jpg", "/t/x.jpg"},
      {"a/./b//", "x.jpg", "/t/a/b/x.jpg"},
      {"a..b/", "..x.jpg", "/t/a..b/..x.jpg"},  // dots inside names are names
      {"../", "x.jpg", ""},
      {"a/../../", "x.jpg", ""},
      {"a/../", "x.jpg", ""},  // stays inside, but a ".." segment is refused all the same
      {"..\\", "x.jpg", ""},
      {"a\\..\\..\\", "x.jpg", ""},
      {"/etc/", "passwd", ""},
      {"\\etc\\", "passwd", ""},
      {"", "..", ""},
      {"", ".", ""},
      {"", "", ""},
      {"", "../x.jpg", ""},
      {"", "a/x.jpg", ""},
      {"", "..\\x.jpg", ""},
      {"a/", "..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " | " + c.name);
    tool::Result<std::string> saved = SavedPathInside("/t", c.relative, c.name);
    if (c.saved[0] == '\0') {
      EXPECT_FALSE(saved.ok()) << saved.value;
    } else {
      ASSERT_TRUE(saved.ok()) << saved.status.text();
      EXPECT_EQ(saved.value, c.saved);
    }
  }
  EXPECT_FALSE(SavedPathInside("", "a/", "x").ok());
  EXPECT_FALSE(SavedPathInside("relative/t", "a/", "x").ok());
  EXPECT_EQ(SavedPathInside("/t/", "a", "x").value, "/t/a/x");
  EXPECT_EQ(SavedPathInside("/", "a", "x").value, "/a/x");
}

TEST_F(CacheTest, DownloadListOrderTwoFoldersThenFiles) {
  SetFiles({{"b/", "1", 1}, {"a/", "2", 2}, {"", "3", 3}, {"a/s/", "4", 4}, {"b/", "5", 5}, {"c/", "6", 6}},
           "", {"a", "b", "c"});
  struct Case {
    SelFile choice;
    std::vector<std::int64_t> keys;
  };
  const Case cases[] = {
      {{{"1", "0"}, {"2", "5"}}, {0, 4, 1, 3, 2, 5}},
      {{{}, {"2", "2"}}, {2, 2}},             // a file chosen twice is saved twice
      {{{"0"}, {"3"}}, {1, 3, 3}},            // a folder and a file in it
      {{{}, {}}, {0, 1, 2, 3, 4, 5}},         // nothing chosen: the folder and below
      {{{"7", "x"}, {"6", "-1", "1"}}, {1}},  // keys out of range skipped
      {{{"9"}, {}}, {}},                      // only bad keys: nothing, not everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    EXPECT_EQ(DownloadList(app_->browse, c.choice, "", {"a", "b", "c"}), c.keys);
  }
  // From a sub-folder: its own folders by key, and everything below it when nothing is chosen.
  EXPECT_EQ(DownloadList(app_->browse, {{"0"}, {}}, "a/", {"s"}), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(DownloadList(app_->browse, {{}, {}}, "a/", {"s"}), (std::vector<std::int64_t>{1, 3}));
  EXPECT_NE(Log().find("下载的文件夹序号不在当前目录中，跳过：7"), std::string::npos);
  EXPECT_NE(Log().find("下载的文件序号不在文件列表中，跳过：6"), std::string::npos);
}

}  // namespace
}  // namespace client
