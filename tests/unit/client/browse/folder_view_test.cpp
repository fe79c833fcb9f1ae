// Folder derivation, tile and path-bar building, and the texts from the service on their way into
// the page and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/browse/folder_view.h"
#include "client/browse/service_text.h"

namespace client {
namespace {

FileData File(std::string path, std::string name = "f", int64_t upload = 0) {
  FileData file;
  file.SetPath(std::move(path));
  file.SetFileName(std::move(name));
  file.UploadId = upload;
  return file;
}

TEST(DeriveFolderTest, FilesAndFoldersOfEachFolder) {
  struct Case {
    std::vector<std::string> paths;
    std::string folder;
    std::vector<int64_t> files;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      // A file at "./" is a file of the root, never a folder.
      {{"./", "", "a/"}, "", {0, 1}, {"a"}},
      // The three-path example.
      {{"a/", "a/b/", "c/"}, "", {}, {"a", "c"}},
      {{"a/", "a/b/", "c/"}, "a/", {0}, {"b"}},
      {{"a/", "a/b/", "c/"}, "a/b/", {1}, {}},
      // A file in a/ab/ seen from a/ is in the folder ab.
      {{"a/ab/"}, "a/", {}, {"ab"}},
      // A folder of only folders.
      {{"x/1/", "x/2/", "x/2/3/"}, "x/", {}, {"1", "2"}},
      // Folders in ascending byte order, each once, whatever the list's order.
      {{"b/", "B/", "a/", "b/", "é/", "_/", "a b/"}, "", {}, {"B", "_", "a", "a b", "b", "é"}},
      // A path that names no folder: nothing.
      {{"a/", "b/"}, "nowhere/", {}, {}},
      // Folders below the current one are named by their first level only.
      {{"a/b/c/d/"}, "", {}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder '" + c.folder + "', first path '" + c.paths.front() + "'");
    std::vector<FileData> all;
    for (const std::string& path : c.paths) all.push_back(File(path));
    FolderContent content = DeriveFolder(all, c.folder);
    EXPECT_EQ(content.file_keys, c.files);
    EXPECT_EQ(content.dirList, c.dirs);
  }
}

TEST(DeriveFolderTest, NeighboursFromDifferentUploads) {
  struct Case {
    std::vector<int64_t> uploads;
    bool mixed;
  };
  const Case cases[] = {
      {{5, 5, 7}, true}, {{0, 7}, false}, {{7, 0}, true}, {{5, 5}, false}, {{0, 0, 0}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.uploads));
    std::vector<FileData> all;
    // Neighbours count whatever folder they lie in, also when the current folder skips them.
    for (size_t i = 0; i < c.uploads.size(); ++i) all.push_back(File(i % 2 ? "a/" : "b/", "f", c.uploads[i]));
    EXPECT_EQ(DeriveFolder(all, "a/").mixed_uploads, c.mixed);
  }
}

TEST(TemplateTest, FileTemplateByPictureShape) {
  struct Case {
    int64_t width, height;
    TemplateKind kind;
  };
  const Case cases[] = {
      {800, 600, TemplateKind::kFileW}, {600, 800, TemplateKind::kFileH}, {500, 500, TemplateKind::kFile},
      {0, 600, TemplateKind::kFile},    {800, 0, TemplateKind::kFile},    {0, 0, TemplateKind::kFile},
      {-5, 3, TemplateKind::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    FileData file;
    file.Width = c.width;
    file.Height = c.height;
    EXPECT_EQ(FileTemplateKind(file), c.kind);
  }
}

TEST(TemplateTest, EveryOccurrenceOfEveryPlaceholderIsFilled) {
  TileTemplate tile(
      TemplateKind::kFile,
      "<i k={{.key}} t={{.file_type}} i={{.file_id}} s={{.src}} n={{.name}} e={{.file_expire_time}}"
      " again={{.key}}{{.name}} other={{.nav}} {{.unknown}}>");
  std::string out;
  const std::string_view values[] = {"1", "2", "3", "S", "N", "E"};
  tile.Append(out, values);
  EXPECT_EQ(out, "<i k=1 t=2 i=3 s=S n=N e=E again=1N other={{.nav}} {{.unknown}}>");
}

TEST(TemplateTest, ValuesAreNeverSearchedForPlaceholders) {
  TileTemplate tile(TemplateKind::kFile, "[{{.src}}|{{.name}}|{{.file_expire_time}}]");
  std::string out;
  const std::string_view values[] = {"", "", "", "{{.name}}", "{{.file_expire_time}}", "x"};
  tile.Append(out, values);
  EXPECT_EQ(out, "[{{.name}}|{{.file_expire_time}}|x]");
}

TEST(BuildTilesTest, FoldersFirstThenFilesWithTheirTemplates) {
  std::vector<FileData> all(3);
  all[0] = File("a/", "wide.jpg");
  all[0].Width = 800, all[0].Height = 600, all[0].FileId = 11, all[0].FileType = 1;
  all[0].SetThumbUrl("https://t/1?a=1&b=2"), all[0].SetFileExpireTime("2030-01-01");
  all[1] = File("a/sub/");
  all[2] = File("a/", "square");
  all[2].FileId = 13;
  FolderContent content = DeriveFolder(all, "a/");
  TemplateSet templates;
  templates[TemplateKind::kDir] = TileTemplate(TemplateKind::kDir, "<d {{.key}} {{.src}} {{.name}}>");
  templates[TemplateKind::kFile] = TileTemplate(TemplateKind::kFile, "<f {{.key}} {{.file_id}} {{.name}}>");
  templates[TemplateKind::kFileW] =
      TileTemplate(TemplateKind::kFileW,
                   "<w {{.key}} {{.file_type}} {{.file_id}} {{.src}} {{.name}} {{.file_expire_time}}>");
  EXPECT_EQ(BuildTiles(all, content, templates),
            "<d 0 file://source/img/dir.png sub>"
            "<w 0 1 11 https://t/1?a=1&amp;b=2 wide.jpg 2030-01-01>"
            "<f 2 13 square>");
  // A kind the page did not give yields nothing.
  templates[TemplateKind::kFileW] = TileTemplate();
  EXPECT_EQ(BuildTiles(all, content, templates), "<d 0 file://source/img/dir.png sub><f 2 13 square>");
  EXPECT_EQ(FileCountText(2), "当前目录共2个文件");
}

TEST(BuildTilesTest, TextsFromTheServiceShowLiterally) {
  const std::string hostile[] = {"<img src=x onerror=alert(1)>", "a\"b", "a&b", "'", "x' onclick='y"};
  TemplateSet templates;
  templates[TemplateKind::kDir] =
      TileTemplate(TemplateKind::kDir, "<div data-name=\"{{.name}}\">{{.name}}</div>");
  templates[TemplateKind::kFile] = TileTemplate(
      TemplateKind::kFile, "<div data-src='{{.src}}' title=\"{{.file_expire_time}}\">{{.name}}</div>");
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    std::vector<FileData> all = {File("./", text), File(text + "/")};
    all[0].SetThumbUrl(text);
    all[0].SetFileExpireTime(text);
    std::string html = BuildTiles(all, DeriveFolder(all, ""), templates);
    const std::string escaped = HtmlEscape(text);
    EXPECT_EQ(html, "<div data-name=\"" + escaped + "\">" + escaped + "</div><div data-src='" + escaped +
                        "' title=\"" + escaped + "\">" + escaped + "</div>");
    EXPECT_EQ(html.find_first_of("\"'<>", html.find(escaped)), html.find(escaped) + escaped.size());
  }
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Pieces of any bounds, laid end to end, are the folder's tiles exactly; each piece keeps to its
// bounds but for the one tile that is longer than the byte bound alone.
TEST(BuildTilesTest, PiecesJoinToTheWholeFolder) {
  std::vector<FileData> all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(File(i % 4 == 0 ? "d" + std::to_string(i) + "/" : "./", "f" + std::to_string(i)));
    all.back().FileId = 1000 + i;
  }
  all[7].SetFileName(std::string(3000, '&'));  // 15,000 bytes escaped
  const FolderContent content = DeriveFolder(all, "");
  TemplateSet templates;
  templates[TemplateKind::kDir] = TileTemplate(TemplateKind::kDir, "<d {{.key}} {{.name}}>");
  templates[TemplateKind::kFile] = TileTemplate(TemplateKind::kFile, "<f {{.key}} {{.file_id}} {{.name}}>");
  const std::string whole = BuildTiles(all, content, templates);
  ASSERT_EQ(TileCount(content), 40u);
  struct Bounds {
    size_t tiles;
    size_t bytes;
  };
  for (Bounds bounds : {Bounds{1, 1 << 20}, Bounds{7, 1 << 20}, Bounds{1000, 40}, Bounds{3, 100}, Bounds{40, 0}}) {
    SCOPED_TRACE(std::to_string(bounds.tiles) + " tiles, " + std::to_string(bounds.bytes) + " bytes");
    std::string joined;
    size_t next = 0;
    while (next < TileCount(content)) {
      std::string piece;
      const size_t after = AppendTilePiece(piece, all, content, templates, next, bounds.tiles, bounds.bytes);
      ASSERT_GT(after, next);
      EXPECT_LE(after - next, bounds.tiles);
      if (after - next > 1) {
        EXPECT_LT(piece.size(), bounds.bytes + 15100);
      }
      joined += piece;
      next = after;
    }
    EXPECT_EQ(joined, whole);
    std::string none;
    EXPECT_EQ(AppendTilePiece(none, all, content, templates, next, bounds.tiles, bounds.bytes), next);
    EXPECT_EQ(none, "");
  }
}

TEST(PathBarTest, EntriesOfEachFolder) {
  const TileTemplate nav(TemplateKind::kNav, "[{{.nav}}|{{.path}}|{{.dir}}]");
  struct Case {
    std::string folder;
    std::string bar;
  };
  const Case cases[] = {
      {"", ""},
      {"a/", "[nav||/][||a/]"},
      {"a/b/", "[nav||/][nav|a/|a/][||b/]"},
      {"a/b/c/", "[nav||/][nav|a/|a/][nav|a/b/|b/][||c/]"},
      // Trailing slashes go; a double quote in a path gets a backslash before it, then all is escaped.
      {"a\"q/b//", "[nav||/][nav|a\\&quot;q/|a&quot;q/][||b/]"},
      {"<x>/&/", "[nav||/][nav|&lt;x&gt;/|&lt;x&gt;/][||&amp;/]"},
      // A path without its closing slash is shown all the same.
      {"a/b", "[nav||/][nav|a/|a/][||b/]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(BuildPathBar(c.folder, nav), c.bar);
  }
}

TEST(QuoteAnswerForLogTest, ShortAnswersStayAsTheyAreButForTokensAndLineBreaks) {
  struct Case {
    std::string answer;
    std::string quoted;
  };
  const Case cases[] = {
      {"", ""},
      {"<html>502</html>", "<html>502</html>"},
      {"{\"code\":200,\"data\":{\"token\":\"s3cret\",\"status\":2}}",
       "{\"code\":200,\"data\":{\"token\":\"***\",\"status\":2}}"},
      {"{\"TOKEN\" : \"a\\\"b\", \"x\":1}", "{\"TOKEN\":\"***\", \"x\":1}"},
      {"{\"Token\":12345}", "{\"Token\":***}"},
      {"line1\nline2\r\t\x01", "line1\\nline2\\r\\t\\x01"},
      {"{\"tokens\":\"kept\"}", "{\"tokens\":\"kept\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(QuoteAnswerForLog(c.answer), c.quoted);
  }
}

TEST(QuoteAnswerForLogTest, LongAnswersAreCutWithTheirLengthNoted) {
  const std::string big(50 * 1024 * 1024, 'x');
  std::string quoted = QuoteAnswerForLog(big);
  EXPECT_EQ(quoted, std::string(kLogQuoteLimit, 'x') + " ...[cut, 52428800 bytes in all]");
  // Never in the middle of a character: "界" is three bytes.
  std::string chinese;
  while (chinese.size() < 2 * kLogQuoteLimit) chinese += "界";
  quoted = QuoteAnswerForLog(chinese);
  const std::string kept = quoted.substr(0, quoted.find(" ...[cut"));
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_LE(kept.size(), kLogQuoteLimit);
  EXPECT_GT(kept.size(), kLogQuoteLimit - 3);
  // A token whose value runs past the cut is masked whole.
  std::string padded =
      std::string(kLogQuoteLimit - 12, ' ') + "{\"token\":\"" + std::string(100, 's') + "\"}";
  EXPECT_EQ(QuoteAnswerForLog(padded).find("ss"), std::string::npos);
}

}  // namespace
}  // namespace client
