// The cloud stand-in as a child process of a test: started with arguments, its standard output collected
// line by line, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin_test {

class StandinProcess {
 public:
  // Starts build/bin/cloud-standin with `args` and waits up to 20 s for its "listening on" line. Check
  // started() afterwards; a failure is reported through GoogleTest.
  explicit StandinProcess(const std::vector<std::string>& args);
  // Stop(SIGTERM) when still running.
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  bool started() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT" (or https), from the "listening on" line.
  const std::string& url() const { return url_; }
  // The "ca-file: " and "pictures: " lines' values; empty when not printed.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& pictures() const { return pictures_; }

  // True once a line of output contains `text`, waiting up to `timeout`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Every line printed so far.
  std::vector<std::string> Lines();

  // Sends `signal`, waits up to 20 s for the end and returns the exit code; -1 when it did not exit
  // normally (a crash, or killed after the wait).
  int Stop(int signal);

 private:
  void ReadOutput(int fd);
  std::string ValueOf(const std::string& prefix);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::string url_, ca_file_, pictures_;
};

}  // namespace standin_test
