// The built updater killed (SIGKILL) in the middle of its work: while the package arrives, and while it
// unpacks and installs. Nothing unchecked may ever be taken for the package, every installed file must be
// whole (old or new), and a later run must complete what the killed one began.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "update_testkit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testkit::ReadFileText;
using testkit::WriteFileText;
using update_test::ZipItem;

using update_test::kApiId;
using update_test::kAppCode;
using update_test::kSecret;

// Starts the updater with `args` in `cwd` with `env` added, its output thrown away; the caller kills or
// reaps it.
pid_t SpawnUpdater(const std::string& cwd, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& args) {
  std::vector<std::string> argv_texts{update_test::UpdaterPath()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string entry = *item;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_texts.push_back(entry);
  }
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& text : argv_texts) argv.push_back(text.data());
  for (std::string& text : env_texts) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls from here on
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Kills `pid` with SIGKILL and reaps it; true when it was still running (killed, not ended by itself).
bool KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Watches folders with inotify and calls `act` at the first event that `wanted` accepts (folder watched,
// name, mask), or gives up after `seconds`. True when it acted.
bool ActOnEvent(const std::vector<std::string>& folders,
                const std::function<bool(const std::string&, const std::string&, uint32_t)>& wanted,
                const std::function<void()>& start, const std::function<void()>& act, double seconds) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  std::map<int, std::string> watched;
  for (const std::string& folder : folders) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    if (wd >= 0) watched[wd] = folder;
  }
  start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  alignas(inotify_event) char buffer[64 * 1024];
  bool acted = false;
  while (!acted && std::chrono::steady_clock::now() < end) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    for (char* at = buffer; at < buffer + got && !acted;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      if (wanted(watched[event->wd], name, event->mask)) {
        act();
        acted = true;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return acted;
}

class UpdaterKillDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    work_ = fs::canonical(work_).string();
    ASSERT_TRUE(server_.Started());
  }

  void Announce(const std::string& package) { server_.Announce(package); }
  void Hold() { server_.Hold(); }
  void Release() { server_.Release(); }

  std::map<std::string, std::string> Env() {
    return {{"XDG_CACHE_HOME", cache_}, {"HOME", dir_.Sub("home")}, {"VOSTREL_UPDATE_URL", server_.Url()}};
  }
  update_test::Outcome Run(const std::vector<std::string>& args) {
    return update_test::RunUpdater({work_, Env(), 0, ""}, args);
  }
  std::vector<std::string> CheckArgs() { return {"checkupdatedown", kAppCode, "0.0.1", kApiId, kSecret}; }

  std::string PackageFolder() { return cache_ + "/pelicoraupdatetmp"; }
  std::string PackagePath() { return PackageFolder() + "/" + update_test::Md5Of(work_); }

  std::vector<std::string> Partials() {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(PackageFolder(), ignored)) {
      if (item.path().filename().string().find(".download-") != std::string::npos)
        found.push_back(item.path());
    }
    return found;
  }

  testkit::TempDir dir_;
  std::string work_ = dir_.Sub("work");
  std::string cache_ = dir_.Sub("cache");
  update_test::FakeUpdateServer server_;
};

// A package of `count` files "d<i % 7>/f<i>", each holding `mark`, its number and padding up to `size`
// bytes; its seven folders are listed first, as a package must list them.
std::vector<ZipItem> Installation(int count, const std::string& mark, size_t size) {
  std::vector<ZipItem> items;
  for (int d = 0; d < 7; ++d) items.push_back({"d" + std::to_string(d), "", true});
  for (int i = 0; i < count; ++i) {
    std::string content = mark + " " + std::to_string(i) + "\n";
    content.resize(size, mark[0]);
    items.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), content});
  }
  return items;
}

std::string ZipBytes(const std::vector<ZipItem>& items) {
  testkit::TempDir dir;
  EXPECT_TRUE(update_test::WriteZip(dir.Sub("p.zip"), items));
  return ReadFileText(dir.Sub("p.zip"));
}

// The package arrives half-way when the check run is killed: it is never found under the package's name,
// so an installation started now installs nothing; the next check run removes the partial file and
// takes the whole package, which then installs.
TEST_F(UpdaterKillDrill, KilledWhileThePackageArrives) {
  ASSERT_TRUE(WriteFileText(work_ + "/readme.txt", "version one"));
  // A stored megabyte, so that a first half lands on the disk on its own.
  std::string padding(1 << 20, '\0');
  for (size_t i = 0; i < padding.size(); ++i) padding[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string package =
      ZipBytes({{"readme.txt", "version two"}, {"padding.bin", padding, false, 0, true}});
  Announce(package);
  const struct Case {
    const char* name;
    bool earlier_package;  // a checked package of an earlier version lies under the name
  } cases[] = {{"no package before", false}, {"an earlier version's package before", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(PackageFolder());
    if (c.earlier_package) {
      fs::create_directories(PackageFolder());
      ::chmod(PackageFolder().c_str(), 0700);
      ASSERT_TRUE(update_test::WriteZip(PackagePath(), {{"readme.txt", "version zero"}}));
    }
    Hold();
    const pid_t check = SpawnUpdater(work_, Env(), CheckArgs());
    bool partial = false;
    for (int i = 0; i < 1000 && !partial; ++i) {
      for (const std::string& path : Partials()) {
        std::error_code gone;
        const auto size = fs::file_size(path, gone);
        partial = partial || (!gone && size >= package.size() / 2);
      }
      if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(partial) << "no half-arrived package seen";
    EXPECT_TRUE(KillAndReap(check));
    EXPECT_FALSE(fs::exists(PackagePath()));
    const update_test::Outcome install = Run({"doupdate", "0", ""});
    EXPECT_EQ(install.out, "ERROR:tmp file is not exist\n");
    EXPECT_EQ(ReadFileText(work_ + "/readme.txt"), "version one");

    Release();
    const update_test::Outcome again = Run(CheckArgs());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("\"temp_file\":\"" + PackagePath() + "\""), std::string::npos) << again.out;
    EXPECT_EQ(ReadFileText(PackagePath()), package);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
  }
  EXPECT_EQ(Run({"doupdate", "0", ""}).code, 0);
  EXPECT_EQ(ReadFileText(work_ + "/readme.txt"), "version two");
}

// The installation is killed while it unpacks and while it copies: every file of the working folder is
// then whole, old or new, and doupdate run again installs the package that stayed in its folder.
TEST_F(UpdaterKillDrill, KilledWhileInstallingThenARerunCompletes) {
  constexpr int kFiles = 800;
  const std::vector<ZipItem> old_files = Installation(kFiles, "old", 6000);
  const std::vector<ZipItem> new_files = Installation(kFiles, "new", 9000);
  fs::create_directories(PackageFolder());
  ::chmod(PackageFolder().c_str(), 0700);
  ASSERT_TRUE(update_test::WriteZip(PackagePath(), new_files));
  const std::string package = ReadFileText(PackagePath());

  const struct Case {
    const char* name;
    // Kill at the first event in these folders (PACKAGE: the package folder, WORK: the working
    // folder's sub-folders) that this accepts.
    bool in_work;
    int events;  // kill at this many accepted events
  } cases[] = {{"while unpacking", false, 1}, {"while copying", true, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_);
    for (const ZipItem& item : old_files) {
      if (item.folder) continue;
      fs::create_directories(fs::path(work_ + "/" + item.name).parent_path());
      ASSERT_TRUE(WriteFileText(work_ + "/" + item.name, item.content));
    }
    std::vector<std::string> folders;
    if (c.in_work) {
      for (int d = 0; d < 7; ++d) folders.push_back(work_ + "/d" + std::to_string(d));
    } else {
      folders.push_back(PackageFolder());
    }
    pid_t install = -1;
    int seen = 0;
    const bool acted = ActOnEvent(
        folders,
        [&](const std::string&, const std::string& name, uint32_t mask) {
          // unpacking: the unpack folder appears; copying: a new file is renamed into place
          const bool match = c.in_work ? (mask & IN_MOVED_TO) != 0 : name.ends_with("_unpack");
          return match && ++seen >= c.events;
        },
        [&] {
          install = SpawnUpdater(work_, Env(), {"doupdate", "0", ""});
        },
        [&] { ::kill(install, SIGKILL); }, 20);
    ASSERT_TRUE(acted) << "the installation was not caught under way";
    EXPECT_TRUE(KillAndReap(install)) << "the installation ended before the kill";

    int old_count = 0, new_count = 0;
    for (int i = 7; i < kFiles + 7; ++i) {
      const std::string content = ReadFileText(work_ + "/" + old_files[i].name);
      if (content == old_files[i].content) {
        ++old_count;
      } else {
        ASSERT_TRUE(content == new_files[i].content) << old_files[i].name << " is neither old nor new";
        ++new_count;
      }
    }
    // Nothing else under a name of the package; what the killed copy left is its temporary file.
    for (const auto& item : fs::recursive_directory_iterator(work_)) {
      if (!item.is_regular_file()) continue;
      const std::string name = item.path().filename().string();
      if (name.starts_with("f")) continue;
      EXPECT_TRUE(name.starts_with(".") && name.find(".part-") != std::string::npos) << item.path();
    }
    if (c.in_work) {
      EXPECT_GT(new_count, 0);
      EXPECT_GT(old_count, 0) << "the copy was not caught in the middle";
    } else {
      EXPECT_EQ(new_count, 0);
    }
    EXPECT_EQ(ReadFileText(PackagePath()), package);

    const update_test::Outcome again = Run({"doupdate", "0", ""});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.code, 0) << again.err;
    for (int i = 7; i < kFiles + 7; ++i) {
      ASSERT_TRUE(ReadFileText(work_ + "/" + new_files[i].name) == new_files[i].content) << new_files[i].name;
    }
    EXPECT_EQ(ReadFileText(PackagePath()), package);  // the package stays for a later run
  }
}

}  // namespace
