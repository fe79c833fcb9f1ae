// Helpers of the updater's tests: ZIP archives written with libzip, digests computed apart from the
// product's code, the updater program run as a child with its own working folder and environment, and
// the one fake update server with its answers.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/http_server.h"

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

// Writes the archive `path` with Python's zipfile module (/usr/bin/python3), as packages made by other
// tools than libzip look. `body` is Python run inside `with zipfile.ZipFile(...) as z:` and calls
// add(name, data="", mode=0o100644, system=3): `mode` is the Unix mode stored in the external attributes
// (0 for none), `system` the creator (3 Unix, 19 OS X, 0 DOS). Entries are deflated and no folder entry
// is added unless the body adds one. `prefix`, when not empty, is written before the archive, whose
// offsets stay those of the archive alone (as a stub and an archive joined by cat). False on a failure.
bool WritePythonZip(const std::string& path, const std::string& body, const std::string& prefix = "");

// MD5 and SHA-1 as lowercase hex, by OpenSSL's one-shot digest.
std::string Md5Of(const std::string& bytes);
std::string Sha1Of(const std::string& bytes);

// Standard base64 with padding, by OpenSSL's encoder.
std::string Base64Of(const std::string& bytes);

// A fresh Ed25519 key pair made by OpenSSL's own calls, apart from the product's code.
struct SigningKey {
  std::string private_pem;  // PKCS#8 PEM of the private key, as `openssl genpkey` writes it
  std::string public_key;   // base64 of the raw 32-byte public key: the updater's key setting
  // Base64 of the 64-byte Ed25519 signature of `bytes`.
  std::string Sign(const std::string& bytes) const;
};
SigningKey MakeSigningKey();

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

// The update server's answer announcing version 0.0.2, whose package lies at `down_url` with the digests
// `md5` and `sha1` and, when not empty, the signature `ed25519`; its description "<b>faster</b> & smaller"
// and memo "备注" test the escaping.
std::string UpdateAnswer(const std::string& down_url, const std::string& md5, const std::string& sha1,
                         const std::string& ed25519 = "");

// What the fake update server saw of one check request.
struct SeenRequest {
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
};

// A loopback update server: POST /api/... answers the answer set last (after its delay) and records the
// request; GET /pkg.zip serves the package announced last, from the offset the client asks for. While
// held, the package's first half goes out at once and the rest only once the test releases it.
class FakeUpdateServer {
 public:
  FakeUpdateServer();                                       // started; Started() tells whether it listens
  explicit FakeUpdateServer(const testkit::TlsFiles& tls);  // the same over HTTPS
  ~FakeUpdateServer();                                      // releases a held package, then stops
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  bool Started() const { return started_; }
  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  // Serves `package` and announces it at `down_path` with the given digests (its own when empty) and
  // the signature `ed25519` (none when empty).
  void Announce(const std::string& package, const std::string& md5 = "", const std::string& sha1 = "",
                const std::string& down_path = "/pkg.zip", const std::string& ed25519 = "");
  void SetAnswer(const std::string& answer, int delay_seconds = 0);
  std::string Answer();
  std::string Package();
  void Hold();
  void Release();
  // Package requests served.
  int Downloads();
  std::vector<SeenRequest> Seen();

 private:
  void Serve();  // registers the handlers and starts
  bool Provide(size_t offset, size_t length, httplib::DataSink& sink);

  testkit::LoopbackServer server_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable released_;
  std::string answer_;             // guarded by mu_
  int answer_delay_seconds_ = 0;   // guarded by mu_
  std::string package_;            // guarded by mu_
  bool hold_ = false;              // guarded by mu_
  int downloads_ = 0;              // guarded by mu_
  std::vector<SeenRequest> seen_;  // guarded by mu_
};

}  // namespace update_test
