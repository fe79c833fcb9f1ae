// The programs' own folder, folders and file copies, descriptors and reads, walks below a folder that
// follow no link, and the leftovers of copies cut short, on real files.
#include "tool/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "tool/path.h"

namespace {

namespace fs = std::filesystem;
using testkit::ReadFileText;
using testkit::WriteFileText;

TEST(GetRootPath, IsTheExecutablesFolderWithSeparator) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string root = tool::GetRootPath();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), '/');
  EXPECT_EQ(root, exe.substr(0, exe.rfind('/') + 1));
}

TEST(CheckDir, Cases) {
  testkit::TempDir dir;
  // An existing folder is left as it is.
  ASSERT_TRUE(WriteFileText(dir.Sub("keep"), "x"));
  EXPECT_TRUE(tool::CheckDir(dir.path()).ok());
  EXPECT_EQ(ReadFileText(dir.Sub("keep")), "x");
  // Three missing levels are all made.
  const std::string deep = dir.Sub("a/b/c");
  EXPECT_TRUE(tool::CheckDir(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(tool::CheckDir(deep + "/").ok());
  // An ordinary file in the way, itself or as a parent, makes it fail with the system's text.
  for (const std::string& blocked : {dir.Sub("keep"), dir.Sub("keep/below")}) {
    SCOPED_TRACE(blocked);
    const tool::Status status = tool::CheckDir(blocked);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.text().find("Not a directory"), std::string::npos) << status.text();
  }
  EXPECT_EQ(ReadFileText(dir.Sub("keep")), "x");
}

TEST(CopyFile, CopiesExactlyTheSourcesBytes) {
  testkit::TempDir dir;
  std::string big(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    const char* name;
    std::string source;
    std::string old_dest;  // empty: no destination before
  } cases[] = {
      {"new", "hello", ""},
      {"longer dest", "abc", "0123456789 much longer than the source"},
      {"empty source", "", "old"},
      {"bigger than the buffer", big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir.Sub("src");
    const std::string dest = dir.Sub("dest");
    fs::remove(dest);
    ASSERT_TRUE(WriteFileText(source, c.source));
    if (!c.old_dest.empty()) {
      ASSERT_TRUE(WriteFileText(dest, c.old_dest));
    }
    const tool::Status status = tool::CopyFile(source, dest);
    EXPECT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(ReadFileText(dest), c.source);
    EXPECT_EQ(ReadFileText(source), c.source);
  }
}

TEST(CopyFile, OntoItselfKeepsTheFile) {
  testkit::TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.Sub("f"), "precious"));
  EXPECT_TRUE(tool::CopyFile(dir.Sub("f"), dir.Sub("./f")).ok());
  EXPECT_EQ(ReadFileText(dir.Sub("f")), "precious");
}

TEST(CopyFile, FailureTexts) {
  testkit::TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.Sub("src"), "data"));
  struct Case {
    const char* name;
    std::string source;
    std::string dest;
    const char* lead;
    const char* system_text;
  } cases[] = {
      {"missing source", dir.Sub("missing"), dir.Sub("d1"),
       "Couldn't open source file: ", "No such file or directory"},
      {"source is a folder", dir.path(), dir.Sub("d2"), "Couldn't open source file: ", "Is a directory"},
      {"dest folder missing", dir.Sub("src"), dir.Sub("nowhere/d3"),
       "Couldn't open dest file: ", "No such file or directory"},
      {"dest is a folder", dir.Sub("src"), dir.path(), "Couldn't open dest file: ", "Is a directory"},
      {"device full", dir.Sub("src"), "/dev/full",
       "Writing to output file failed: ", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::Status status = tool::CopyFile(c.source, c.dest);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.text().starts_with(c.lead)) << status.text();
    EXPECT_NE(status.text().find(c.system_text), std::string::npos) << status.text();
  }
  // A failed open of the source creates no destination.
  EXPECT_FALSE(fs::exists(dir.Sub("d1")));
  EXPECT_FALSE(fs::exists(dir.Sub("d2")));
  EXPECT_EQ(ReadFileText(dir.Sub("src")), "data");
}

TEST(InArray, SortsInPlaceAndFinds) {
  struct Case {
    const char* target;
    std::vector<std::string> list;
    bool found;
    std::vector<std::string> sorted;
  } cases[] = {
      {"a", {"b", "a", "c"}, true, {"a", "b", "c"}},
      {"x", {"a", "B"}, false, {"B", "a"}},
      {"a", {}, false, {}},
      {"ab", {"abc", "a"}, false, {"a", "abc"}},
      {"abc", {"abc", "ab"}, true, {"ab", "abc"}},
      {"", {"x", ""}, true, {"", "x"}},
      {"z", {"y"}, false, {"y"}},
      {"é", {"f", "é", "E"}, true, {"E", "f", "é"}},  // byte order: UTF-8 lead bytes sort last
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(tool::InArray(c.target, c.list), c.found);
    EXPECT_EQ(c.list, c.sorted);
  }
}

TEST(RandChar, SizeAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(tool::RandChar(0), "");
  EXPECT_EQ(tool::RandChar(-5), "");
  const std::string text = tool::RandChar(32);
  ASSERT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
}

TEST(RandChar, QuickSuccessiveCallsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(tool::RandChar(16));
  EXPECT_EQ(seen.size(), 2000u);
  // Over many draws every character of the alphabet turns up.
  std::set<char> chars;
  for (const std::string& s : seen) chars.insert(s.begin(), s.end());
  EXPECT_EQ(chars.size(), 62u);
}


// Walks below a folder ------------------------------------------------------------------------------------

// Runs each case twice: with openat2, and component by component as on a kernel without it.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tool::AllowOpenat2(GetParam());
    ASSERT_TRUE(tool::CheckDir(dir_.Sub("root/a/b")).ok());
    ASSERT_TRUE(tool::CheckDir(dir_.Sub("outside")).ok());
    ASSERT_TRUE(WriteFileText(dir_.Sub("root/a/b/f.txt"), "inside"));
    ASSERT_TRUE(WriteFileText(dir_.Sub("outside/f.txt"), "outside"));
    ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), dir_.Sub("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("a", dir_.Sub("root/in").c_str()), 0);
    ASSERT_EQ(::symlink("b/f.txt", dir_.Sub("root/a/link.txt").c_str()), 0);
    root_.Reset(::open(dir_.Sub("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_.valid());
  }
  void TearDown() override { tool::AllowOpenat2(true); }

  testkit::TempDir dir_;
  tool::Fd root_;
};

TEST_P(BeneathTest, OpensWhatLiesBelowAndNoLink) {
  struct Case {
    const char* relative;
    const char* content;  // nullptr: refused
    int error;            // errno of a refusal
  };
  const Case cases[] = {
      {"a/b/f.txt", "inside", 0},
      {"./a//b/f.txt", "inside", 0},
      {"out/f.txt", nullptr, ELOOP},       // a link to a folder outside
      {"in/b/f.txt", nullptr, ELOOP},      // a link to a folder inside: no link is followed at all
      {"a/link.txt", nullptr, ELOOP},      // the last component a link
      {"a/../a/b/f.txt", nullptr, EXDEV},  // ".." is never walked
      {"/etc/passwd", nullptr, EXDEV},
      {"a/missing.txt", nullptr, ENOENT},
      {"a/b/f.txt/x", nullptr, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    tool::Result<tool::Fd> opened = tool::OpenBeneath(root_.get(), c.relative, O_RDONLY);
    if (c.content == nullptr) {
      EXPECT_FALSE(opened.ok());
      EXPECT_EQ(opened.status.text(), tool::Status::FromErrno(std::string("open ") + c.relative, c.error).text());
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.status.text();
    std::string bytes;
    EXPECT_TRUE(tool::ReadRest(opened.value.get(), 100, bytes));
    EXPECT_EQ(bytes, c.content);
  }
  // "" and "." are the folder itself.
  for (const char* self : {"", "."}) {
    tool::Result<tool::Fd> opened = tool::OpenBeneath(root_.get(), self, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(opened.ok()) << opened.status.text();
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(opened.value.get(), &a), 0);
    ASSERT_EQ(::fstat(root_.get(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
}

TEST_P(BeneathTest, MakesMissingFoldersAndNothingThroughALink) {
  struct Case {
    const char* relative;
    bool ok;
    const char* made;  // a path below dir_ that must exist afterwards, or must not when refused
  };
  const Case cases[] = {
      {"a/b", true, "root/a/b"},
      {"a/new/deeper", true, "root/a/new/deeper"},
      {"fresh", true, "root/fresh"},
      {".", true, "root"},
      {"out/new", false, "outside/new"},
      {"in/other", false, "root/a/other"},
      {"../escape", false, "escape"},
      {"a/b/f.txt/sub", false, "root/a/b/f.txt/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    tool::Result<tool::Fd> made = tool::MakeFoldersBeneath(root_.get(), c.relative);
    EXPECT_EQ(made.ok(), c.ok) << made.status.text();
    struct stat info {};
    EXPECT_EQ(::lstat(dir_.Sub(c.made).c_str(), &info) == 0 && S_ISDIR(info.st_mode), c.ok);
    if (c.ok) {
      struct stat opened {};
      ASSERT_EQ(::fstat(made.value.get(), &opened), 0);
      EXPECT_EQ(opened.st_ino, info.st_ino);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, BeneathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("Openat2") : std::string("Walk");
                         });

// Copies under a temporary name ------------------------------------------------------------------------

// The names directly in `folder`, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceWithCopy, ReplacesWholeThroughAHiddenFileAndNeverWritesThroughALink) {
  testkit::TempDir dir;
  const std::string source = dir.Sub("source");
  std::string bytes(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = char(i % 251);
  ASSERT_TRUE(WriteFileText(source, bytes));
  ASSERT_TRUE(tool::CheckDir(dir.Sub("out/busy/inner")).ok());
  ASSERT_TRUE(WriteFileText(dir.Sub("out/copy.bin"), std::string(5 * 1024 * 1024, 'o')));
  ASSERT_TRUE(WriteFileText(dir.Sub("victim"), "keep"));
  ASSERT_EQ(::symlink(dir.Sub("victim").c_str(), dir.Sub("out/link.bin").c_str()), 0);
  tool::Fd out(::open(dir.Sub("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string source;
    std::string name;
    std::string failure;  // the start of the failure's text; "" on success
  };
  const Case cases[] = {
      {source, "copy.bin", ""},         // an existing file is replaced whole
      {source, "link.bin", ""},         // a link at the name is replaced, not written through
      {source, "新 name.bin", ""},
      {dir.Sub("nope"), "n.bin", "Couldn't open source file: open " + dir.Sub("nope")},
      {source, "busy", "Writing to output file failed: rename " + dir.Sub("out/busy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::Status copied = tool::ReplaceWithCopy(c.source, out.get(), dir.Sub("out"), c.name);
    if (c.failure.empty()) {
      ASSERT_TRUE(copied.ok()) << copied.text();
      EXPECT_EQ(ReadFileText(dir.Sub("out/" + c.name)), bytes);
      EXPECT_EQ(::getxattr(dir.Sub("out/" + c.name).c_str(), "user.vostrel.copy", nullptr, 0), -1);
    } else {
      EXPECT_TRUE(copied.text().starts_with(c.failure)) << copied.text();
    }
  }
  EXPECT_EQ(ReadFileText(dir.Sub("victim")), "keep");
  // Nothing else is left: no hidden copy of a success or of a failure.
  EXPECT_EQ(NamesIn(dir.Sub("out")), (std::vector<std::string>{"busy", "copy.bin", "link.bin", "新 name.bin"}));
  // A mode asked for is set.
  ASSERT_TRUE(tool::ReplaceWithCopy(source, out.get(), dir.Sub("out"), "run", {0750}).ok());
  struct stat info {};
  ASSERT_EQ(::stat(dir.Sub("out/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// The id of a process that has ended and been reaped.
int EndedPid() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, argv, envp) != 0) return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(RemoveUnfinishedCopies, OnlyMarkedCopiesOfEndedProcessesGo) {
  testkit::TempDir dir;
  const int ended_pid = EndedPid();
  ASSERT_GT(ended_pid, 0);
  const std::string ended = std::to_string(ended_pid);
  const std::string own = std::to_string(::getpid());
  const std::string running = std::to_string(::getppid());
  struct Entry {
    std::string name;
    std::string mark;  // the pid the copy mark holds; "" for none
    bool stays;
  };
  const Entry entries[] = {
      {".vostrel-copy.part-" + ended + "-0", ended, false},  // a killed client's unfinished copy
      {".vostrel-copy.part-" + ended + "-17", ended, false},
      {".vostrel-copy.part-" + ended + "-1", "", true},  // a user's file of that name: no mark
      {".vostrel-copy.part-" + ended + "-2", own, true},  // the mark of another process than the name's
      {".vostrel-copy.part-" + own + "-3", own, true},    // this process's own
      {".vostrel-copy.part-" + running + "-3", running, true},
      {".vostrel-copy.part-" + ended, ended, true},  // not a name of a copy
      {".vostrel-copy.part-" + ended + "-x", ended, true},
      {".vostrel-copy.part-" + ended + "-1.jpg", ended, true},
      {".vostrel-" + ended + "-1.part", ended, true},
      {"photo.jpg", ended, true},
  };
  for (const Entry& entry : entries) {
    ASSERT_TRUE(WriteFileText(dir.Sub(entry.name), "bytes"));
    if (entry.mark.empty()) continue;
    ASSERT_EQ(::setxattr(dir.Sub(entry.name).c_str(), "user.vostrel.copy", entry.mark.data(), entry.mark.size(),
                         0),
              0);
  }
  // A folder under such a name is the user's, never a copy.
  ASSERT_TRUE(tool::CheckDir(dir.Sub(".vostrel-copy.part-" + ended + "-5")).ok());
  tool::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> removed = tool::RemoveUnfinishedCopies(folder.get());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".vostrel-copy.part-" + ended + "-0", ".vostrel-copy.part-" + ended + "-17"}));
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(fs::exists(dir.Sub(entry.name)), entry.stays);
  }
  EXPECT_TRUE(fs::is_directory(dir.Sub(".vostrel-copy.part-" + ended + "-5")));
}

// A client killed at any moment of a copy leaves nothing under a copy name that the next batch into the
// folder would not remove: the name appears only once the copy carries its mark.
TEST(RemoveUnfinishedCopies, ACopyKilledTheMomentItsNameAppearsIsRemoved) {
  testkit::TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.Sub("source"), std::string(64 * 1024, 'x')));
  ASSERT_TRUE(tool::CheckDir(dir.Sub("out")).ok());
  tool::Fd folder(::open(dir.Sub("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  tool::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.Sub("out").c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0;; ++n) {
        (void)tool::ReplaceWithCopy(dir.Sub("source"), folder.get(), dir.Sub("out"), "copy-" + std::to_string(n % 4),
                                    {});
      }
    }
    // Killed as soon as the first copy name shows.
    alignas(inotify_event) char events[4096];
    bool seen = false;
    while (!seen) {
      pollfd ready{watch.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no copy was made";
      const ssize_t got = ::read(watch.get(), events, sizeof events);
      ASSERT_GT(got, 0) << std::strerror(errno);
      for (ssize_t at = 0; at < got && !seen;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        seen = event->len > 0 && std::string_view(event->name).starts_with(tool::kCopyPrefix);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (::read(watch.get(), events, sizeof events) > 0) {
    }  // the killed child's later names: the next round waits for its own child's first
    (void)tool::RemoveUnfinishedCopies(folder.get());
    for (const std::string& name : NamesIn(dir.Sub("out"))) {
      EXPECT_FALSE(name.starts_with(tool::kCopyPrefix)) << name << " was left";
    }
  }
}

// Descriptors and reads ----------------------------------------------------------------------------------

TEST(Fd, OwnershipMovesAndCloses) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  tool::Fd write_end(pipe_ends[1]);
  {
    tool::Fd read_end(pipe_ends[0]);
    tool::Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), pipe_ends[0]);
    tool::Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), pipe_ends[0]);
    const int raw = assigned.Release();
    EXPECT_FALSE(assigned.valid());
    assigned.Reset(raw);
  }
  // The read end is closed: writing now fails with EPIPE (SIGPIPE ignored for the test).
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(tool::WriteFully(write_end.get(), "x", 1));
  EXPECT_EQ(errno, EPIPE);
}

TEST(CopyRestAndReadRest, WholeFilesFromWhereTheyStand) {
  testkit::TempDir dir;
  std::string bytes(300 * 1024 + 5, 'q');
  for (size_t i = 0; i < bytes.size(); i += 97) bytes[i] = char(i % 253);
  ASSERT_TRUE(WriteFileText(dir.Sub("in"), bytes));
  tool::Fd in(::open(dir.Sub("in").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(in.get(), 5, SEEK_SET), 5);
  {
    tool::Fd out(::open(dir.Sub("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(tool::CopyRest(in.get(), out.get()), 0);
  }
  EXPECT_EQ(ReadFileText(dir.Sub("out")), bytes.substr(5));
  // Into a pipe (no kernel copy between a file and a pipe on every kernel): read and write take over.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  tool::Fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  ASSERT_TRUE(WriteFileText(dir.Sub("small"), "small file"));
  tool::Fd small(::open(dir.Sub("small").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(tool::CopyRest(small.get(), write_end.get()), 0);
  write_end.Close();
  std::string got;
  EXPECT_TRUE(tool::ReadRest(read_end.get(), 100, got));
  EXPECT_EQ(got, "small file");
  // More than the limit: EFBIG.
  tool::Fd again(::open(dir.Sub("in").c_str(), O_RDONLY | O_CLOEXEC));
  std::string cut;
  EXPECT_FALSE(tool::ReadRest(again.get(), 1000, cut));
  EXPECT_EQ(errno, EFBIG);
}

}  // namespace
