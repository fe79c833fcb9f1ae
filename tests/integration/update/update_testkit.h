// Helpers of the updater's tests: ZIP archives written with libzip, digests computed apart from the
// product's code, and the updater program run as a child with its own working folder and environment.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace update_test {

// The arguments the updater's test runs give it: application code, API id and secret.
inline constexpr char kAppCode[] = "1000000001";
inline constexpr char kApiId[] = "0123456789abc";
inline constexpr char kSecret[] = "UpdaterTestSecretOnlyLettersAbcd";

// One archive entry. A folder entry is written by name (libzip adds the "/").
struct ZipItem {
  std::string name;
  std::string content;
  bool folder = false;
  unsigned unix_mode = 0;  // stored as Unix mode in the external attributes when not 0
  bool store = false;      // stored uncompressed, so a test can find and damage its bytes
  bool windows = false;    // stored as an archiver on Windows stores it: DOS attributes, no Unix mode
};

// Writes the archive `path` with `items` in order; false on any failure.
bool WriteZip(const std::string& path, const std::vector<ZipItem>& items);

// MD5 and SHA-1 as lowercase hex, by OpenSSL's one-shot digest.
std::string Md5Of(const std::string& bytes);
std::string Sha1Of(const std::string& bytes);

struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int code = -1;    // exit code, -1 when it did not exit normally
};

struct RunOptions {
  std::string cwd;                         // working folder of the run
  std::map<std::string, std::string> env;  // set (or, with an empty value, removed) in the environment
  long fd_limit = 0;                       // RLIMIT_NOFILE of the child when not 0
  std::string program;                     // the program to run; the built updater when empty
};

// Runs the updater with `args` (after its own name) and waits for it.
Outcome RunUpdater(const RunOptions& options, const std::vector<std::string>& args);

// The built updater program.
std::string UpdaterPath();

// Starts `argv` (argv[0] an absolute path) as a child (not in a new session) and returns its id; the caller
// reaps it with EndChild.
pid_t StartChild(const std::vector<std::string>& argv);
// Kills (when still running) and reaps a child of StartChild.
void EndChild(pid_t pid);

// Waits up to `seconds` for `path` to exist; true when it does.
bool WaitForFile(const std::string& path, double seconds);

// True when `path` is a regular file with the user's executable bit set.
bool IsExecutable(const std::string& path);

}  // namespace update_test
