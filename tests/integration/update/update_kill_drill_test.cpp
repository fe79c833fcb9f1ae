// The built updater killed (SIGKILL) in the middle of its work: while the package arrives, and while it
// unpacks and installs. Nothing unchecked may ever be taken for the package, every installed file must be
// whole (old or new), and a later run must complete what the killed one began.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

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

// Starts the updater (or `program`) with `args` in `cwd` with `env` added, its output thrown away; the
// caller kills or reaps it. A `traced` child stops itself for its tracer before anything else.
pid_t SpawnUpdater(const std::string& cwd, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& args, bool traced = false,
                   const std::string& program = "") {
  std::vector<std::string> argv_texts{program.empty() ? update_test::UpdaterPath() : program};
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
    if (traced) {
      ::ptrace(PTRACE_TRACEME, 0, 0, 0);
      ::raise(SIGSTOP);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// What a traced run does at its chosen file-changing system call.
enum class Fault {
  kKill,     // killed (SIGKILL) before the call runs
  kNoSpace,  // the call is not run and fails with ENOSPC; the run goes on
};

struct TracedRun {
  int calls = 0;        // file-changing calls reached (the one acted on included)
  bool acted = false;   // the chosen call was reached
  int exit_code = -1;   // the exit code, when the run ended by itself
};

// Whether the descriptor `fd` of process `pid` is a file or a folder (not a pipe, a terminal, ...).
bool OnDisk(pid_t pid, uint64_t fd) {
  struct stat info {};
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return ::stat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
}

// Whether the system call `number` of process `pid` with `args` may change a file, a folder or its
// data.
bool ChangesFiles(pid_t pid, uint64_t number, const uint64_t* args, bool only_no_space) {
  auto writes = [](uint64_t flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; };
  switch (number) {
    case SYS_open: return writes(args[1]);
    case SYS_openat: return writes(args[2]);
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_fsync: case SYS_syncfs:
    case SYS_fdatasync: case SYS_fallocate: case SYS_ftruncate:
      return OnDisk(pid, args[0]);  // a full disk can fail each of these, and those below
    case SYS_creat: case SYS_mkdir: case SYS_mkdirat: case SYS_link: case SYS_linkat: case SYS_symlink:
    case SYS_symlinkat: case SYS_rename: case SYS_renameat: case SYS_renameat2: case SYS_copy_file_range:
    case SYS_sendfile:
      return true;
    case SYS_unlink: case SYS_unlinkat: case SYS_rmdir: case SYS_chmod: case SYS_fchmod:
    case SYS_fchmodat: case SYS_truncate: case SYS_utimensat: case SYS_fchown: case SYS_fchownat:
      return !only_no_space;
    default: return false;
  }
}

// Runs `program` (an updater) with `args` in `cwd` with `env` added, its output thrown away, traced:
// at its `at`-th file-changing system call (counted from 1, from its start; 0: none) `fault` happens.
// Processes it starts are not traced. x86-64 only.
TracedRun TraceUpdater(const std::string& program, const std::string& cwd,
                       const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                       int at, Fault fault) {
  TracedRun run;
#if defined(__x86_64__)
  // The leak check of a sanitizer build refuses to run under a tracer, and fails the run for it.
  std::map<std::string, std::string> traced_env = env;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  traced_env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  const pid_t pid = SpawnUpdater(cwd, traced_env, args, true, program);
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return run;
  ::ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  bool started = false;     // past the exec of the updater
  bool in_call = false;     // between a call's entry and its exit
  bool failing = false;     // the call under way is the one made to fail
  int signal = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, 0, signal) != 0) break;
    signal = 0;
    if (::waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      started = true;
      continue;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // a signal for the updater itself
      continue;
    }
    user_regs_struct regs {};
    ::ptrace(PTRACE_GETREGS, pid, 0, &regs);
    if (in_call) {  // the exit of a call
      in_call = false;
      if (failing) {
        regs.rax = static_cast<uint64_t>(-ENOSPC);
        ::ptrace(PTRACE_SETREGS, pid, 0, &regs);
        failing = false;
      }
      continue;
    }
    in_call = true;
    const uint64_t call_args[] = {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
    if (!started || !ChangesFiles(pid, regs.orig_rax, call_args, fault == Fault::kNoSpace)) continue;
    if (++run.calls != at) continue;
    run.acted = true;
    if (fault == Fault::kKill) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    regs.orig_rax = static_cast<uint64_t>(-1);  // the call is skipped, and its result set at its exit
    ::ptrace(PTRACE_SETREGS, pid, 0, &regs);
    failing = true;
  }
  if (run.exit_code < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
#else
  (void)program, (void)cwd, (void)env, (void)args, (void)at, (void)fault;
#endif
  return run;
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

// The installation is killed while it unpacks and half-way through building the new folder: every file
// of the working folder is then the old one, whole, and doupdate run again installs the package that
// stayed in its folder and leaves nothing of the killed run.
TEST_F(UpdaterKillDrill, KilledWhileInstallingThenARerunCompletes) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the traced run needs x86-64";
#endif
  constexpr int kFiles = 800;
  const std::vector<ZipItem> old_files = Installation(kFiles, "old", 6000);
  const std::vector<ZipItem> new_files = Installation(kFiles, "new", 9000);
  fs::create_directories(PackageFolder());
  ::chmod(PackageFolder().c_str(), 0700);
  ASSERT_TRUE(update_test::WriteZip(PackagePath(), new_files));
  const std::string package = ReadFileText(PackagePath());
  auto prepare = [&] {
    fs::remove_all(work_);
    fs::create_directories(work_);
    for (const ZipItem& item : old_files) {
      if (item.folder) continue;
      fs::create_directories(fs::path(work_ + "/" + item.name).parent_path());
      ASSERT_TRUE(WriteFileText(work_ + "/" + item.name, item.content));
    }
  };
  // The number of file-changing calls of a whole installation, with a little of the stage made at its
  // three quarters.
  prepare();
  const int calls = TraceUpdater(update_test::UpdaterPath(), work_, Env(), {"doupdate", "0", ""}, 0,
                                 Fault::kKill).calls;
  ASSERT_GT(calls, kFiles * 4);

  const struct Case {
    const char* name;
    bool in_stage;
    int events;  // unpacking: kill at this many accepted events
  } cases[] = {{"while unpacking", false, 1}, {"while building the new folder", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    if (c.in_stage) {
      const TracedRun run = TraceUpdater(update_test::UpdaterPath(), work_, Env(), {"doupdate", "0", ""},
                                         calls * 3 / 4, Fault::kKill);
      ASSERT_TRUE(run.acted) << "the installation ended before the kill";
      bool staged = false;
      for (const auto& item : fs::directory_iterator(dir_.path())) {
        staged = staged || item.path().filename().string().starts_with(".vostrel-update-");
      }
      EXPECT_TRUE(staged) << "the installation was not caught while it built the new folder";
    } else {
      pid_t install = -1;
      int seen = 0;
      const bool acted = ActOnEvent(
          {PackageFolder()},
          [&](const std::string&, const std::string& name, uint32_t) {
            return name.ends_with("_unpack") && ++seen >= c.events;  // the unpack folder appears
          },
          [&] { install = SpawnUpdater(work_, Env(), {"doupdate", "0", ""}); },
          [&] { ::kill(install, SIGKILL); }, 20);
      ASSERT_TRUE(acted) << "the installation was not caught under way";
      EXPECT_TRUE(KillAndReap(install)) << "the installation ended before the kill";
    }
    for (int i = 7; i < kFiles + 7; ++i) {
      ASSERT_TRUE(ReadFileText(work_ + "/" + old_files[i].name) == old_files[i].content)
          << old_files[i].name << " is not the old file";
    }
    EXPECT_EQ(ReadFileText(PackagePath()), package);

    const update_test::Outcome again = Run({"doupdate", "0", ""});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.code, 0) << again.err;
    for (int i = 7; i < kFiles + 7; ++i) {
      ASSERT_TRUE(ReadFileText(work_ + "/" + new_files[i].name) == new_files[i].content) << new_files[i].name;
    }
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".vostrel-update-")) << item.path();
    }
    EXPECT_EQ(ReadFileText(PackagePath()), package);  // the package stays for a later run
  }
}

// A program folder as it ships (the client, its web extension, its page, the updater itself with its
// logs) and a file of the user's, updated by a package that changes all three parts, brings a new page
// script and a new updater. The updater run from that folder is made to fail at each of its
// file-changing system calls in turn, once by a kill and once by a full disk.
class UpdaterFaultDrill : public UpdaterKillDrill {
 protected:
  void SetUp() override {
    UpdaterKillDrill::SetUp();
#if !defined(__x86_64__)
    GTEST_SKIP() << "the traced run needs x86-64";
#endif
    fs::create_directories(dir_.Sub("bin"));
    fs::copy_file(update_test::UpdaterPath(), Master());
    fs::create_directories(PackageFolder());
    ::chmod(PackageFolder().c_str(), 0700);
    ASSERT_TRUE(update_test::WriteZip(PackagePath(), {{"vostrel", Client("v2"), false, 0100755},
                                                      {"libvostrel-webext.so", "extension 2"},
                                                      {"source", "", true},
                                                      {"source/main.html", "page 2"},
                                                      {"source/new.js", "script 2"},
                                                      {"update", "updater 2", false, 0100755}}));
  }

  std::string Master() { return dir_.Sub("bin/update"); }
  std::string Program() { return work_ + "/update"; }
  std::string MarkPath() { return dir_.Sub("mark"); }

  // A client that leaves `mark` in a file outside its folder.
  std::string Client(const std::string& mark) {
    return "#!/bin/sh\necho " + mark + " > " + MarkPath() + ".part && mv " + MarkPath() + ".part " +
           MarkPath() + "\n";
  }

  // The old program folder, the updater in it being a second name of one copy of the built updater.
  void PrepareOld() {
    fs::remove_all(work_);
    fs::remove_all(PackagePath() + "_unpack");
    fs::create_directories(work_ + "/source");
    ASSERT_TRUE(WriteFileText(work_ + "/vostrel", Client("v1")));
    ::chmod((work_ + "/vostrel").c_str(), 0755);
    ASSERT_TRUE(WriteFileText(work_ + "/libvostrel-webext.so", "extension 1"));
    ASSERT_TRUE(WriteFileText(work_ + "/source/main.html", "page 1"));
    ASSERT_TRUE(WriteFileText(work_ + "/notes.txt", "the user's notes"));
    ASSERT_EQ(::link(Master().c_str(), Program().c_str()), 0);
  }

  enum class State { kOld, kNew, kMixed };

  // Whether the program folder is wholly the old one, wholly the new one, or neither; `why` says what
  // is amiss when it is neither.
  State Classify(std::string& why) {
    const std::set<std::string> allowed = {"vostrel", "libvostrel-webext.so", "source", "notes.txt",
                                           "update", "update.tmp", "logs"};
    for (const auto& item : fs::directory_iterator(work_)) {
      if (!allowed.contains(item.path().filename().string())) why += " stray " + item.path().string();
    }
    struct stat updater {}, master {};
    if (::stat(Program().c_str(), &updater) != 0 || ::stat(Master().c_str(), &master) != 0 ||
        updater.st_size != master.st_size || (updater.st_mode & S_IXUSR) == 0) {
      why += " the running updater's file changed";
    }
    if (ReadFileText(work_ + "/notes.txt") != "the user's notes") why += " the user's file changed";
    if (!update_test::IsExecutable(work_ + "/vostrel")) why += " the client is not executable";
    const std::vector<std::string> now = {
        ReadFileText(work_ + "/vostrel"), ReadFileText(work_ + "/libvostrel-webext.so"),
        ReadFileText(work_ + "/source/main.html"), ReadFileText(work_ + "/source/new.js"),
        ReadFileText(work_ + "/update.tmp")};
    const std::vector<std::string> old_state = {Client("v1"), "extension 1", "page 1", "", ""};
    const std::vector<std::string> new_state = {Client("v2"), "extension 2", "page 2", "script 2", "updater 2"};
    if (!why.empty()) return State::kMixed;
    if (now == old_state) return State::kOld;
    if (now == new_state) return State::kNew;
    why = " client, extension, page, script, pending updater: ";
    for (const std::string& text : now) why += "[" + text + "]";
    return State::kMixed;
  }

  // Stage folders and temporary files of an installation that stayed.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      if (item.path().filename().string().starts_with(".vostrel-update-")) found.push_back(item.path());
    }
    for (const auto& item : fs::recursive_directory_iterator(work_)) {
      if (item.path().filename().string().starts_with(".part-")) found.push_back(item.path());
    }
    return found;
  }

  std::string WaitForMark() {
    if (!update_test::WaitForFile(MarkPath(), 10)) return "";
    const std::string mark = ReadFileText(MarkPath());
    fs::remove(MarkPath());
    return mark;
  }
};

// A kill before any one file-changing call leaves the program folder wholly old or wholly new; the next
// run completes the installation and leaves no stage folder or temporary file.
TEST_F(UpdaterFaultDrill, KillAtEveryFileChangingCall) {
  PrepareOld();
  const TracedRun whole = TraceUpdater(Program(), work_, Env(), {"doupdate", "0", ""}, 0, Fault::kKill);
  ASSERT_EQ(whole.exit_code, 0);
  std::string why;
  ASSERT_EQ(Classify(why), State::kNew) << why;
  ASSERT_GT(whole.calls, 20);
  RecordProperty("kill_points", whole.calls);
  int olds = 0, news = 0;
  for (int at = 1; at <= whole.calls; ++at) {
    SCOPED_TRACE("killed before file-changing call " + std::to_string(at) + " of " +
                 std::to_string(whole.calls));
    PrepareOld();
    ASSERT_TRUE(TraceUpdater(Program(), work_, Env(), {"doupdate", "0", ""}, at, Fault::kKill).acted);
    why.clear();
    const State state = Classify(why);
    ASSERT_NE(state, State::kMixed) << why;
    (state == State::kOld ? olds : news) += 1;
    const update_test::Outcome again = update_test::RunUpdater({work_, Env(), 0, Program()}, {"doupdate", "0", ""});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.code, 0) << again.err;
    why.clear();
    ASSERT_EQ(Classify(why), State::kNew) << why;
    ASSERT_EQ(Leftovers(), std::vector<std::string>{});
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

// A full disk at any one call that a full disk can fail: the updater lives on, the program folder is
// wholly old or wholly new, nothing of the installation stays, and the client of that folder starts.
TEST_F(UpdaterFaultDrill, FullDiskAtEveryCallThatCanMeetIt) {
  PrepareOld();
  const TracedRun whole =
      TraceUpdater(Program(), work_, Env(), {"doupdate", "0", "vostrel"}, 0, Fault::kNoSpace);
  ASSERT_EQ(whole.exit_code, 0);
  ASSERT_EQ(WaitForMark(), "v2\n");
  RecordProperty("full_disk_points", whole.calls);
  int olds = 0;
  for (int at = 1; at <= whole.calls; ++at) {
    SCOPED_TRACE("no space at call " + std::to_string(at) + " of " + std::to_string(whole.calls));
    PrepareOld();
    const TracedRun run = TraceUpdater(Program(), work_, Env(), {"doupdate", "0", "vostrel"}, at, Fault::kNoSpace);
    ASSERT_TRUE(run.acted);
    ASSERT_GE(run.exit_code, 0) << "the updater did not survive";
    std::string why;
    const State state = Classify(why);
    ASSERT_NE(state, State::kMixed) << why;
    olds += state == State::kOld;
    EXPECT_EQ(WaitForMark(), state == State::kOld ? "v1\n" : "v2\n");
    ASSERT_EQ(Leftovers(), std::vector<std::string>{});
  }
  EXPECT_GT(olds, 0);
}

}  // namespace
