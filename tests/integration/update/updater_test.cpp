// The built updater, run as a child in a working folder of its own, against a loopback update server
// that checks each request and answers as the case needs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "update_testkit.h"
#include "updater_fixture.h"

namespace {

using testkit::ReadFileText;
using testkit::WriteFileText;
using update_test::Outcome;
using update_test::ZipItem;
using update_test::AValidPackage;
using update_test::ClientScript;
using update_test::Exists;
using update_test::SecondsSince;
using update_test::UpdaterTest;
using update_test::tool_fd;

using update_test::kApiId;
using update_test::kAppCode;
using update_test::kSecret;

TEST_F(UpdaterTest, SendsTheSignedFormRequest) {
  SetAnswer("{}");
  const Outcome outcome = Run(CheckArgs("checkupdate", "1.0 beta&"));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.code, 0);
  const std::vector<update_test::SeenRequest> seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, std::string("/api/") + kApiId);
  EXPECT_EQ(seen[0].body, "app_code=1000000001&version=1.0+beta%26");
  std::map<std::string, std::string> headers(seen[0].headers.begin(), seen[0].headers.end());
  EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(headers["Version"], "V11");
  // Signed raw, with the trailing "&" of the version cut, and the secret appended.
  EXPECT_EQ(headers["Access-Token"],
            update_test::Md5Of(std::string("app_code=1000000001&version=1.0 beta") + kSecret));
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
  }
  EXPECT_EQ(seen[0].body.find(kSecret), std::string::npos);
}

TEST_F(UpdaterTest, NoUsableAnswerMeansNoUpdate) {
  struct Case {
    const char* label;
    std::string answer;
    int delay_seconds;
    bool server_down;
  } const cases[] = {
      {"code other than 200", R"({"code":404,"data":{"new_id":"42"}})", 0, false},
      {"empty new_id", R"({"code":200,"data":{"new_id":""}})", 0, false},
      {"code as a string", R"({"code":"200","data":{"new_id":"42"}})", 0, false},
      {"not JSON", "<html>busy</html>", 0, false},
      {"slower than five seconds", R"({"code":200,"data":{"new_id":"42"}})", 8, false},
      {"server down", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetAnswer(c.answer, c.delay_seconds);
    update_test::RunOptions options = Options();
    if (c.server_down) options.env["VOSTREL_UPDATE_URL"] = "http://127.0.0.1:1";
    for (const char* command : {"checkupdate", "checkupdatedown"}) {
      SCOPED_TRACE(command);
      const auto start = std::chrono::steady_clock::now();
      const Outcome outcome = update_test::RunUpdater(options, CheckArgs(command));
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.code, 0);
      EXPECT_LT(SecondsSince(start), 7.5);  // the five-second limit of the request holds
      EXPECT_FALSE(Exists(PackageFolder()));
    }
  }
}

TEST_F(UpdaterTest, CheckUpdateAnswersTheVersionAndTouchesNoPackage) {
  AnnounceUpdate(AValidPackage());
  const Outcome outcome = Run(CheckArgs("checkupdate"));
  EXPECT_EQ(outcome.out, ExpectedJson(""));
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(Downloads(), 0);
  EXPECT_FALSE(Exists(PackageFolder()));
}

TEST_F(UpdaterTest, CheckUpdateDownFetchesTheCheckedPackageOnce) {
  const std::string package = AValidPackage();
  AnnounceUpdate(package);
  const Outcome first = Run(CheckArgs("checkupdatedown"));
  EXPECT_EQ(first.out, ExpectedJson(PackagePath()));
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(ReadFileText(PackagePath()), package);
  const Outcome second = Run(CheckArgs("checkupdatedown"));
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(Downloads(), 1);
  // Only the package itself lies in the package folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(PackageFolder()), {}), 1);
}

TEST_F(UpdaterTest, PackageAlreadyInPlaceIsKeptAndAStaleOneReplaced) {
  const std::string package = AValidPackage();
  AnnounceUpdate(package);
  std::filesystem::create_directories(PackageFolder());
  ASSERT_TRUE(WriteFileText(PackagePath(), package));
  EXPECT_EQ(Run(CheckArgs("checkupdatedown")).out, ExpectedJson(PackagePath()));
  EXPECT_EQ(Downloads(), 0);

  ASSERT_TRUE(WriteFileText(PackagePath(), "the package of an older version"));
  EXPECT_EQ(Run(CheckArgs("checkupdatedown")).out, ExpectedJson(PackagePath()));
  EXPECT_EQ(Downloads(), 1);
  EXPECT_EQ(ReadFileText(PackagePath()), package);
}

TEST_F(UpdaterTest, MismatchingDownloadLeavesNothingBehind) {
  const std::string package = AValidPackage();
  struct Case {
    const char* label;
    std::string md5, sha1;
  } const cases[] = {
      {"md5 differs", std::string(32, '0'), ""},
      {"sha1 differs", "", std::string(40, '0')},
      {"md5 missing", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AnnounceUpdate(package, c.md5 == "-" ? "" : c.md5, c.sha1);
    if (c.md5 == "-") {  // an answer without "md5" at all
      nlohmann::json answer = nlohmann::json::parse(server_.Answer());
      answer["data"]["file_hash"].erase("md5");
      SetAnswer(answer.dump());
    }
    const Outcome outcome = Run(CheckArgs("checkupdatedown"));
    EXPECT_TRUE(outcome.out.starts_with("ERROR:package check failed")) << outcome.out;
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(PackageFolder()), {}), 0);
  }
}

// A package download that fails says why in a few words first: nobody listening, a certificate the
// updater does not trust, a server that answers with an error. The run ends as every failed download
// does: one answer line, exit code 1, no package.
TEST_F(UpdaterTest, FailedDownloadSaysItsReason) {
  testkit::TempDir certs;
  const tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(certs.path());
  ASSERT_TRUE(tls.ok()) << tls.status.text();
  testkit::LoopbackServer secure(tls.value), plain;
  for (testkit::LoopbackServer* server : {&secure, &plain}) {
    server->http().Get("/pkg.zip", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  }
  ASSERT_TRUE(secure.Start().ok());
  ASSERT_TRUE(plain.Start().ok());
  // A loopback port nothing listens on: bound, then closed.
  const int closed_port = [] {
    testkit::LoopbackServer gone;
    return gone.Start().ok() ? gone.port() : 1;
  }();
  const std::string package = AValidPackage();
  const struct Case {
    const char* label;
    std::string down_url;
    std::string answer;
  } cases[] = {
      {"nobody listens", "http://127.0.0.1:" + std::to_string(closed_port) + "/pkg.zip",
       "ERROR:package download failed, no connection: "},
      {"certificate of an authority not handed over", secure.Url("/pkg.zip"),
       "ERROR:package download failed, certificate not trusted: "},
      {"500", plain.Url("/pkg.zip"),
       "ERROR:package download failed, the server answered with an error: download failed: HTTP status 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetAnswer(update_test::UpdateAnswer(c.down_url, update_test::Md5Of(package), update_test::Sha1Of(package)));
    const Outcome outcome = Run(CheckArgs("checkupdatedown"));
    EXPECT_TRUE(outcome.out.starts_with(c.answer)) << outcome.out;
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
    EXPECT_EQ(outcome.code, 1);
    EXPECT_FALSE(Exists(PackagePath()));
  }
  // An update server nobody answers for: no answer line, as ever, and the log says why.
  const std::string app = dir_.Sub("app");
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(update_test::UpdaterPath(), app + "/update");
  update_test::RunOptions options = Options();
  options.program = app + "/update";
  options.env["VOSTREL_UPDATE_URL"] = "http://127.0.0.1:" + std::to_string(closed_port);
  const Outcome unreachable = update_test::RunUpdater(options, CheckArgs("checkupdatedown"));
  EXPECT_EQ(unreachable.out, "");
  EXPECT_EQ(unreachable.code, 0);
  std::string log;
  for (const auto& item : std::filesystem::directory_iterator(app + "/logs")) log += ReadFileText(item.path());
  EXPECT_NE(log.find("update server request failed, no connection: "), std::string::npos) << log;
}

TEST_F(UpdaterTest, UnfinishedDownloadIsNeverTheInstalledPackage) {
  std::string package = AValidPackage();
  package += std::string(1 << 20, '\0');  // room for a first half on its own; the digests still match
  AnnounceUpdate(package);
  server_.Hold();
  Outcome outcome;
  std::thread check([&] { outcome = Run(CheckArgs("checkupdatedown")); });
  bool partial_seen = false;
  for (int i = 0; i < 500 && !partial_seen; ++i) {
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(PackageFolder(), ignored)) {
      partial_seen = partial_seen || item.path().filename().string().find(".download-") != std::string::npos;
    }
    if (!partial_seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(partial_seen);
  // An installation started now finds no package.
  EXPECT_EQ(Run({"doupdate", "0", ""}).out, "ERROR:tmp file is not exist\n");
  server_.Release();
  check.join();
  EXPECT_EQ(outcome.out, ExpectedJson(PackagePath()));
  EXPECT_EQ(ReadFileText(PackagePath()), package);
}

TEST_F(UpdaterTest, AnswerLinesReachTheLogAndTheSecretNeverDoes) {
  // A copy of the updater in a folder of its own, so that its logs/ folder is this test's alone.
  const std::string app = dir_.Sub("app");
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(update_test::UpdaterPath(), app + "/update");
  update_test::RunOptions options = Options();
  options.program = app + "/update";
  AnnounceUpdate(AValidPackage());
  const Outcome found = update_test::RunUpdater(options, CheckArgs("checkupdatedown"));
  SetAnswer(R"({"code":200,"data":{"new_id":"1","down_url":")" + server_.Url("/missing") + R"("}})");
  const Outcome failed = update_test::RunUpdater(options, CheckArgs("checkupdatedown"));
  ASSERT_EQ(found.code, 0);
  ASSERT_EQ(failed.code, 1);
  std::string log;
  for (const auto& item : std::filesystem::directory_iterator(app + "/logs"))
    log += ReadFileText(item.path());
  for (const std::string& line : {found.out, failed.out}) {
    EXPECT_NE(log.find(": " + line), std::string::npos) << line;  // the whole line, then the line feed
  }
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ((found.out + found.err + failed.out + failed.err).find(kSecret), std::string::npos);
}

// Every answer line and exit code the updater has, each once.
TEST_F(UpdaterTest, AnswerLinesAndExitCodes) {
  struct Case {
    const char* label;
    std::function<std::vector<std::string>()> arrange;  // prepares the case and gives the arguments
    std::string answer;                                 // the whole output, or its beginning
    bool whole;
    int code;
    std::function<void()> after = [] {};
  };
  pid_t sleeper = -1;
  const std::string package = AValidPackage();
  AnnounceUpdate(package);  // the expected answers below are made from it
  const Case cases[] = {
      {"no command", [] { return std::vector<std::string>{}; },
       "ERROR:No enough params:update cmd [app_code/pid] [version] [api] [secret]\n", true, 1},
      {"command in other letter case", [&] { return CheckArgs("checkUpdate"); }, "ERROR:Unknow command \n",
       true, 0},
      {"command with a trailing blank", [&] { return CheckArgs("doupdate "); }, "ERROR:Unknow command \n",
       true, 0},
      {"check with too few values",
       [] {
         return std::vector<std::string>{"checkupdatedown", "1", "2", "3"};
       },
       "ERROR:No enough params:update cmd app_code version api secret\n", true, 1},
      {"package folder cannot be made",
       [&] {
         AnnounceUpdate(package);
         EXPECT_TRUE(WriteFileText(cache_, "a file where the cache folder belongs"));
         return CheckArgs("checkupdatedown");
       },
       "ERROR:", false, 1, [&] { std::filesystem::remove(cache_); }},
      {"download fails",
       [&] {
         AnnounceUpdate(package, "", "", "/missing");
         return CheckArgs("checkupdatedown");
       },
       "ERROR:", false, 1, [&] { EXPECT_FALSE(Exists(PackagePath())); }},
      {"package does not match",
       [&] {
         AnnounceUpdate(package, std::string(32, 'a'));
         return CheckArgs("checkupdatedown");
       },
       "ERROR:package check failed", false, 1, [&] { EXPECT_FALSE(Exists(PackagePath())); }},
      {"update exists",
       [&] {
         AnnounceUpdate(package);
         return CheckArgs("checkupdatedown");
       },
       ExpectedJson(PackagePath()), true, 0, [&] { std::filesystem::remove_all(cache_); }},
      {"no update",
       [&] {
         SetAnswer(R"({"code":200,"data":{"new_id":""}})");
         return CheckArgs("checkupdate");
       },
       "", true, 0},
      {"doupdate without a process id", [] { return std::vector<std::string>{"doupdate"}; },
       "ERROR:No enough params:update doupdate pid\n", true, 1},
      {"client never exits",
       [&] {
         PlacePackage({{"new.txt", "new"}});
         sleeper = update_test::StartChild({"/bin/sleep", "60"});
         return std::vector<std::string>{"doupdate", std::to_string(sleeper), "vostrel"};
       },
       "ERROR:Wait time out\n", true, 1,
       [&] {
         update_test::EndChild(sleeper);
         EXPECT_FALSE(Exists(work_ + "/new.txt"));
         std::filesystem::remove_all(cache_);
       }},
      {"no package",
       [] {
         return std::vector<std::string>{"doupdate", "0", "vostrel"};
       },
       "ERROR:tmp file is not exist\n", true, 1},
      {"package cannot be inspected",
       [&] {
         std::filesystem::create_directories(cache_);
         EXPECT_TRUE(WriteFileText(PackageFolder(), "a file where the package folder belongs"));
         return std::vector<std::string>{"doupdate", "0", "vostrel"};
       },
       "ERROR:stat " + PackagePath() + ": Not a directory\n", true, 1,
       [&] { std::filesystem::remove_all(cache_); }},
      {"package is no archive",
       [&] {
         PrepareOldClient();
         std::filesystem::create_directories(PackageFolder());
         EXPECT_TRUE(WriteFileText(PackagePath(), "not a zip"));
         return std::vector<std::string>{"doupdate", "0", "vostrel"};
       },
       "ERROR:open " + PackagePath() + ": Not a zip archive\n", true, 0,
       [&] {
         EXPECT_EQ(Mark(), "v1\n");
         std::filesystem::remove(work_ + "/mark");
         std::filesystem::remove_all(cache_);
       }},
      {"copying fails",
       [&] {
         // Folders nested deeper than the open-file limit lets the copy list.
         std::vector<ZipItem> items;
         std::string folder;
         for (int depth = 0; depth < 24; ++depth) {
           folder += "d/";
           items.push_back({folder, "", true});
         }
         items.push_back({folder + "deep.txt", "deep"});
         PlacePackage(items);
         return std::vector<std::string>{"doupdate", "0", "vostrel"};
       },
       "ERROR: open ", false, 1,
       [&] {
         EXPECT_EQ(Mark(), "v1\n");
         std::filesystem::remove(work_ + "/mark");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> args = c.arrange();
    update_test::RunOptions options = Options();
    if (std::string(c.label) == "copying fails") options.fd_limit = 16;  // the shell of the client needs 10
    const Outcome outcome = update_test::RunUpdater(options, args);
    if (c.whole) {
      EXPECT_EQ(outcome.out, c.answer);
    } else {
      EXPECT_TRUE(outcome.out.starts_with(c.answer)) << outcome.out;
      EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
    }
    EXPECT_EQ(outcome.code, c.code) << outcome.err;
    c.after();
  }
}

TEST_F(UpdaterTest, InstallsOnceTheClientHasExitedAndStartsItAgain) {
  PrepareOldClient();
  PlacePackage({{"vostrel", ClientScript("v2"), false, 0100755},
                {"update", "new updater", false, 0100755},
                {"sub", "", true},
                {"sub/update", "deeper updater"},
                {"sub/deep", "", true},
                {"sub/deep/data.txt", "data"},
                {"Update", "other letter case"}});
  // A file left in the unpack folder by an earlier installation does not travel along.
  std::filesystem::create_directories(PackagePath() + "_unpack");
  ASSERT_TRUE(WriteFileText(PackagePath() + "_unpack/stale.txt", "stale"));
  const pid_t client = update_test::StartChild({"/bin/sleep", "1.5"});
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = Run({"doupdate", std::to_string(client), "vostrel"});
  const double waited = SecondsSince(start);
  update_test::EndChild(client);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 8.0);
  EXPECT_EQ(Mark(), "v2\n");
  EXPECT_TRUE(update_test::IsExecutable(work_ + "/vostrel"));
  EXPECT_EQ(ReadFileText(work_ + "/update"), "old updater");
  EXPECT_EQ(ReadFileText(work_ + "/update.tmp"), "new updater");
  EXPECT_EQ(ReadFileText(work_ + "/Update"), "other letter case");
  EXPECT_EQ(ReadFileText(work_ + "/sub/update"), "deeper updater");
  EXPECT_EQ(ReadFileText(work_ + "/sub/deep/data.txt"), "data");
  EXPECT_FALSE(Exists(work_ + "/stale.txt"));
  EXPECT_FALSE(update_test::IsExecutable(work_ + "/sub/update"));
  EXPECT_TRUE(Exists(PackagePath()));  // the package stays for a later installation
}

TEST_F(UpdaterTest, ProcessIdThatIsNoRunningProcessDoesNotWait) {
  for (const char* pid : {"0", "-7", "abc", "12x"}) {
    SCOPED_TRACE(pid);
    PlacePackage({{"new.txt", pid}});
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = Run({"doupdate", pid});
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(ReadFileText(work_ + "/new.txt"), pid);
  }
}

TEST_F(UpdaterTest, MissingOrUnknownProgramNameStartsNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"doupdate", "0"}, {"doupdate", "0", ""}, {"doupdate", "0", "no-such-client"}}) {
    SCOPED_TRACE(args.size() > 2 ? args[2] : "(none)");
    PrepareOldClient();
    PlacePackage({{"new.txt", "new"}});
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(ReadFileText(work_ + "/new.txt"), "new");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Exists(work_ + "/mark"));
  }
}

TEST_F(UpdaterTest, BrokenPackagesInstallNothingButTheClientStartsAgain) {
  struct Case {
    const char* label;
    std::vector<ZipItem> items;
    std::string answer;
    bool damage;  // flip a byte of the stored "data.bin"
  };
  const std::string data(4000, 'Z');
  const Case cases[] = {
      {"climbing entry",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"../../evil.txt", "evil"}},
       "ERROR:illegal file path in package: ../../evil.txt\n",
       false},
      {"absolute entry",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"/evil.txt", "evil"}},
       "ERROR:illegal file path in package: /evil.txt\n",
       false},
      {"bad CRC",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"data.bin", data, false, 0, true}},
       "",
       true},
      {"entry name with a line break that would forge a second answer line",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"../evil.txt\nERROR:forged\r", "evil"}},
       "ERROR:illegal file path in package: ../evil.txt\\nERROR:forged\\r\n",
       false},
      {"entry name whose bidirectional controls would show it in another order",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"../invoice\u202egpj.exe\u2066", "evil"}},
       "ERROR:illegal file path in package: ../invoice\\u202egpj.exe\\u2066\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PrepareOldClient();
    PlacePackage(c.items);
    if (c.damage) {
      std::string bytes = ReadFileText(PackagePath());
      bytes[bytes.find(data) + 10] = 'Y';
      ASSERT_TRUE(WriteFileText(PackagePath(), bytes));
    }
    const Outcome outcome = Run({"doupdate", "0", "vostrel"});
    if (c.answer.empty()) {
      EXPECT_TRUE(outcome.out.starts_with("ERROR:read data.bin in ")) << outcome.out;
      EXPECT_NE(outcome.out.find("CRC error"), std::string::npos) << outcome.out;
    } else {
      EXPECT_EQ(outcome.out, c.answer);
    }
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(Mark(), "v1\n");  // the old client, started again
    std::filesystem::remove(work_ + "/mark");
    EXPECT_FALSE(Exists(dir_.Sub("evil.txt")));
    EXPECT_FALSE(Exists(cache_ + "/evil.txt"));
    EXPECT_FALSE(Exists(work_ + "/data.bin"));
  }
}

// Unmounts a file system mounted by the test when it goes.
class Mounted {
 public:
  explicit Mounted(std::string path) : path_(std::move(path)) {}
  ~Mounted() { ::umount2(path_.c_str(), MNT_DETACH); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string path_;
};

// The installation lies on a small file system (a tmpfs of 2 MB with 16 inodes, the working folder and
// the new folder made beside it on it) that cannot take the update: the new files are more bytes than
// it holds, or more files than it has inodes left, or they fit but would leave less than the reserve.
// The installation answers "ERROR: " with the reason and exit code 1, every file stays old, nothing of
// it stays behind, and the old client is started again. A package that fits is installed on the same
// disk.
TEST_F(UpdaterTest, FullDiskLeavesEveryFileOld) {
  const std::string disk = dir_.Sub("disk");
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,nr_inodes=16,mode=0755") != 0) {
    GTEST_SKIP() << "no small file system for the full-disk case: mounting a tmpfs failed ("
                 << std::strerror(errno) << ")";
  }
  const Mounted mounted(disk);
  work_ = disk + "/work";
  std::filesystem::create_directories(work_);
  std::string half(800 * 1024, '\0');
  for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<ZipItem> many = {{"vostrel", ClientScript("v2"), false, 0100755}, {"sub", "", true}};
  for (int i = 0; i < 20; ++i) many.push_back({"sub/f" + std::to_string(i), "new " + std::to_string(i)});
  const struct Case {
    const char* label;
    std::vector<ZipItem> items;
    const char* reserve;  // VOSTREL_INSTALL_FREE_RESERVE; nullptr: the default
    std::string answer;   // the beginning of the answer line; empty when the update installs
  } cases[] = {
      {"more bytes than the disk holds",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"big-1.bin", big, false, 0, true}},
       nullptr,
       "ERROR: not enough free space in " + work_},
      {"more files than the disk has inodes", many, "0", "ERROR: write " + work_},
      {"room for the files but not for the reserve",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"half.bin", half, false, 0, true}},
       "1500000",
       "ERROR: not enough free space in " + work_},
      {"an update that fits",
       {{"vostrel", ClientScript("v2"), false, 0100755}, {"small.txt", "new"}},
       "0",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PrepareOldClient();
    PlacePackage(c.items);
    update_test::RunOptions options = Options();
    if (c.reserve != nullptr) options.env["VOSTREL_INSTALL_FREE_RESERVE"] = c.reserve;
    const Outcome outcome = update_test::RunUpdater(options, {"doupdate", "0", "vostrel"});
    auto names = [&] {
      std::vector<std::string> found;
      for (const auto& item : std::filesystem::directory_iterator(work_)) {
        found.push_back(item.path().filename().string());
      }
      std::sort(found.begin(), found.end());
      return found;
    };
    if (c.answer.empty()) {
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.code, 0);
      EXPECT_EQ(Mark(), "v2\n");
      EXPECT_EQ(ReadFileText(work_ + "/small.txt"), "new");
    } else {
      EXPECT_TRUE(outcome.out.starts_with(c.answer)) << outcome.out;
      EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
      EXPECT_EQ(outcome.code, 1);
      EXPECT_EQ(Mark(), "v1\n");  // the old client, whole, started again
      EXPECT_EQ(ReadFileText(work_ + "/update"), "old updater");
      // Nothing new and nothing half-made stays: no new file, no folder, no temporary file.
      EXPECT_EQ(names(), (std::vector<std::string>{"mark", "update", "vostrel"}));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk), {}), 1);  // the folder alone
    }
    std::filesystem::remove(work_ + "/mark");
    std::filesystem::remove(work_ + "/small.txt");
    std::filesystem::remove(work_ + "/update.tmp");
  }
}

// Every refusal after the wait starts the client of the working folder again, the old one whole: no
// package folder, no package, a package that cannot be inspected, a planted package folder.
TEST_F(UpdaterTest, EveryRefusalAfterTheWaitStartsTheOldClientAgain) {
  struct Case {
    const char* label;
    std::function<void(update_test::RunOptions&)> arrange;
    std::string answer;
  };
  const Case cases[] = {
      {"no package folder can be named",
       [](update_test::RunOptions& options) {
         options.env["XDG_CACHE_HOME"] = "";
         options.env["HOME"] = "";
       },
       "ERROR:tmp file is not exist\n"},
      {"no package", [](update_test::RunOptions&) {}, "ERROR:tmp file is not exist\n"},
      {"package cannot be inspected",
       [&](update_test::RunOptions&) {
         std::filesystem::create_directories(cache_);
         ASSERT_TRUE(WriteFileText(PackageFolder(), "a file where the package folder belongs"));
       },
       "ERROR:stat " + PackagePath() + ": Not a directory\n"},
      {"package folder others may write into",
       [&](update_test::RunOptions&) {
         PlacePackage({{"vostrel", ClientScript("v2"), false, 0100755}});
         ::chmod(PackageFolder().c_str(), 0777);
       },
       "ERROR:package folder " + PackageFolder() + " refused: others may write into it (mode 0777)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PrepareOldClient();
    update_test::RunOptions options = Options();
    c.arrange(options);
    const Outcome outcome = update_test::RunUpdater(options, {"doupdate", "0", "vostrel"});
    EXPECT_EQ(outcome.out, c.answer);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(Mark(), "v1\n");
    std::filesystem::remove(work_ + "/mark");
    std::filesystem::remove_all(cache_);
  }
}

// The last step, the swap of the new folder for the old one, fails (the folder made immutable), or the
// folder cannot be swapped at all (a mount point at it or below it): the answer says why, every file
// is the old one, nothing of the installation stays beside the folder, and the old client starts.
// Needs root (to mount, and to set the immutable flag).
TEST_F(UpdaterTest, AFolderThatCannotBeSwappedStaysOld) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and the immutable flag need root";
  const std::string mark = dir_.Sub("mark");
  auto client = [&](const std::string& version) {
    return "#!/bin/sh\necho " + version + " > " + mark + ".part && mv " + mark + ".part " + mark + "\n";
  };
  const std::string elsewhere = dir_.Sub("elsewhere.txt");
  struct Case {
    const char* label;
    std::function<bool()> arrange;  // false when the system does not allow it
    std::function<void()> undo;
    std::string answer;
  };
  const Case cases[] = {
      {"the folder is immutable",
       [&] {
         const tool_fd fd{::open(work_.c_str(), O_RDONLY | O_DIRECTORY)};
         int flags = 0;
         if (fd.fd < 0 || ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
         flags |= FS_IMMUTABLE_FL;
         return ::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags) == 0;
       },
       [&] {
         const tool_fd fd{::open(work_.c_str(), O_RDONLY | O_DIRECTORY)};
         int flags = 0;
         if (fd.fd >= 0 && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0) {
           flags &= ~FS_IMMUTABLE_FL;
           ::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags);
         }
       },
       "ERROR: switch " + work_ + " to the new version: Operation not permitted\n"},
      {"the folder is a mount point",
       [&] { return ::mount(work_.c_str(), work_.c_str(), nullptr, MS_BIND, nullptr) == 0; },
       [&] { ::umount2(work_.c_str(), MNT_DETACH); },
       "ERROR: cannot install into " + work_ + ": it is a mount point, and the new version is made beside it\n"},
      {"a file of the folder is a mount point",
       [&] {
         return WriteFileText(elsewhere, "elsewhere") &&
                ::mount(elsewhere.c_str(), (work_ + "/update").c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       [&] { ::umount2((work_ + "/update").c_str(), MNT_DETACH); },
       "ERROR: cannot install into " + work_ + ": " + work_ + "/update is a mount point\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(WriteFileText(work_ + "/vostrel", client("v1")));
    ::chmod((work_ + "/vostrel").c_str(), 0755);
    ASSERT_TRUE(WriteFileText(work_ + "/update", "old updater"));
    ASSERT_TRUE(WriteFileText(work_ + "/data.txt", "old data"));
    PlacePackage({{"vostrel", client("v2"), false, 0100755}, {"data.txt", "new data"}, {"added.txt", "new"}});
    if (!c.arrange()) {
      c.undo();
      std::cout << "skipped: " << c.label << ": " << std::strerror(errno) << "\n";
      continue;
    }
    const std::string updater = ReadFileText(work_ + "/update");
    const Outcome outcome = Run({"doupdate", "0", "vostrel"});
    c.undo();
    EXPECT_EQ(outcome.out, c.answer);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_TRUE(update_test::WaitForFile(mark, 10));
    EXPECT_EQ(ReadFileText(mark), "v1\n");
    std::filesystem::remove(mark);
    EXPECT_EQ(ReadFileText(work_ + "/vostrel"), client("v1"));
    EXPECT_EQ(ReadFileText(work_ + "/data.txt"), "old data");
    EXPECT_EQ(ReadFileText(work_ + "/update"), "old updater");
    EXPECT_FALSE(Exists(work_ + "/added.txt"));
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".vostrel-update-")) << item.path();
    }
  }
}

// A package folder or package that another user could have planted is never installed nor answered
// with: a link in place of the folder or the package, a folder others may write into, and (when the
// test runs as root and can hand them over) a folder or package of another user.
TEST_F(UpdaterTest, PlantedPackageIsRefused) {
  const std::string package = AValidPackage();
  const std::string planted = dir_.Sub("planted");
  struct Case {
    const char* label;
    std::function<void()> plant;
    const char* answer_part;
    bool needs_root;
  };
  const Case cases[] = {
      {"folder is a link to a folder elsewhere",
       [&] {
         std::filesystem::create_directories(planted);
         ::chmod(planted.c_str(), 0700);
         ASSERT_TRUE(WriteFileText(planted + "/" + update_test::Md5Of(work_), package));
         std::filesystem::create_directories(cache_);
         ASSERT_EQ(::symlink(planted.c_str(), PackageFolder().c_str()), 0);
       },
       "it is a symbolic link", false},
      {"folder others may write into",
       [&] {
         std::filesystem::create_directories(PackageFolder());
         ::chmod(PackageFolder().c_str(), 0777);
         ASSERT_TRUE(WriteFileText(PackagePath(), package));
       },
       "others may write into it (mode 0777)", false},
      {"folder of another user",
       [&] {
         std::filesystem::create_directories(PackageFolder());
         ::chmod(PackageFolder().c_str(), 0755);
         ASSERT_TRUE(WriteFileText(PackagePath(), package));
         ASSERT_EQ(::chown(PackageFolder().c_str(), 65534, 65534), 0);
       },
       "it belongs to another user (uid 65534)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    c.plant();
    AnnounceUpdate(package);
    const Outcome check = Run(CheckArgs("checkupdatedown"));
    EXPECT_EQ(check.out, "ERROR:package folder " + PackageFolder() + " refused: " + c.answer_part + "\n");
    EXPECT_EQ(check.code, 1);
    PrepareOldClient();
    const Outcome install = Run({"doupdate", "0", "vostrel"});
    EXPECT_EQ(install.out, check.out);
    EXPECT_EQ(install.code, 1);
    EXPECT_EQ(ReadFileText(work_ + "/update"), "old updater");
    EXPECT_FALSE(Exists(work_ + "/readme.txt"));
    std::filesystem::remove_all(cache_);
    std::filesystem::remove_all(planted);
  }
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(UpdaterTest, PlantedPackageFileIsNeverInstalledAndAFreshFolderIsPrivate) {
  const std::string package = AValidPackage();
  AnnounceUpdate(package);
  // A fresh package folder is this user's alone, and so is the package in it.
  ASSERT_EQ(Run(CheckArgs("checkupdatedown")).out, ExpectedJson(PackagePath()));
  struct stat info {};
  ASSERT_EQ(::lstat(PackageFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(PackagePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  // A link in place of the package: the installation refuses it, a check run replaces it.
  const std::string elsewhere = dir_.Sub("elsewhere.zip");
  ASSERT_TRUE(WriteFileText(elsewhere, package));
  std::filesystem::remove(PackagePath());
  ASSERT_EQ(::symlink(elsewhere.c_str(), PackagePath().c_str()), 0);
  PrepareOldClient();
  const Outcome install = Run({"doupdate", "0", "vostrel"});
  EXPECT_EQ(install.out, "ERROR:package " + PackagePath() + " refused: it is a symbolic link\n");
  EXPECT_EQ(install.code, 1);
  EXPECT_FALSE(Exists(work_ + "/readme.txt"));
  EXPECT_EQ(Run(CheckArgs("checkupdatedown")).out, ExpectedJson(PackagePath()));
  EXPECT_EQ(Downloads(), 2);
  ASSERT_EQ(::lstat(PackagePath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadFileText(elsewhere), package);  // what the link pointed to is left alone

  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(::chown(PackagePath().c_str(), 65534, 65534), 0);
    const Outcome foreign = Run({"doupdate", "0", "vostrel"});
    EXPECT_EQ(foreign.out,
              "ERROR:package " + PackagePath() + " refused: it belongs to another user (uid 65534)\n");
    EXPECT_FALSE(Exists(work_ + "/readme.txt"));
  }
}

// A killed run's partial download does not stay for ever; one whose run still goes on is left alone.
TEST_F(UpdaterTest, PartialDownloadsOfEndedRunsAreRemoved) {
  const pid_t ended = update_test::StartChild({"/bin/true"});
  update_test::EndChild(ended);
  std::filesystem::create_directories(PackageFolder());
  ::chmod(PackageFolder().c_str(), 0700);
  const std::string stale = PackagePath() + ".download-" + std::to_string(ended);
  const std::string running = PackageFolder() + "/other.download-" + std::to_string(::getpid());
  const std::string unrelated = PackageFolder() + "/notes.download-later";
  for (const std::string& path : {stale, running, unrelated}) ASSERT_TRUE(WriteFileText(path, "part"));
  AnnounceUpdate(AValidPackage());
  EXPECT_EQ(Run(CheckArgs("checkupdatedown")).out, ExpectedJson(PackagePath()));
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(running));
  EXPECT_TRUE(Exists(unrelated));
}

TEST_F(UpdaterTest, OversizedPackageIsRefusedWhileItArrives) {
  std::string package = AValidPackage();
  package += std::string(1 << 20, '\0');
  AnnounceUpdate(package);
  update_test::RunOptions options = Options();
  options.env["VOSTREL_PACKAGE_MAX_BYTES"] = "100000";
  const Outcome outcome = update_test::RunUpdater(options, CheckArgs("checkupdatedown"));
  EXPECT_EQ(outcome.out, "ERROR:download refused: larger than 100000 bytes\n");
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(PackageFolder()), {}), 0);
}

// A package zipped on Windows stores no Unix modes: the client it brings stays executable, so the
// updater can start it again.
TEST_F(UpdaterTest, ClientFromAPackageWithoutUnixModesStaysExecutable) {
  PrepareOldClient();
  ZipItem client{"vostrel", ClientScript("v2")};
  client.windows = true;
  ZipItem added{"added.sh", "#!/bin/sh\n"};
  added.windows = true;
  PlacePackage({client, added});
  const Outcome outcome = Run({"doupdate", "0", "vostrel"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(Mark(), "v2\n");
  EXPECT_TRUE(update_test::IsExecutable(work_ + "/vostrel"));
  EXPECT_FALSE(update_test::IsExecutable(work_ + "/added.sh"));  // a new file gets no executable bits
}

// Packages as other tools make them, installed by the updater: one without folder entries holding
// links that stay inside and names of 240 to 255 bytes (ASCII and Chinese) installs whole and starts
// the new client; one with a link that leads out answers why, installs nothing and starts the old
// client. Unpacking failures answer with exit code 0, and the answer line reaches the log.
TEST_F(UpdaterTest, PackagesOfOtherToolsInstallWholeOrNotAtAll) {
  const std::string app = dir_.Sub("app");
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(update_test::UpdaterPath(), app + "/update");
  update_test::RunOptions options = Options();
  options.program = app + "/update";
  std::vector<std::string> long_names;
  for (const size_t bytes : {240, 243, 244, 250, 255}) long_names.push_back(std::string(bytes, 'n'));
  for (const size_t characters : {80, 81, 85}) {
    std::string name;
    for (size_t i = 0; i < characters; ++i) name += "汉";
    long_names.push_back(name);
  }
  std::string body = "add('vostrel', '''" + ClientScript("v2") + "''', 0o100755)\n" +
                     "add('lib/libfoo.so.1', 'ELF')\nadd('lib/libfoo.so', 'libfoo.so.1', 0o120777)\n";
  for (const std::string& name : long_names) body += "add('data/" + name + "', 'new " + name + "')\n";

  PrepareOldClient();
  std::filesystem::create_directories(work_ + "/data");
  ASSERT_TRUE(WriteFileText(work_ + "/data/" + long_names.back(), "old"));
  std::filesystem::create_directories(PackageFolder());
  ASSERT_TRUE(update_test::WritePythonZip(PackagePath(), body));
  const Outcome installed = update_test::RunUpdater(options, {"doupdate", "0", "vostrel"});
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(Mark(), "v2\n");
  std::filesystem::remove(work_ + "/mark");
  for (const std::string& name : long_names) {
    EXPECT_EQ(ReadFileText(work_ + "/data/" + name), "new " + name) << name.size();
  }
  EXPECT_EQ(ReadFileText(work_ + "/lib/libfoo.so"), "ELF");
  EXPECT_EQ(std::filesystem::read_symlink(work_ + "/lib/libfoo.so").string(), "libfoo.so.1");
  for (const auto& item : std::filesystem::recursive_directory_iterator(work_)) {
    EXPECT_EQ(item.path().filename().string().find(".part-"), std::string::npos) << item.path();
  }

  PrepareOldClient();
  std::filesystem::remove_all(work_ + "/data");
  std::filesystem::remove_all(work_ + "/lib");
  ASSERT_TRUE(update_test::WritePythonZip(
      PackagePath(), "add('vostrel', '''" + ClientScript("v3") + "''', 0o100755)\n" +
                         "add('data/a.txt', 'A')\nadd('lib/etc', '../../etc', 0o120777)\n"));
  const Outcome refused = update_test::RunUpdater(options, {"doupdate", "0", "vostrel"});
  EXPECT_EQ(refused.out,
            "ERROR:package refused: the link lib/etc points outside the installation (../../etc)\n");
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(Mark(), "v1\n");
  EXPECT_FALSE(Exists(work_ + "/data"));
  EXPECT_FALSE(Exists(work_ + "/lib"));
  std::string log;
  for (const auto& item : std::filesystem::directory_iterator(app + "/logs"))
    log += ReadFileText(item.path());
  EXPECT_NE(log.find(": " + refused.out), std::string::npos) << log;
}

}  // namespace
