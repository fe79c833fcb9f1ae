#include "tool/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/process.h"
#include "update_testkit.h"

namespace {

using testkit::ReadFileText;
using testkit::WriteFileText;
using update_test::ZipItem;

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Names of everything below `dir`, relative to it, sorted.
std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(item.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that do not compress, as a program's do not by much.
std::string RandomBytes(size_t size) {
  std::mt19937 generator(42);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

struct UnpackCase {
  const char* label;
  std::vector<ZipItem> items;
  const char* error_part;            // empty: success expected
  std::vector<std::string> present;  // below the unpack folder afterwards
};

TEST(UnpackZip, ExtractsOrRefusesByTheEntries) {
  const UnpackCase cases[] = {
      {"folder listed before its file", {{"a", "", true}, {"a/b.txt", "B"}}, "", {"a", "a/b.txt"}},
      {"nested folders",
       {{"a", "", true}, {"a/c", "", true}, {"a/c/d.txt", "D"}, {"top.txt", "T"}},
       "",
       {"a", "a/c", "a/c/d.txt", "top.txt"}},
      {"files without their folder entries",
       {{"x.txt", "X"}, {"a/b.txt", "B"}, {"a/c/d/e.txt", "E"}},
       "",
       {"a", "a/b.txt", "a/c", "a/c/d", "a/c/d/e.txt", "x.txt"}},
      {"file whose folder is a file of the package", {{"a", "A"}, {"a/b.txt", "B"}}, "a/b.txt", {"a"}},
      {"climbing with slashes, after a good file",
       {{"good.txt", "G"}, {"../evil.txt", "E"}},
       "../evil.txt",
       {}},
      {"climbing with backslashes", {{"good.txt", "G"}, {"..\\evil.txt", "E"}}, "..\\evil.txt", {}},
      {"climbing from inside a folder", {{"a", "", true}, {"a/../../evil.txt", "E"}}, "a/../../evil.txt", {}},
      {"absolute name", {{"good.txt", "G"}, {"/evil.txt", "E"}}, "/evil.txt", {}},
      {"sibling that shares the folder's name as a prefix",
       {{"../unpack-evil", "", true}},
       "../unpack-evil",
       {}},
      {"dots that stay inside", {{"a", "", true}, {"a/../b.txt", "B"}}, "", {"a", "b.txt"}},
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    const std::string archive = dir.Sub("p.zip");
    ASSERT_TRUE(update_test::WriteZip(archive, c.items));
    const std::string unpack = dir.Sub("unpack");
    const tool::Status status = tool::UnpackZip(archive, unpack);
    if (std::string(c.error_part).empty()) {
      EXPECT_TRUE(status.ok()) << status.text();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.text().find(c.error_part), std::string::npos) << status.text();
    }
    EXPECT_EQ(TreeOf(unpack), c.present);
    // Nothing beside the unpack folder but the archive.
    EXPECT_EQ(TreeOf(dir.path()).size(), 1 + 1 + c.present.size());
  }
}

TEST(UnpackZip, WritesContentAndKeepsOnlyTheStoredExecutableBits) {
  testkit::TempDir dir;
  const std::string archive = dir.Sub("p.zip");
  ASSERT_TRUE(update_test::WriteZip(archive, {{"run.sh", "#!/bin/sh\n", false, 0100755},
                                              {"plain.txt", "plain", false, 0100644},
                                              {"setuid", "s", false, 0104777},
                                              {"nomode", "n"}}));
  const std::string unpack = dir.Sub("u");
  ASSERT_TRUE(WriteFileText(dir.Sub("u-pre"), ""));
  ASSERT_TRUE(tool::UnpackZip(archive, unpack).ok());
  EXPECT_EQ(ReadFileText(unpack + "/run.sh"), "#!/bin/sh\n");
  EXPECT_TRUE(update_test::IsExecutable(unpack + "/run.sh"));
  EXPECT_FALSE(update_test::IsExecutable(unpack + "/plain.txt"));
  EXPECT_FALSE(update_test::IsExecutable(unpack + "/nomode"));
  struct stat info {};
  ASSERT_EQ(::stat((unpack + "/setuid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

// An entry stored without a Unix mode (zipped on Windows) keeps the executable bits of the file it
// replaces, in the installation when one is named, else in the unpack folder; a new file gets none; a
// stored Unix mode still decides for its entry.
TEST(UnpackZip, EntryWithoutUnixModeKeepsTheExecutableBitsOfTheFileItReplaces) {
  testkit::TempDir dir;
  const std::string install = dir.Sub("install");
  std::filesystem::create_directories(install + "/bin");
  const struct Existing {
    const char* name;
    mode_t mode;
  } existing[] = {{"vostrel", 0755}, {"bin/helper", 0700}, {"data.txt", 0644}, {"plain", 0755}};
  for (const Existing& file : existing) {
    ASSERT_TRUE(WriteFileText(install + "/" + file.name, "old"));
    ::chmod((install + "/" + file.name).c_str(), file.mode);
  }
  const std::string archive = dir.Sub("p.zip");
  ZipItem bin{"bin", "", true};
  bin.windows = true;
  std::vector<ZipItem> items{bin};
  for (const char* name : {"vostrel", "bin/helper", "data.txt", "new.bin"}) {
    ZipItem item{name, "new"};
    item.windows = true;
    items.push_back(item);
  }
  items.push_back({"plain", "stored mode", false, 0100644});
  ASSERT_TRUE(update_test::WriteZip(archive, items));

  const std::string unpack = dir.Sub("unpack");
  ASSERT_TRUE(tool::UnpackZip(archive, unpack, install).ok());
  const struct Expected {
    const char* name;
    bool executable;
  } expected[] = {
      {"vostrel", true}, {"bin/helper", true}, {"data.txt", false}, {"new.bin", false}, {"plain", false}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(ReadFileText(unpack + "/" + e.name), std::string(e.name) == "plain" ? "stored mode" : "new");
    EXPECT_EQ(update_test::IsExecutable(unpack + "/" + e.name), e.executable);
  }

  // With no installation named, the file overwritten in the unpack folder lends its bits.
  const std::string again = dir.Sub("again");
  ASSERT_TRUE(tool::CheckDir(again).ok());
  ASSERT_TRUE(WriteFileText(again + "/new.bin", "old"));
  ::chmod((again + "/new.bin").c_str(), 0755);
  ASSERT_TRUE(update_test::WriteZip(archive, {items[4]}));
  ASSERT_TRUE(tool::UnpackZip(archive, again).ok());
  EXPECT_TRUE(update_test::IsExecutable(again + "/new.bin"));
}

// An archive no real package resembles is refused, with one line, before anything is written.
TEST(UnpackZip, RefusesAbsurdPackagesBeforeWritingAnything) {
  std::string varied(6000, '\0');
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>((i * 7919 + i / 13) % 251);
  const struct Case {
    const char* label;
    std::vector<ZipItem> items;
    const char* variable;  // environment variable set for the case, when not null
    const char* value;
    std::string error_part;  // empty: success expected
  } cases[] = {
      {"more entries than allowed",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       "VOSTREL_UNPACK_MAX_ENTRIES",
       "3",
       "package refused: 4 entries, more than the 3 allowed"},
      {"as many entries as allowed",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       "VOSTREL_UNPACK_MAX_ENTRIES",
       "3",
       ""},
      {"more bytes than allowed",
       {{"a", varied}, {"b", varied}},
       "VOSTREL_UNPACK_MAX_BYTES",
       "10000",
       "package refused: it unpacks to 12000 bytes, more than the 10000 allowed"},
      {"a compression ratio no real package has",
       {{"small.txt", "s"}, {"zeros.bin", std::string(8 << 20, '\0')}},
       nullptr,
       nullptr,
       "package refused: zeros.bin unpacks to 8388608 bytes from "},
      {"a large file that compresses as real ones do",
       {{"random.bin", RandomBytes(2 << 20)}},
       nullptr,
       nullptr,
       ""},
      {"not enough free space",
       {{"a", varied}},
       "VOSTREL_UNPACK_FREE_RESERVE",
       "18000000000000000000",
       "not enough free space in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    const std::string archive = dir.Sub("p.zip");
    ASSERT_TRUE(update_test::WriteZip(archive, c.items));
    testkit::ScopedEnv setting(c.variable != nullptr ? c.variable : "VOSTREL_UNUSED_SETTING", c.value);
    const tool::Status status = tool::UnpackZip(archive, dir.Sub("unpack"));
    if (c.error_part.empty()) {
      EXPECT_TRUE(status.ok()) << status.text();
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.text().starts_with(c.error_part)) << status.text();
    EXPECT_EQ(status.text().find('\n'), std::string::npos);
    EXPECT_TRUE(TreeOf(dir.Sub("unpack")).empty());
  }
}

TEST(UnpackZip, OverwritesNamesakesAndLeavesOtherFiles) {
  testkit::TempDir dir;
  const std::string archive = dir.Sub("p.zip");
  ASSERT_TRUE(update_test::WriteZip(archive, {{"a.txt", "new"}}));
  const std::string unpack = dir.Sub("u");
  ASSERT_TRUE(tool::CheckDir(unpack).ok());
  ASSERT_TRUE(WriteFileText(unpack + "/a.txt", "an older and longer content"));
  ASSERT_TRUE(WriteFileText(unpack + "/keep.txt", "keep"));
  ASSERT_TRUE(tool::UnpackZip(archive, unpack).ok());
  EXPECT_EQ(ReadFileText(unpack + "/a.txt"), "new");
  EXPECT_EQ(ReadFileText(unpack + "/keep.txt"), "keep");
}

// Packages as other tools write them (Python's zipfile here): no folder entries, links stored as links,
// Unix modes under the OS X creator, a stub before the archive. Each unpacks whole or is refused before
// anything is written, with a line that says why.
struct ToolCase {
  const char* label;
  const char* body;                                        // Python calls of add(name, data, mode, system)
  std::string prefix;                                      // bytes before the archive
  const char* error_part;                                  // empty: success expected
  std::vector<std::pair<std::string, std::string>> files;  // relative name, content
  std::vector<std::pair<std::string, std::string>> links;  // relative name, target
  std::vector<std::string> executable;
};

TEST(UnpackZip, PackagesOfOtherToolsUnpackWholeOrNotAtAll) {
  const ToolCase cases[] = {
      {"no folder entries at all",
       "add('bin/tool', '#!/bin/sh\\n', 0o100755)\nadd('share/doc/deep/readme.txt', 'R')\nadd('top.txt', "
       "'T')",
       "",
       "",
       {{"bin/tool", "#!/bin/sh\n"}, {"share/doc/deep/readme.txt", "R"}, {"top.txt", "T"}},
       {},
       {"bin/tool"}},
      {"links that stay inside",
       "add('lib/libfoo.so.1', 'ELF')\nadd('lib/libfoo.so', 'libfoo.so.1', 0o120777)\n"
       "add('bin/lib', '../lib', 0o120777)\nadd('here', '.', 0o120777)\nadd('bin/foo', '../lib/./libfoo.so', "
       "0o120777)",
       "",
       "",
       {{"lib/libfoo.so.1", "ELF"}},
       {{"lib/libfoo.so", "libfoo.so.1"},
        {"bin/lib", "../lib"},
        {"here", "."},
        {"bin/foo", "../lib/./libfoo.so"}},
       {}},
      {"link climbing out of the installation",
       "add('a.txt', 'A')\nadd('lib/up', '../../etc', 0o120777)",
       "",
       "package refused: the link lib/up points outside the installation (../../etc)",
       {},
       {},
       {}},
      {"link to an absolute path",
       "add('a.txt', 'A')\nadd('passwd', '/etc/passwd', 0o120777)",
       "",
       "package refused: the link passwd points outside the installation (/etc/passwd)",
       {},
       {},
       {}},
      {"link whose target climbs back after going down, possibly through another link",
       "add('d', '.', 0o120777)\nadd('e', 'd/../x', 0o120777)",
       "",
       "package refused: the link e points outside the installation (d/../x)",
       {},
       {},
       {}},
      {"link to the folder above",
       "add('a.txt', 'A')\nadd('parent', '..', 0o120777)",
       "",
       "package refused: the link parent points outside the installation (..)",
       {},
       {},
       {}},
      {"file below a link of the package",
       "add('lib/x', 'X')\nadd('d', 'lib', 0o120777)\nadd('d/y', 'Y')",
       "",
       "package refused: d/y lies below the link d",
       {},
       {},
       {}},
      {"executable under the OS X creator",
       "add('run.sh', '#!/bin/sh\\n', 0o100755, 19)\nadd('plain.txt', 'P', 0o100644, 19)",
       "",
       "",
       {{"run.sh", "#!/bin/sh\n"}, {"plain.txt", "P"}},
       {},
       {"run.sh"}},
      {"archive after a self-extracting stub",
       "add('a/b.txt', 'B')\nadd('c.txt', 'C')",
       "#!/bin/sh\necho this stub unpacks what follows\nexit 0\n" + RandomBytes(3000),
       "",
       {{"a/b.txt", "B"}, {"c.txt", "C"}},
       {},
       {}},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    const std::string archive = dir.Sub("p.zip");
    ASSERT_TRUE(update_test::WritePythonZip(archive, c.body, c.prefix));
    const std::string unpack = dir.Sub("unpack");
    const tool::Status status = tool::UnpackZip(archive, unpack);
    if (std::string(c.error_part).empty()) {
      EXPECT_TRUE(status.ok()) << status.text();
    } else {
      EXPECT_EQ(status.text(), c.error_part);
      EXPECT_TRUE(TreeOf(unpack).empty());  // refused before anything was written
      continue;
    }
    for (const auto& [name, content] : c.files) EXPECT_EQ(ReadFileText(unpack + "/" + name), content) << name;
    for (const auto& [name, target] : c.links) {
      std::error_code error;
      EXPECT_TRUE(std::filesystem::is_symlink(unpack + "/" + name)) << name;
      EXPECT_EQ(std::filesystem::read_symlink(unpack + "/" + name, error).string(), target) << name;
    }
    for (const auto& [name, content] : c.files) {
      const bool executable = std::find(c.executable.begin(), c.executable.end(), name) != c.executable.end();
      EXPECT_EQ(update_test::IsExecutable(unpack + "/" + name), executable) << name;
    }
  }
}

// An archive of Python's zipfile with other data around it, as readers of the format still read it:
// a stub in front, a block after the end record (up to the 64 KiB a comment may take, even one that
// holds bytes looking like an end record), or both. An archive whose end record lies further back
// than a comment can reach is no archive.
TEST(UnpackZip, DataBeforeAndAfterTheArchiveIsLeftAside) {
  const std::string stub = "#!/bin/sh\necho this stub unpacks what follows\nexit 0\n" + RandomBytes(3000);
  const struct Case {
    const char* label;
    std::string prefix;
    std::string suffix;
    bool readable;
  } cases[] = {
      {"a block after the end record", "", RandomBytes(5000), true},
      {"a stub before and a block after", stub, RandomBytes(5000), true},
      {"a stub before and a block after that holds an end record's signature", stub,
       // one entry, a directory of 256 bytes at offset 16, no comment: nothing there looks like one
       RandomBytes(700) + std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0\0\x01\0\0\x10\0\0\0\0\0", 22) +
           RandomBytes(900),
       true},
      {"a stub before and 65,000 bytes after", stub, RandomBytes(65000), true},
      {"a stub before and 70,000 bytes after", stub, RandomBytes(70000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    const std::string archive = dir.Sub("p.zip");
    ASSERT_TRUE(update_test::WritePythonZip(archive, "add('a/b.txt', 'B')\nadd('c.txt', 'C' * 5000)", c.prefix));
    ASSERT_TRUE(WriteFileText(archive, ReadFileText(archive) + c.suffix));
    const tool::Status status = tool::UnpackZip(archive, dir.Sub("u"));
    if (!c.readable) {
      EXPECT_TRUE(status.text().starts_with("open " + archive + ": ")) << status.text();
      EXPECT_TRUE(TreeOf(dir.Sub("u")).empty());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(ReadFileText(dir.Sub("u/a/b.txt")), "B");
    EXPECT_EQ(ReadFileText(dir.Sub("u/c.txt")), std::string(5000, 'C'));
  }
}

// A name that holds a NUL byte ("a.txt\0evil") means one thing to one reader and another to the next:
// the package is refused before anything is written, with the name shown.
TEST(UnpackZip, NameWithANulByteRefusesThePackage) {
  for (const std::string& prefix : {std::string(), std::string("#!/bin/sh\nexit 0\n")}) {
    SCOPED_TRACE(prefix.empty() ? "archive alone" : "archive after a stub");
    testkit::TempDir dir;
    const std::string archive = dir.Sub("p.zip");
    ASSERT_TRUE(update_test::WritePythonZip(archive, "add('first.txt', 'F')\nadd('a.txtXevil', 'E')", prefix));
    std::string bytes = ReadFileText(archive);
    for (size_t at = bytes.find("a.txtXevil"); at != std::string::npos; at = bytes.find("a.txtXevil", at)) {
      bytes[at + 5] = '\0';  // in the local header and in the central directory
    }
    ASSERT_TRUE(WriteFileText(archive, bytes));
    const tool::Status status = tool::UnpackZip(archive, dir.Sub("u"));
    EXPECT_EQ(status.text(), std::string("package refused: the name a.txt\0evil holds a NUL byte", 53));
    EXPECT_TRUE(TreeOf(dir.Sub("u")).empty());
  }
}

TEST(UnpackZip, NotAnArchiveFailsAndLeavesTheTargetFolder) {
  testkit::TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.Sub("p.zip"), "this is no archive"));
  const tool::Status status = tool::UnpackZip(dir.Sub("p.zip"), dir.Sub("u"));
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Sub("u")));
  EXPECT_TRUE(TreeOf(dir.Sub("u")).empty());
}

TEST(UnpackZip, DamagedEntryFailsWithTheCrcError) {
  testkit::TempDir dir;
  const std::string archive = dir.Sub("p.zip");
  const std::string content(1000, 'Q');
  ASSERT_TRUE(update_test::WriteZip(archive, {{"first.txt", "F"}, {"data.bin", content, false, 0, true}}));
  std::string bytes = ReadFileText(archive);
  const size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 500] = 'R';  // same length, wrong CRC-32
  ASSERT_TRUE(WriteFileText(archive, bytes));
  const tool::Status status = tool::UnpackZip(archive, dir.Sub("u"));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.text().find("CRC"), std::string::npos) << status.text();
  EXPECT_NE(status.text().find("data.bin"), std::string::npos) << status.text();
}

TEST(UnpackZip, MissingTargetParentIsMadeAndMissingArchiveFails) {
  testkit::TempDir dir;
  EXPECT_FALSE(tool::UnpackZip(dir.Sub("none.zip"), dir.Sub("x/y/z")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Sub("x/y/z")));
}

class MoveFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const std::string& content, bool executable = false) {
    const std::string path = from_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteFileText(path, content));
    ::chmod(path.c_str(), executable ? 0755 : 0644);
  }

  testkit::TempDir dir_;
  std::string from_ = dir_.Sub("from");
  std::string to_ = dir_.Sub("to");
};

TEST_F(MoveFileTest, CopiesTheTreeAndSetsTheOwnFileAside) {
  const std::string own = tool::OwnProgramName();
  ASSERT_FALSE(own.empty());
  std::string other_case = own;
  other_case[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(own[0])));
  ASSERT_NE(other_case, own);
  Write(own, "new updater", true);
  Write(other_case, "other case");
  Write("sub/" + own, "deeper");
  Write("sub/deep/er/file.txt", "nested");
  Write("tool.sh", "#!/bin/sh\n", true);
  const std::vector<std::string> source_before = TreeOf(from_);
  ASSERT_TRUE(tool::CheckDir(to_).ok());
  ASSERT_TRUE(WriteFileText(to_ + "/only-here.txt", "stays"));

  ASSERT_TRUE(tool::MoveFile(from_, to_, 0).ok());

  EXPECT_EQ(ReadFileText(to_ + "/" + own + ".tmp"), "new updater");
  EXPECT_FALSE(Exists(to_ + "/" + own));
  EXPECT_TRUE(update_test::IsExecutable(to_ + "/" + own + ".tmp"));
  EXPECT_EQ(ReadFileText(to_ + "/" + other_case), "other case");
  EXPECT_EQ(ReadFileText(to_ + "/sub/" + own), "deeper");
  EXPECT_EQ(ReadFileText(to_ + "/sub/deep/er/file.txt"), "nested");
  EXPECT_TRUE(update_test::IsExecutable(to_ + "/tool.sh"));
  EXPECT_FALSE(update_test::IsExecutable(to_ + "/sub/deep/er/file.txt"));
  EXPECT_EQ(ReadFileText(to_ + "/only-here.txt"), "stays");
  EXPECT_EQ(TreeOf(from_), source_before);
  // No temporary file is left anywhere.
  for (const std::string& name : TreeOf(to_)) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

// Names up to the file system's limit of 255 bytes, ASCII and Chinese, are copied over their old files.
TEST_F(MoveFileTest, CopiesNamesOfEveryAllowedLength) {
  std::vector<std::string> names;
  for (const size_t bytes : {240, 244, 250, 255}) names.push_back(std::string(bytes, 'n'));
  for (const size_t characters : {80, 81, 85}) {
    std::string name;
    for (size_t i = 0; i < characters; ++i) name += "汉";
    names.push_back(name);
  }
  ASSERT_TRUE(tool::CheckDir(to_).ok());
  for (const std::string& name : names) {
    Write(name, "new " + name);
    ASSERT_TRUE(WriteFileText(to_ + "/" + name, "old"));
  }
  ASSERT_TRUE(tool::MoveFile(from_, to_, 0).ok());
  for (const std::string& name : names)
    EXPECT_EQ(ReadFileText(to_ + "/" + name), "new " + name) << name.size();
}

TEST_F(MoveFileTest, ReplacesFilesByRenameNotInPlace) {
  Write("prog", "new program");
  ASSERT_TRUE(tool::CheckDir(to_).ok());
  ASSERT_TRUE(WriteFileText(to_ + "/prog", "old program, longer than the new one"));
  // A second name for the old file sees whether it was overwritten in place (truncated, refilled).
  ASSERT_EQ(::link((to_ + "/prog").c_str(), (dir_.Sub("old-link")).c_str()), 0);
  ASSERT_TRUE(tool::MoveFile(from_, to_, 0).ok());
  EXPECT_EQ(ReadFileText(to_ + "/prog"), "new program");
  EXPECT_EQ(ReadFileText(dir_.Sub("old-link")), "old program, longer than the new one");
}

TEST_F(MoveFileTest, SkipsWhatCannotBeWrittenAndGoesOn) {
  Write("blocked/inner.txt", "never copied");
  Write("dirthere", "a file where the destination has a folder");
  Write("fine.txt", "copied");
  ASSERT_TRUE(tool::CheckDir(to_ + "/dirthere/x").ok());
  ASSERT_TRUE(WriteFileText(to_ + "/blocked", "an ordinary file in the way"));
  ASSERT_TRUE(tool::MoveFile(from_, to_, 0).ok());
  EXPECT_EQ(ReadFileText(to_ + "/fine.txt"), "copied");
  EXPECT_EQ(ReadFileText(to_ + "/blocked"), "an ordinary file in the way");
  EXPECT_TRUE(std::filesystem::is_directory(to_ + "/dirthere/x"));
  for (const std::string& name : TreeOf(to_)) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

TEST_F(MoveFileTest, UnreadableSourceFolderFails) {
  const tool::Status status = tool::MoveFile(dir_.Sub("missing"), to_, 0);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.text().find(dir_.Sub("missing")), std::string::npos) << status.text();
}

}  // namespace
