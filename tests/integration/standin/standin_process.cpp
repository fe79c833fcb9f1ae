#include "standin_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace standin_test {

StandinProcess::StandinProcess(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> all{CLOUD_STANDIN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in all, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  int spawned = posix_spawn(&pid_, CLOUD_STANDIN_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the reader would never see the end of the output.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    // Stop and the destructor take a positive pid_ as a running child.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << CLOUD_STANDIN_PATH;
    return;
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
  if (!WaitForLine("listening on ", std::chrono::seconds(20))) {
    ADD_FAILURE() << "the stand-in did not report its address";
    return;
  }
  // Read only once, here: values printed after the "listening on" line would stay empty.
  pictures_ = ValueOf("pictures: ");
  ca_file_ = ValueOf("ca-file: ");
  url_ = ValueOf("listening on ");
}

StandinProcess::~StandinProcess() {
  if (pid_ > 0) Stop(SIGTERM);
  if (reader_.joinable()) reader_.join();
}

void StandinProcess::ReadOutput(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    std::lock_guard lock(mutex_);
    // Takes out complete lines only: "ab\ncd" stores "ab" and keeps "cd" for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      lines_.push_back(pending.substr(0, end));
    changed_.notify_all();
  }
  close(fd);
}

bool StandinProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> StandinProcess::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string StandinProcess::ValueOf(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  for (const std::string& line : lines_)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

int StandinProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {  // hung: make sure it goes, and report the hang
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  // The child is reaped and its number may be reused, so a second Stop must not signal it; it
  // returns -1 instead.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace standin_test
