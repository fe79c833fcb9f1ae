// Folder browsing through the fake engine, with the file list from a loopback cloud service.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "client/browse/browse.h"
#include "client_page.h"
#include "testkit/temp_dir.h"
#include "tool/log.h"

namespace client {
namespace {

using nlohmann::json;
using testing::ClientPage;
using testing::WaitFor;

// One file entry of the fake service's answer. Tests fill it by position, so the field order is
// part of how they read: {"a/", "1", 0, 0, 5} is file "1" in folder a/, with no picture size and
// upload 5.
struct Listed {
  std::string path;
  std::string name;
  int width = 0;
  int height = 0;
  int upload = 0;
};

// Builds the service's JSON answer. A file's place in `files` becomes its key on the page, and its
// id is 100 plus that place, so the fourth entry shows up as k="3" i="103". Starting from
// json::array() keeps an empty list an array rather than null.
std::string FileListAnswer(const std::vector<Listed>& files) {
  json list = json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    list.push_back({{"upload_id", files[i].upload},
                    {"file_id", 100 + i},
                    {"file_name", files[i].name},
                    {"file_type", 1},
                    {"width", files[i].width},
                    {"height", files[i].height},
                    {"thumb_url", "https://t.example/" + std::to_string(i)},
                    {"file_expire_time", "2030"},
                    {"path", files[i].path}});
  }
  return json{{"code", 200}, {"msg", "ok"}, {"data", {{"size", "1"}, {"ImgArr", list}}}}.dump();
}

class BrowseTest : public ::testing::Test {
 protected:
  // The login must be in place before a folder is opened: the customer id returns in the thumbnail
  // names (10001-103), and both values return in the request headers. The session is shared with
  // the worker tasks, so it is written under its mutex.
  void SetUp() override {
    tool::MutexLock lock(&page_.app->session.mu);
    page_.app->session.customerId = 10001;
    page_.app->session.token = "tok";
  }
  // Opens `path` through the page's loadPath and waits until the rendering has been shown.
  void Open(const std::string& path) {
    // The count is taken before the call; a rendering that finishes at once would otherwise be
    // missed and the wait would time out.
    const int shown = page_.CallsOf("initImageEvent");
    EXPECT_TRUE(page_.engine->CallHost("loadPath", {Value::Text(path)}).is_null());
    EXPECT_TRUE(WaitFor([&] { return page_.CallsOf("initImageEvent") > shown; }));
    // The page can be told of tiles while the task is still running, so the checks that follow
    // also need the tasks to have ended.
    EXPECT_TRUE(WaitFor([&] { return page_.app->tasks.Running() == 0; }));
  }
  std::string DirPath(const Value& key) { return page_.engine->CallHost("getDirPath", {key}).AsText(); }

  ClientPage page_;
};

TEST_F(BrowseTest, TheThreePathExampleFolderByFolder) {
  // Four files give the root two folders and one file: "a/" and "a/b/" fold into the single folder
  // a, and "./" means the root itself.
  page_.cloud.SetFileList(FileListAnswer({{"a/", "one"}, {"a/b/", "two"}, {"c/", "three"}, {"./", "root"}}));
  struct Case {
    std::string folder;
    // Folder tiles are numbered by their place on screen, file tiles by their place in the full
    // list. That is why "root" has k="3" although it is the only file shown.
    std::string tiles;
    std::string count;
    // Each step but the last links to its own folder. The last is the current folder and has
    // neither class nor path. The root has no bar at all.
    std::string bar;
  };
  const Case cases[] = {
      {"",
       "<d k=\"0\" s=\"file://source/img/dir.png\">a</d><d k=\"1\" s=\"file://source/img/dir.png\">c</d>"
       "<f k=\"3\" i=\"103\" s=\"file://thumb/10001-103\">root</f>",
       "当前目录共1个文件", ""},
      {"a/",
       "<d k=\"0\" s=\"file://source/img/dir.png\">b</d><f k=\"0\" i=\"100\" "
       "s=\"file://thumb/10001-100\">one</f>",
       "当前目录共1个文件", "<n c=\"nav\" p=\"\">/</n><n c=\"\" p=\"\">a/</n>"},
      {"a/b/", "<f k=\"1\" i=\"101\" s=\"file://thumb/10001-101\">two</f>", "当前目录共1个文件",
       "<n c=\"nav\" p=\"\">/</n><n c=\"nav\" p=\"a/\">a/</n><n c=\"\" p=\"\">b/</n>"},
      // A folder that is not there: empty, counted 0, with its path bar; nothing fails.
      {"x/y/", "", "当前目录共0个文件",
       "<n c=\"nav\" p=\"\">/</n><n c=\"nav\" p=\"x/\">x/</n><n c=\"\" p=\"\">y/</n>"},
  };
  // All cases run on the same page, one after another, which is what lets the single fetch checked
  // below stand for four renderings.
  for (const Case& c : cases) {
    SCOPED_TRACE("folder '" + c.folder + "'");
    Open(c.folder);
    EXPECT_EQ(page_.Content("list_con"), c.tiles);
    EXPECT_EQ(page_.Content("inf2"), c.count);
    EXPECT_EQ(page_.Content("pathbox"), c.bar);
    EXPECT_EQ(page_.app->browse.readyToDown.load(), 1);
  }
  // The full list was fetched once, with the login's headers.
  EXPECT_EQ(page_.cloud.FileListCalls(), 1);
  EXPECT_EQ(page_.cloud.LastFileListHeaders(), std::make_pair(std::string("10001"), std::string("tok")));
  EXPECT_FALSE(page_.app->browse.mutilUploadId.load());
  EXPECT_FALSE(page_.app->busy.Showing());
}

TEST_F(BrowseTest, EachTemplateKindIsFetchedAtMostOncePerRendering) {
  std::vector<Listed> files;
  for (int i = 0; i < 50; ++i) {
    // The remainder of i by 3 picks the shape: 0 gives 800x600 (wide), 1 gives 600x800 (high), 2
    // gives 600x600 (square).
    files.push_back({"p/", "f" + std::to_string(i), i % 3 == 0 ? 800 : 600, i % 3 == 1 ? 800 : 600});
    // Every file of p/ is followed by one in a subfolder, so file f<i> has key 2 * i: f1 has key
    // 2, and f2 has key 4 and id 104.
    files.push_back({"p/sub" + std::to_string(i) + "/", "g"});
  }
  page_.cloud.SetFileList(FileListAnswer(files));
  Open("p/");
  std::map<std::string, int> fetched;
  for (const std::string& call : page_.Calls()) {
    // "getHtmlTemplate " is 16 characters long, so what is left is the name of the template.
    if (call.starts_with("getHtmlTemplate ")) ++fetched[call.substr(16)];
  }
  EXPECT_EQ(fetched,
            (std::map<std::string, int>{{"dir", 1}, {"file", 1}, {"filew", 1}, {"fileh", 1}, {"nav", 1}}));
  EXPECT_EQ(page_.Content("inf2"), "当前目录共50个文件");
  // Square pictures take "file", wide ones "filew", high ones "fileh".
  const std::string tiles = page_.Content("list_con");
  EXPECT_NE(tiles.find("<w k=\"0\" t=\"1\" e=\"2030\">f0</w>"), std::string::npos);
  EXPECT_NE(tiles.find("<h k=\"2\">f1</h>"), std::string::npos);
  EXPECT_NE(tiles.find("<f k=\"4\" i=\"104\" s=\"file://thumb/10001-104\">f2</f>"), std::string::npos);
}

TEST_F(BrowseTest, FolderKeysFollowTheTilesOnScreen) {
  // Folders are sorted by bytes, not by list order or alphabet: "B" is 0x42 and "a" is 0x61, so
  // Beta comes before alpha, and zeta is last.
  page_.cloud.SetFileList(FileListAnswer({{"zeta/", "z"}, {"alpha/x/", "a"}, {"Beta/", "b"}}));
  Open("");
  struct Case {
    Value key;
    std::string path;
  };
  // A number given as text counts as that number. Text that is no number, and a null value, act as
  // key 0. Keys outside 0 to 2 give an empty path.
  const Case root[] = {
      {Value::Integer(0), "Beta/"}, {Value::Text("1"), "alpha/"}, {Value::Integer(1), "alpha/"},
      {Value::Integer(2), "zeta/"}, {Value::Integer(3), ""},      {Value::Integer(-1), ""},
      {Value::Text("x"), "Beta/"},  {Value(), "Beta/"},
  };
  for (const Case& c : root) {
    SCOPED_TRACE(c.key.AsText());
    EXPECT_EQ(DirPath(c.key), c.path);
  }
  // A call without an argument acts as key 0 too.
  EXPECT_EQ(page_.engine->CallHost("getDirPath").AsText(), "Beta/");
  // Opening another folder replaces what the keys refer to: key 0 now means alpha/x/, and key 1,
  // valid a moment ago, no longer names a folder.
  Open("alpha/");
  EXPECT_EQ(DirPath(Value::Integer(0)), "alpha/x/");
  EXPECT_EQ(DirPath(Value::Integer(1)), "");
  ShownFolder shown = CurrentFolder(page_.app->browse);
  EXPECT_EQ(shown.path, "alpha/");
  EXPECT_EQ(shown.dirList, std::vector<std::string>{"x"});
}

TEST_F(BrowseTest, UploadIdsOfNeighboursSetTheFlag) {
  // The uploads run 5, 5, 7. The second and third entries differ, and that one change between
  // neighbours is enough to set the flag.
  page_.cloud.SetFileList(FileListAnswer({{"a/", "1", 0, 0, 5}, {"b/", "2", 0, 0, 5}, {"a/", "3", 0, 0, 7}}));
  Open("a/");
  EXPECT_TRUE(page_.app->browse.mutilUploadId.load());
}

TEST_F(BrowseTest, FilesBelowAFolderAndByKey) {
  page_.cloud.SetFileList(
      FileListAnswer({{"a/", "1"}, {"./", "2"}, {"a/b/", "3"}, {"ab/", "4"}, {"a/", "5"}, {"", "6"}}));
  EXPECT_TRUE(getDirFiles(page_.app->browse, "").empty());  // nothing held yet
  // Opening a folder is what fetches and stores the list that the lookups below read.
  Open("");
  struct Case {
    std::string dir;
    std::vector<int64_t> keys;
  };
  // The match is a plain prefix of the path. "a" therefore also takes in key 3 from "ab/", while
  // "a/" does not, and the empty prefix matches all six files.
  const Case cases[] = {
      {"", {0, 1, 2, 3, 4, 5}}, {"a/", {0, 2, 4}}, {"a/b/", {2}}, {"a", {0, 2, 3, 4}}, {"zz/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(getDirFiles(page_.app->browse, c.dir), c.keys);
  }
  std::optional<FileData> file = FileRecord(page_.app->browse, 2);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->FileName(), "3");
  EXPECT_EQ(file->K, 2);
  // Six files have the keys 0 to 5, so 6 is the first key past the end.
  EXPECT_FALSE(FileRecord(page_.app->browse, 6).has_value());
  EXPECT_FALSE(FileRecord(page_.app->browse, -1).has_value());
}

TEST_F(BrowseTest, AListThatDoesNotComeIsAskedForAgainAndLoggedInShort) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  struct Case {
    std::string answer;
    std::string logged;
  };
  // Six MiB of spaces and a stray "x" make an answer that is both very long and not valid JSON.
  const std::string huge = "{\"code\":200,\"data\":{\"ImgArr\":[" + std::string(6 * 1024 * 1024, ' ') + "x";
  // An answer that parses is logged by its message; one that does not is quoted as it came.
  const Case cases[] = {
      {json{{"code", 401}, {"msg", "登录已失效"}}.dump(), "获取文件列表出错，错误信息：登录已失效"},
      {"<html>502</html>", "获取文件列表出错，返回结果：<html>502</html>"},
      {huge, "获取文件列表出错，返回结果：{\"code\":200,\"data\":{\"ImgArr\":["},
  };
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    page_.cloud.SetFileList(c.answer);
    Open("");
    // A failed answer is not kept, so each opening asks the service once more.
    EXPECT_EQ(page_.cloud.FileListCalls(), ++calls);
    EXPECT_EQ(page_.Content("list_con"), "");
    EXPECT_EQ(page_.Content("inf2"), "当前目录共0个文件");
    const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
    EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(0, 2000);
  }
  // The huge answer left one line of bounded length, with its full length noted.
  const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
  // The bound is 14,288 bytes for the whole log, against more than six million in the huge answer
  // alone.
  EXPECT_LT(log.size(), 3 * 4096u + 2000u);
  EXPECT_NE(log.find(" bytes in all]"), std::string::npos);
  // Once files arrive they are kept.
  page_.cloud.SetFileList(FileListAnswer({{"./", "f"}}));
  Open("");
  Open("");
  // Two openings add only one call: the first stores the list and the second uses it.
  EXPECT_EQ(page_.cloud.FileListCalls(), calls + 1);
  EXPECT_EQ(page_.Content("inf2"), "当前目录共1个文件");
}

TEST_F(BrowseTest, ARenderingOvertakenByANewerOneIsNeverShown) {
  page_.cloud.SetFileList(FileListAnswer({{"a/", "in-a"}, {"b/", "in-b"}, {"b/c/", "deep"}}));
  // This fetches the list beforehand, so the next rendering goes on to its templates without a
  // request.
  Open("");
  // Hold the next rendering (folder a/) up while it asks for its first template.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  page_.SetTemplateHook([&] {
    // Only the first request for a template waits. Those of the later rendering of b/ pass
    // straight through, or both would hang.
    if (held++ == 0) released.wait();
  });
  EXPECT_TRUE(page_.engine->CallHost("loadPath", {Value::Text("a/")}).is_null());
  // The rendering of a/ must be inside the hook before b/ is asked for; otherwise b/ could be the
  // one held.
  ASSERT_TRUE(WaitFor([&] { return held.load() == 1; }));
  // Meanwhile the user goes to b/, which is shown first.
  const int shown = page_.CallsOf("initImageEvent");
  EXPECT_TRUE(page_.engine->CallHost("loadPath", {Value::Text("b/")}).is_null());
  ASSERT_TRUE(WaitFor([&] { return page_.CallsOf("initImageEvent") == shown + 1; }));
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return page_.app->tasks.Running() == 0; }));
  // The rendering of a/ ended without touching the page.
  EXPECT_EQ(page_.CallsOf("initImageEvent"), shown + 1);
  EXPECT_NE(page_.Content("list_con").find("in-b"), std::string::npos);
  EXPECT_EQ(page_.Content("pathbox"), "<n c=\"nav\" p=\"\">/</n><n c=\"\" p=\"\">b/</n>");
  // The folder keys have to belong to the same folder as the tiles, so they too must still be
  // those of b/.
  EXPECT_EQ(DirPath(Value::Integer(0)), "b/c/");
  EXPECT_FALSE(page_.app->busy.Showing());
}

TEST_F(BrowseTest, ABurstOfRenderingsAndPreviewsHoldsAFewThreads) {
  page_.cloud.SetFileList(FileListAnswer({{"a/", "in-a"}, {"b/", "in-b"}}));
  Open("");
  int most = 0;
  // Nothing is waited for between the calls, so renderings overtake each other all the time. The
  // last round, i = 999, is odd and asks for b/.
  for (int i = 0; i < 1000; ++i) {
    page_.engine->CallHost("loadPath", {Value::Text(i % 2 == 0 ? "a/" : "b/")});
    page_.engine->CallHost("getFileByKey", {Value::Integer(i % 2)});
    most = std::max(most, page_.app->tasks.Threads());
  }
  // Two for the renderings (the newest and an overtaken one ending), one for the preview: the workers
  // wait for the next call rather than end, so no burst ever holds more.
  EXPECT_LE(most, 3);
  ASSERT_TRUE(WaitFor([&] { return page_.app->tasks.Running() == 0; }));
  EXPECT_EQ(page_.Content("pathbox"), "<n c=\"nav\" p=\"\">/</n><n c=\"\" p=\"\">b/</n>");
}

TEST_F(BrowseTest, RenderingsAskedForInAHurryEndOnTheLastFolder) {
  std::vector<Listed> files;
  for (int i = 0; i < 20; ++i) files.push_back({"d" + std::to_string(i) + "/", "f" + std::to_string(i)});
  page_.cloud.SetFileList(FileListAnswer(files));
  // No folder was opened before, so the list is not held yet when these renderings start.
  for (int i = 0; i < 20; ++i)
    page_.engine->CallHost("loadPath", {Value::Text("d" + std::to_string(i) + "/")});
  ASSERT_TRUE(WaitFor([&] { return page_.app->tasks.Running() == 0; }));
  EXPECT_EQ(page_.Content("list_con"), "<f k=\"19\" i=\"119\" s=\"file://thumb/10001-119\">f19</f>");
  EXPECT_EQ(page_.Content("pathbox"), "<n c=\"nav\" p=\"\">/</n><n c=\"\" p=\"\">d19/</n>");
  // The list was fetched once although every rendering wanted it at the same time.
  EXPECT_EQ(page_.cloud.FileListCalls(), 1);
  EXPECT_FALSE(page_.app->busy.Showing());
}

// A folder far larger than a window arrives in pieces: the page is told after each, the first holds a
// window's worth, and the pieces end as the whole folder's tiles, in order.
TEST_F(BrowseTest, ALargeFolderArrivesInPiecesThatJoinToItsTiles) {
  std::vector<Listed> files;
  // These files take the keys 0 to 5999. The file in big/sub/ comes after them and adds one folder
  // tile, which makes 6001 tiles.
  for (int i = 0; i < 6000; ++i) files.push_back({"big/", "p" + std::to_string(i)});
  files.push_back({"big/sub/", "deep"});
  page_.cloud.SetFileList(FileListAnswer(files));
  std::vector<size_t> seen;  // tiles on the page at each initImageEvent
  page_.engine->SetPageFunction("initImageEvent", [&](const std::vector<Value>&) -> tool::Result<Value> {
    const std::string tiles = page_.Content("list_con");
    size_t count = 0;
    // Each tile carries its key attribute once, so counting that text counts the tiles.
    for (size_t at = tiles.find(" k=\""); at != std::string::npos; at = tiles.find(" k=\"", at + 1)) ++count;
    seen.push_back(count);
    return {Value(), {}};
  });
  EXPECT_TRUE(page_.engine->CallHost("loadPath", {Value::Text("big/")}).is_null());
  ASSERT_TRUE(WaitFor([&] { return page_.app->tasks.Running() == 0; }));
  // At least three notices prove that the folder came in pieces. The counts must never fall, as
  // pieces are only added.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GE(seen.front(), 200u);
  EXPECT_LT(seen.front(), 6001u);
  EXPECT_EQ(seen.back(), 6001u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  const std::string tiles = page_.Content("list_con");
  // Position 0 shows that the folder tile leads and that the first file follows it directly.
  EXPECT_EQ(tiles.find("<d k=\"0\" s=\"file://source/img/dir.png\">sub</d><f k=\"0\" "), 0u);
  EXPECT_NE(tiles.find("<f k=\"5999\" i=\"6099\" s=\"file://thumb/10001-6099\">p5999</f>"), std::string::npos);
  EXPECT_EQ(page_.Content("inf2"), "当前目录共6000个文件");
  EXPECT_EQ(DirPath(Value::Integer(0)), "big/sub/");
  EXPECT_EQ(page_.app->browse.readyToDown.load(), 1);
  EXPECT_FALSE(page_.app->busy.Showing());
}

// A loadPath while the pieces of a large folder still arrive: no piece of the older rendering lands
// after the newer one's tiles, and the view ends on the folder asked for last.
TEST_F(BrowseTest, NoPieceOfAnOlderRenderingLandsInANewerOne) {
  std::vector<Listed> files;
  for (int i = 0; i < 8000; ++i) files.push_back({"big/", "p" + std::to_string(i)});
  files.push_back({"small/", "only"});
  page_.cloud.SetFileList(FileListAnswer(files));
  // The root is opened first so that the list is held and its own notice is over before the
  // counting function below is installed.
  Open("");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  page_.engine->SetPageFunction("initImageEvent", [&](const std::vector<Value>&) -> tool::Result<Value> {
    if (calls++ == 1) released.wait();  // the second piece of big/ waits for the user's next click
    return {Value(), {}};
  });
  EXPECT_TRUE(page_.engine->CallHost("loadPath", {Value::Text("big/")}).is_null());
  // Two calls mean that the rendering of big/ has put tiles on the page and now stands still in
  // its second notice, while the test thread is free to go on.
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  EXPECT_NE(page_.Content("list_con").find(">p0</f>"), std::string::npos);
  EXPECT_TRUE(page_.engine->CallHost("loadPath", {Value::Text("small/")}).is_null());
  // The third call can only come from small/, since big/ is still held.
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 3; }));
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return page_.app->tasks.Running() == 0; }));
  EXPECT_EQ(page_.Content("list_con"), "<f k=\"8000\" i=\"8100\" s=\"file://thumb/10001-8100\">only</f>");
  EXPECT_EQ(page_.Content("inf2"), "当前目录共1个文件");
  // Two calls from big/ and one from small/: once released, the older rendering told the page
  // nothing more.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(page_.app->busy.Showing());
}

}  // namespace
}  // namespace client
