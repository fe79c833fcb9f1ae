// The built updater with the publisher's Ed25519 key set: a package is kept and installed only when the
// signature the server names verifies with that key, checked again before it is unpacked; the update
// server over HTTPS; and the update stand-in signing its package with a key made by `openssl`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "update_testkit.h"
#include "updater_fixture.h"

namespace {

using testkit::ReadFileText;
using testkit::WriteFileText;
using update_test::ClientScript;
using update_test::Exists;
using update_test::Outcome;
using update_test::SigningKey;
using update_test::UpdaterTest;

// The package of version two: a client that leaves "v2" as its mark.
std::string ClientPackage(const std::string& mark = "v2") {
  // The package is made in a throwaway folder and handed on as bytes, because tests announce, sign
  // and plant it as a string. The mark is what the client script leaves when it runs, so two
  // packages with different marks show which client was started.
  testkit::TempDir dir;
  EXPECT_TRUE(update_test::WriteZip(dir.Sub("p.zip"), {{"vostrel", ClientScript(mark), false, 0100755}}));
  return ReadFileText(dir.Sub("p.zip"));
}

// Fixture for runs with a publisher's key set. A test signs with key_, while the updater checks
// with public_key_, so changing public_key_ alone makes the updater look for another publisher.
class SignedUpdateTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // An empty key must stop the test here: without a key the updater passes signatures through
    // unchecked, and the cases would no longer test verification.
    ASSERT_FALSE(key_.public_key.empty());
    public_key_ = key_.public_key;
  }

  std::string SignaturePath() { return PackagePath() + ".sig"; }

  // The names in the package folder, sorted; empty when there is no folder.
  std::vector<std::string> PackageFolderNames() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error argument, a folder that cannot be opened gives the end iterator instead of
    // throwing, so the loop does not run.
    for (const auto& item : std::filesystem::directory_iterator(PackageFolder(), error)) {
      names.push_back(item.path().filename().string());
    }
    // The iterator gives names in no fixed order, and callers compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A check that keeps `package`, signed by the publisher's key.
  void GoodCheck(const std::string& package) {
    AnnounceSigned(package, key_.Sign(package));
    const Outcome outcome = Run(CheckArgs("checkupdatedown"));
    // A failed ASSERT returns from this helper only; the calling test goes on after it.
    ASSERT_EQ(outcome.code, 0) << outcome.out;
    ASSERT_EQ(ReadFileText(PackagePath()), package);
  }

  // GoogleTest builds a new fixture object for each test, so each test has a key pair of its own.
  SigningKey key_ = update_test::MakeSigningKey();
};

// Follows one package through the whole path: a check that downloads it, a second check that
// reuses it, and the installation.
TEST_F(SignedUpdateTest, ValidSignatureIsKeptAnsweredAndInstalled) {
  PrepareOldClient();
  const std::string package = ClientPackage();
  const std::string signature = key_.Sign(package);
  AnnounceSigned(package, signature);
  const Outcome first = Run(CheckArgs("checkupdatedown"));
  EXPECT_EQ(first.out, ExpectedJson(PackagePath(), signature));
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(ReadFileText(PackagePath()), package);
  EXPECT_EQ(ReadFileText(SignaturePath()), signature);
  const std::string name = update_test::Md5Of(work_);
  // The package is named by the MD5 of the working folder's path. The bare name is a prefix of the
  // ".sig" name and so sorts first.
  EXPECT_EQ(PackageFolderNames(), (std::vector<std::string>{name, name + ".sig"}));
  // A package already in place is checked again and kept.
  const Outcome second = Run(CheckArgs("checkupdatedown"));
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(Downloads(), 1);
  // Process id 0 means there is no client to wait for.
  const Outcome install = Run({"doupdate", "0", "vostrel"});
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(Mark(), "v2\n");
}

// Each case begins with a properly kept package, then changes either the announced signature or
// the key setting. The answer tells a malformed value from a well-formed one that does not match.
TEST_F(SignedUpdateTest, SignatureThatDoesNotVerifyKeepsNoPackage) {
  const std::string package = ClientPackage();
  const SigningKey other = update_test::MakeSigningKey();
  const std::string lead = "ERROR:package signature check failed: ";
  // The 63-byte case encodes to 84 valid base64 characters, so it is refused for its length and
  // not its alphabet; a real signature has 64 bytes. The key setting of 8 characters can hold at
  // most 6 bytes, far from the 32 needed.
  struct Case {
    const char* label;
    std::string signature;
    std::string answer;
    std::string key;  // the run's key setting; the publisher's when empty
  } const cases[] = {
      {"another key's signature", other.Sign(package), lead + "the signature does not match the file\n", ""},
      {"a signature of other bytes", key_.Sign(package + "x"),
       lead + "the signature does not match the file\n", ""},
      {"signed, checked with another key", key_.Sign(package),
       lead + "the signature does not match the file\n", other.public_key},
      {"not base64", "not base64 at all!", lead + "the signature is not base64 of 64 bytes\n", ""},
      {"base64 of 63 bytes", update_test::Base64Of(std::string(63, 's')),
       lead + "the signature is not base64 of 64 bytes\n", ""},
      {"no signature", "", lead + "the update server named no ed25519 signature\n", ""},
      {"a key setting that is no key", key_.Sign(package),
       lead + "the public key is not base64 of 32 bytes\n", "bm8ga2V5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A package kept by an earlier check goes too, with its signature.
    public_key_ = key_.public_key;
    // Needs the publisher's key restored above, since an earlier case may have left another one
    // set.
    GoodCheck(package);
    // Changed only after the good check, which would otherwise fail itself.
    if (!c.key.empty()) public_key_ = c.key;
    AnnounceSigned(package, c.signature);
    // Read after the good check, whose own download must not count towards the refused run.
    const int downloads = Downloads();
    const Outcome outcome = Run(CheckArgs("checkupdatedown"));
    EXPECT_EQ(outcome.out, c.answer);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(PackageFolderNames(), std::vector<std::string>{});
    EXPECT_EQ(Downloads(), downloads + 1);  // the kept package was refused, and so was the one downloaded
    const Outcome install = Run({"doupdate", "0"});
    EXPECT_EQ(install.out, "ERROR:tmp file is not exist\n");
  }
}

// The check has passed and the files are changed afterwards, so these refusals can come only from
// the installation verifying again.
TEST_F(SignedUpdateTest, PackageChangedAfterTheCheckIsNotInstalled) {
  const std::string package = ClientPackage();
  // A working package with a mark of its own: were it installed, the mark would read "planted" and
  // not "v1".
  const std::string planted = ClientPackage("planted");
  const SigningKey other = update_test::MakeSigningKey();
  const std::string lead = "ERROR:package " + PackagePath() + " refused: ";
  // The damaged signature is the right one with a line feed added, which shows that the kept file
  // must hold the exact base64 text, with nothing trimmed. The functions return void because
  // ASSERT macros need that.
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string answer;
  } const cases[] = {
      {"another package in its place", [&] { ASSERT_TRUE(WriteFileText(PackagePath(), planted)); },
       lead + "the signature does not match the file\n"},
      {"another package with another key's signature",
       [&] {
         ASSERT_TRUE(WriteFileText(PackagePath(), planted));
         // Package and signature agree with each other here; only the publisher's key tells them
         // from a good pair.
         ASSERT_TRUE(WriteFileText(SignaturePath(), other.Sign(planted)));
       },
       lead + "the signature does not match the file\n"},
      {"the signature file gone", [&] { ASSERT_EQ(::unlink(SignaturePath().c_str()), 0); },
       lead + "no signature kept beside it (open " + SignaturePath() + ": No such file or directory)\n"},
      {"the signature file a link to a good one",
       [&] {
         // The link leads to the correct signature of the kept package, so being a link is the
         // sole ground for refusal.
         ASSERT_TRUE(WriteFileText(dir_.Sub("good.sig"), key_.Sign(package)));
         // symlink does not replace an existing name, so the kept file has to go first.
         ASSERT_EQ(::unlink(SignaturePath().c_str()), 0);
         ASSERT_EQ(::symlink(dir_.Sub("good.sig").c_str(), SignaturePath().c_str()), 0);
       },
       lead + "no signature kept beside it (package " + SignaturePath() +
           " refused: it is a symbolic link)\n"},
      {"the signature file damaged",
       [&] { ASSERT_TRUE(WriteFileText(SignaturePath(), key_.Sign(package) + "\n")); },
       lead + "the signature is not base64 of 64 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each pass starts from the old client and without a mark; one left by the pass before would
    // already read "v1".
    PrepareOldClient();
    ::unlink((work_ + "/mark").c_str());
    GoodCheck(package);
    c.plant();
    const Outcome install = Run({"doupdate", "0", "vostrel"});
    EXPECT_EQ(install.out, c.answer);
    EXPECT_EQ(install.code, 1);
    EXPECT_EQ(Mark(), "v1\n");  // the old client, started again
    EXPECT_EQ(ReadFileText(work_ + "/update"), "old updater");
    EXPECT_FALSE(Exists(work_ + "/update.tmp"));
    EXPECT_FALSE(Exists(PackagePath() + "_unpack"));  // refused before anything was unpacked
    // Clears what was planted, so the next good check begins without a package folder.
    std::filesystem::remove_all(PackageFolder());
  }
}

// The announced text is not even base64 and would be refused if a key were set, so a kept package
// shows that no check took place.
TEST_F(UpdaterTest, WithoutAKeyTheNamedSignatureIsPassedThroughAndNotChecked) {
  const std::string package = ClientPackage();
  AnnounceSigned(package, "not checked");
  const Outcome outcome = Run(CheckArgs("checkupdatedown"));
  EXPECT_EQ(outcome.out, ExpectedJson(PackagePath(), "not checked"));
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(ReadFileText(PackagePath()), package);
  EXPECT_FALSE(Exists(PackagePath() + ".sig"));
}

TEST_F(SignedUpdateTest, HttpsUpdateServerIsTrustedThroughTheExtraAuthorityOnly) {
  testkit::TempDir certs;
  const tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(certs.path());
  ASSERT_TRUE(tls.ok()) << tls.status.text();
  std::filesystem::create_directories(certs.Sub("other"));
  // A second authority in a folder of its own: valid in itself, but not the one behind this
  // server's certificate.
  const tool::Result<testkit::TlsFiles> other = testkit::MakeTestCertificates(certs.Sub("other"));
  ASSERT_TRUE(other.ok()) << other.status.text();
  update_test::FakeUpdateServer https(tls.value);
  ASSERT_TRUE(https.Started());
  ASSERT_EQ(https.Url().rfind("https://", 0), 0u);
  const std::string package = ClientPackage();
  // The signature is good, so in the cases below only the certificate decides.
  https.Announce(package, "", "", "/pkg.zip", key_.Sign(package));
  struct Case {
    const char* label;
    std::string ca_file;  // VOSTREL_EXTRA_CA_FILE; none when empty
    bool trusted;
  } const cases[] = {
      {"the server's authority added", tls.value.ca_cert, true},
      {"the system's store alone", "", false},
      {"another authority added", other.value.ca_cert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    update_test::RunOptions options = Options();
    options.env["VOSTREL_UPDATE_URL"] = https.Url();
    options.env["VOSTREL_EXTRA_CA_FILE"] = c.ca_file;
    // The server lives through all cases, so each one compares against the count before its run.
    const size_t seen = https.Seen().size();
    const Outcome outcome = update_test::RunUpdater(options, CheckArgs("checkupdatedown"));
    EXPECT_EQ(outcome.code, 0);
    if (c.trusted) {
      // With exceptions turned off, bad JSON gives a discarded value; the next line then fails and
      // shows the text.
      const nlohmann::json answer = nlohmann::json::parse(outcome.out, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << outcome.out;
      EXPECT_EQ(answer["down_url"], https.Url("/pkg.zip"));
      EXPECT_EQ(answer["temp_file"], PackagePath());
      EXPECT_EQ(ReadFileText(PackagePath()), package);
      // One run makes both the check request and the download, yet this count grows by one:
      // downloads are counted apart.
      EXPECT_EQ(https.Seen().size(), seen + 1);
      EXPECT_EQ(https.Downloads(), 1);
      // The cases that follow expect no package, so this one must not stay.
      std::filesystem::remove_all(PackageFolder());
    } else {
      EXPECT_EQ(outcome.out, "");            // as a server that cannot be reached: no update
      EXPECT_EQ(https.Seen().size(), seen);  // nothing was sent to a server not trusted
      EXPECT_FALSE(Exists(PackagePath()));
    }
  }
}

// The update stand-in as a child process, serving until the object goes.
class Standin {
 public:
  // Starts the script with its standard output on a pipe and returns once it has named its URL, or
  // has ended, failed or run out of time. Callers must test url() before using it.
  explicit Standin(const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the script; the copy made by dup2 does not
    // carry the flag and stays open. If no pipe can be made, both members stay -1 and the
    // destructor has nothing to do.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> texts{"/usr/bin/python3", UPDATE_STANDIN_SCRIPT};
    texts.insert(texts.end(), args.begin(), args.end());
    // The pointers lead into texts, which must not change or go before execv. All of this is built
    // before the fork, leaving the child only dup2, execv and _exit.
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // If fork fails, the parent closes the only write end below, the first read reports the end,
    // and url_ stays empty.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    ReadUntilListening();
  }
  // Waits after the signal, so that no zombie process is left and the script is gone before the
  // test goes on.
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would signal the same process and close the same descriptor a second time.
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // "http://127.0.0.1:PORT", empty when the stand-in did not come up.
  const std::string& url() const { return url_; }
  const std::string& output() const { return output_; }

 private:
  // Reads the stand-in's output until its "listening on URL" line (20 s at most).
  void ReadUntilListening() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string mark = "listening on ";
    // Searches all text gathered so far before reading more, since the line may arrive in pieces.
    while (std::chrono::steady_clock::now() < end) {
      if (const size_t at = output_.find(mark); at != std::string::npos) {
        // Waits for the line feed, as a port cut off between two reads would pass for a whole one.
        if (const size_t stop = output_.find('\n', at); stop != std::string::npos) {
          url_ = output_.substr(at + mark.size(), stop - at - mark.size());
          return;
        }
      }
      pollfd fd{out_, POLLIN, 0};
      // The 200 ms limit brings the loop back to its deadline while the script is silent. After an
      // interrupted poll, revents is still 0 and nothing is read.
      if (::poll(&fd, 1, 200) < 0 && errno != EINTR) return;
      char buffer[1024];
      // POLLHUP is read too: output left by an ended script comes first, then a read of 0 ends the
      // wait.
      if ((fd.revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) return;  // ended without listening
        output_.append(buffer, static_cast<size_t>(got));
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::string url_;
};

// The publisher's steps as the README gives them: a key pair by `openssl genpkey`, the base64 of the raw
// public key cut from its DER form, and the package signed by the stand-in with `openssl pkeyutl`.
TEST_F(UpdaterTest, StandinSignsWithAKeyMadeByOpenssl) {
  const std::string key_file = dir_.Sub("publisher.pem");
  update_test::RunOptions shell{dir_.path(), {}, 0, "/bin/sh"};
  // The raw key is the last 32 bytes of the DER form, and 32 bytes make 44 base64 characters.
  const Outcome made = update_test::RunUpdater(
      shell, {"-c", "openssl genpkey -algorithm ed25519 -out '" + key_file + "' && openssl pkey -in '" +
                        key_file + "' -pubout -outform DER | tail -c 32 | base64"});
  ASSERT_EQ(made.code, 0) << made.err;
  // A pipeline's exit code is that of its last command, base64, so a failing `openssl pkey` shows
  // only in this length.
  ASSERT_EQ(made.out.size(), 45u) << made.out;  // 44 characters and the line feed
  const std::string folder = dir_.Sub("release");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(WriteFileText(folder + "/vostrel", ClientScript("v2")));
  ::chmod((folder + "/vostrel").c_str(), 0755);
  const Standin standin({"--from", folder, "--sign-key", key_file, "--offers", "2"});
  ASSERT_FALSE(standin.url().empty()) << standin.output();
  PrepareOldClient();
  update_test::RunOptions options = Options();
  options.env["VOSTREL_UPDATE_URL"] = standin.url();
  // The wrong key comes first: it must leave no package and the old client in place, which the
  // second case then updates.
  struct Case {
    const char* label;
    std::string key;
    bool kept;
  } const cases[] = {
      {"another key", update_test::MakeSigningKey().public_key, false},
      {"the publisher's key", made.out.substr(0, 44), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    options.env["VOSTREL_UPDATE_PUBLIC_KEY"] = c.key;
    const Outcome check = update_test::RunUpdater(options, CheckArgs("checkupdatedown"));
    const Outcome install = update_test::RunUpdater(options, {"doupdate", "0", "vostrel"});
    if (c.kept) {
      const nlohmann::json answer = nlohmann::json::parse(check.out, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << check.out;
      // A signature of 64 bytes takes 22 groups of four base64 characters, 88 in all.
      EXPECT_EQ(answer["file_hash"]["ed25519"].get<std::string>().size(), 88u);
      EXPECT_EQ(install.code, 0) << install.out;
      EXPECT_EQ(Mark(), "v2\n");
    } else {
      EXPECT_EQ(check.out, "ERROR:package signature check failed: the signature does not match the file\n");
      EXPECT_EQ(install.out, "ERROR:tmp file is not exist\n");
      // The refused installation has started the old client again; its mark is then removed so
      // that the next case reads only its own.
      EXPECT_EQ(Mark(), "v1\n");
      ::unlink((work_ + "/mark").c_str());
    }
  }
}

}  // namespace
