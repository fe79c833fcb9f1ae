// The fixture of the tests that run the built updater as a child in a working folder of its own, against
// the loopback update server, and the helpers they share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "update_testkit.h"

namespace update_test {

using testkit::ReadFileText;
using testkit::WriteFileText;

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A descriptor closed when it goes.
struct tool_fd {
  int fd;
  ~tool_fd() {
    if (fd >= 0) ::close(fd);
  }
};

inline std::string ClientScript(const std::string& mark) {
  return "#!/bin/sh\necho " + mark + " > mark.part && mv mark.part mark\n";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_);
    work_ = std::filesystem::canonical(work_).string();
    ASSERT_TRUE(server_.Started());
  }

  // The server announces a version whose package is `package` with the given digests (those of the
  // package itself when empty).
  void AnnounceUpdate(const std::string& package, const std::string& md5 = "", const std::string& sha1 = "",
                      const std::string& down_path = "/pkg.zip") {
    server_.Announce(package, md5, sha1, down_path);
  }
  // The server announces `package` with its own digests and the signature `ed25519`.
  void AnnounceSigned(const std::string& package, const std::string& ed25519) {
    server_.Announce(package, "", "", "/pkg.zip", ed25519);
  }
  void SetAnswer(const std::string& answer, int delay_seconds = 0) {
    server_.SetAnswer(answer, delay_seconds);
  }
  int Downloads() { return server_.Downloads(); }
  std::vector<update_test::SeenRequest> Seen() { return server_.Seen(); }

  // The JSON answer the updater must print for the announced version, whose "file_hash" carries the
  // signature `ed25519` when not empty.
  std::string ExpectedJson(const std::string& temp_file, const std::string& ed25519 = "") {
    return R"({"new_id":"42","new_app_id":"7","new_version":"0.0.2","new_version_id":"9",)"
           R"("new_description":"\u003cb\u003efaster\u003c/b\u003e \u0026 smaller","new_memo":"备注",)"
           R"("delta_file_list":"","down_url":")" +
           server_.Url("/pkg.zip") + R"(","file_hash":{"file_name":"p.zip","md5":")" +
           update_test::Md5Of(server_.Package()) + R"(","sha1":")" + update_test::Sha1Of(server_.Package()) +
           (ed25519.empty() ? std::string() : R"(","ed25519":")" + ed25519) + R"("},"temp_file":")" +
           temp_file + "\"}\n";
  }

  // The run's environment: its own cache and home folders, the loopback server, and the publisher's key
  // when the test set one.
  update_test::RunOptions Options() {
    update_test::RunOptions options{
        work_,
        {{"XDG_CACHE_HOME", cache_}, {"HOME", dir_.Sub("home")}, {"VOSTREL_UPDATE_URL", server_.Url()}},
        0,
        ""};
    if (!public_key_.empty()) options.env["VOSTREL_UPDATE_PUBLIC_KEY"] = public_key_;
    return options;
  }

  Outcome Run(const std::vector<std::string>& args) { return update_test::RunUpdater(Options(), args); }

  std::vector<std::string> CheckArgs(const std::string& command, const std::string& version = "0.0.1") {
    return {command, kAppCode, version, kApiId, kSecret};
  }

  std::string PackageFolder() { return cache_ + "/pelicoraupdatetmp"; }
  std::string PackagePath() { return PackageFolder() + "/" + update_test::Md5Of(work_); }

  // Puts a package for this working folder into the package folder, as a check run would.
  void PlacePackage(const std::vector<ZipItem>& items) {
    std::filesystem::create_directories(PackageFolder());
    ASSERT_TRUE(update_test::WriteZip(PackagePath(), items));
  }

  // Working folder of a client that leaves "v1" as its mark, beside an old updater file.
  void PrepareOldClient() {
    ASSERT_TRUE(WriteFileText(work_ + "/vostrel", ClientScript("v1")));
    ::chmod((work_ + "/vostrel").c_str(), 0755);
    ASSERT_TRUE(WriteFileText(work_ + "/update", "old updater"));
  }

  std::string Mark() {
    if (!update_test::WaitForFile(work_ + "/mark", 10)) return "";
    return ReadFileText(work_ + "/mark");
  }

  testkit::TempDir dir_;
  std::string work_ = dir_.Sub("work");
  std::string cache_ = dir_.Sub("cache");
  update_test::FakeUpdateServer server_;
  std::string public_key_;  // VOSTREL_UPDATE_PUBLIC_KEY of the runs when not empty
};

inline std::string AValidPackage() {
  testkit::TempDir dir;
  EXPECT_TRUE(update_test::WriteZip(dir.Sub("p.zip"), {{"readme.txt", "version two"}}));
  return ReadFileText(dir.Sub("p.zip"));
}

}  // namespace update_test
