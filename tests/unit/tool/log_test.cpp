#include "tool/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace {

using testkit::ReadFileText;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Declared first: the log goes to standard error only until a file has been opened in this process.
TEST(Log, WithoutFileGoesToStandardErrorAsDateTimeMessage) {
  testkit::TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(dir.Sub("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    tool::Log("to the console");
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(std::regex_match(ReadFileText(dir.Sub("stderr")),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to the console\n)")))
      << ReadFileText(dir.Sub("stderr"));
}

TEST(Log, LineLayout) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("today.log");
  ASSERT_TRUE(tool::InitLog(path));
  const int line = __LINE__ + 1;
  tool::Log("hello 世界");
  tool::Log("joined ", "text");
  const std::vector<std::string> lines = Lines(ReadFileText(path));  // in the file as soon as Log returns
  ASSERT_EQ(lines.size(), 2u);
  const std::string where = std::string(__FILE__) + ":" + std::to_string(line);
  const std::regex layout(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
  EXPECT_EQ(match[1].str(), where + ": hello 世界");
  ASSERT_TRUE(std::regex_match(lines[1], match, layout)) << lines[1];
  EXPECT_EQ(match[1].str(), std::string(__FILE__) + ":" + std::to_string(line + 1) + ": joined text");
  // The source file relative to the repository: the build maps the machine's folders away.
  EXPECT_NE(std::string(__FILE__).front(), '/');
  EXPECT_NE(lines[0].find("tests/unit/tool/log_test.cpp:"), std::string::npos) << lines[0];
}

TEST(Log, FailedOpenKeepsTheCurrentFile) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("a.log");
  ASSERT_TRUE(tool::InitLog(path));
  EXPECT_FALSE(tool::InitLog(dir.Sub("missing/b.log")));
  tool::Log("still here");
  EXPECT_NE(ReadFileText(path).find("still here"), std::string::npos);
}

TEST(Log, AppendsToExistingContent) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("a.log");
  ASSERT_TRUE(testkit::WriteFileText(path, "earlier line\n"));
  ASSERT_TRUE(tool::InitLog(path));
  tool::Log("later");
  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

// Lines written soon arrive whole, once each and in the order written: ahead of the next Log line
// (whichever thread writes it), and with FlushLog.
TEST(Log, LinesWrittenSoonKeepTheirOrder) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("soon.log");
  ASSERT_TRUE(tool::InitLog(path));
  tool::LogSoon("soon ", "1");
  tool::LogSoon("soon ", "2\nforged");
  std::thread([] { tool::Log("now 3"); }).join();
  tool::LogSoon("soon ", "4");
  tool::FlushLog();
  tool::FlushLog();  // nothing held: writes nothing
  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), 4u) << ReadFileText(path);
  const char* endings[] = {": soon 1", ": soon 2\\nforged", ": now 3", ": soon 4"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(endings[i])) << lines[i];
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )")))
        << lines[i];
  }
}

// Two processes, each with two threads, append long lines to one file: every line arrives whole.
TEST(Log, ConcurrentWritersNeverTearLines) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("shared.log");
  constexpr int kLinesPerThread = 300;
  const std::string filler(2000, 'x');
  auto write_lines = [&](char tag) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          tool::Log(std::string(1, tag) + std::to_string(t) + ":", filler + "|end");
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  ASSERT_TRUE(tool::InitLog(path));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_lines('C');
    _exit(0);
  }
  write_lines('P');
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), 4u * kLinesPerThread);
  // Checked by hand: std::regex recurses per character and would overflow on lines this long.
  const std::regex head(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+\.cpp:\d+)");
  const std::string tail = filler + "|end";
  int bad = 0;
  for (const std::string& line : lines) {
    const size_t colon = line.find(": ");
    const std::string message = colon == std::string::npos ? "" : line.substr(colon + 2);
    const bool whole = colon != std::string::npos && std::regex_match(line.substr(0, colon), head) &&
                       message.size() == 3 + tail.size() && (message[0] == 'C' || message[0] == 'P') &&
                       message.compare(3, std::string::npos, tail) == 0;
    bad += whole ? 0 : 1;
  }
  EXPECT_EQ(bad, 0);
}

// A name from outside holding line breaks or other control characters stays on its one line, written
// visibly; ordinary text, UTF-8 included, is unchanged.
TEST(Log, ControlCharactersCannotForgeALine) {
  const struct Case {
    const char* label;
    std::string message;
    std::string written;
  } cases[] = {
      {"line feed", "entry a\n2021/06/09 09:26:53.004127 /src/x.cpp:1: forged",
       "entry a\\n2021/06/09 09:26:53.004127 /src/x.cpp:1: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other controls and DEL", std::string("nul\0 esc\x1b[2J del\x7f", 17),
       "nul\\u0000 esc\\u001b[2J del\\u007f"},
      {"next line and separators", "a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
      {"ordinary text", "数据 \\ é ☃", "数据 \\ é ☃"},
  };
  testkit::TempDir dir;
  const std::string path = dir.Sub("escaped.log");
  ASSERT_TRUE(tool::InitLog(path));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tool::EscapeControls(c.message), c.written);
    tool::Log("name: ", c.message);
  }
  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_TRUE(lines[i].ends_with(": name: " + cases[i].written)) << lines[i];
  }
}

// Bidirectional controls would make a viewer show a name in another order than it was written
// ("invoice\u202egpj.exe" reads as "invoiceexe.jpg"): they are written as escapes like line breaks. A byte
// that is not part of valid UTF-8 becomes U+FFFD, so a log line is always valid UTF-8; characters next
// to those ranges pass unchanged.
TEST(Log, BidiControlsAndInvalidBytesAreWrittenVisibly) {
  const struct Case {
    const char* label;
    std::string message;
    std::string written;
  } cases[] = {
      {"right-to-left override", "invoice\u202egpj.exe", "invoice\\u202egpj.exe"},
      {"embeddings, overrides and pop", "\u202a\u202b\u202c\u202d\u202e",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"neighbours of the ranges", "\u200d\u2010\u2029x\u202f\u2065\u206a\u061b",
       "\u200d\u2010\\u2029x\u202f\u2065\u206a\u061b"},
      {"a byte that starts nothing", "a\xff-\xfe", "a\ufffd-\ufffd"},
      {"a stray continuation byte", "a\x80-", "a\ufffd-"},
      {"a sequence cut short", "a\xe2\x80-\xe2", "a\ufffd\ufffd-\ufffd"},
      {"an overlong form", "\xc0\xaf/", "\ufffd\ufffd/"},
      {"a surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"a bidi control cut short", "\xe2\x80\n", "\ufffd\ufffd\\n"},
      {"four-byte characters", "\U0001f600 \U0010ffff", "\U0001f600 \U0010ffff"},
  };
  testkit::TempDir dir;
  const std::string path = dir.Sub("bidi.log");
  ASSERT_TRUE(tool::InitLog(path));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tool::EscapeControls(c.message), c.written);
    // Escaping what is escaped already changes nothing: the updater's answer lines go through twice.
    EXPECT_EQ(tool::EscapeControls(c.written), c.written);
    tool::Log("name: ", c.message);
  }
  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_TRUE(lines[i].ends_with(": name: " + cases[i].written)) << lines[i];
  }
}

// The escapes are JSON's own: the updater's JSON answer line stays the same JSON once escaped.
TEST(Log, EscapedJsonIsTheSameJson) {
  const std::string json = "{\"new_description\":\"a\x7f b\u2028 c\u0085 \\n \u6570\"}";
  const std::string escaped = tool::EscapeControls(json);
  EXPECT_NE(escaped, json);
  EXPECT_EQ(nlohmann::json::parse(escaped), nlohmann::json::parse(json));
}

}  // namespace
