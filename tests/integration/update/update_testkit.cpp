/*
 * Supplies the updater's tests with their inputs, the runs of the program and the server it talks
 * to. Archives come from libzip or from a Python script run as a child, digests and signatures
 * from OpenSSL, and RunUpdater gathers a child's two output streams and exit code.
 * FakeUpdateServer answers through handlers registered in Serve, which share the answer, the
 * package and the request records with the test's thread under one mutex. Announce, SetAnswer and
 * Hold therefore have to come before the request that is to see them, and a held download goes on
 * after Release.
 */
#include "update_testkit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace update_test {
namespace {

std::string HexDigest(const EVP_MD* kind, const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, kind, nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL; an MD5 digest of 16 bytes thus becomes 32 characters.
  char piece[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(piece, sizeof piece, "%02x", digest[i]);
    hex += piece;
  }
  return hex;
}

// Copies the parent's environment without the names in `changes`, then appends those that have a
// value. So {"HOME", "/tmp/h"} replaces HOME, {"HOME", ""} removes it, and no changed name appears
// twice.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string entry = *item;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers lead into the strings of `texts`, which must outlive them and stay unchanged until
// exec. The closing null is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes to their ends.
void Drain(int out_fd, int err_fd, Outcome& outcome) {
  // Both pipes are polled together, because reading one to its end first would hang once the child
  // filled the other and blocked on it.
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A hang-up without data also sets revents, and must reach read() so that the end of the
      // pipe is noticed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop. The
        // descriptor itself is closed by RunUpdater.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

bool WriteZip(const std::string& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  bool ok = true;
  for (const ZipItem& item : items) {
    zip_int64_t index = -1;
    if (item.folder) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source only borrows the content (last argument 0), and libzip reads it at zip_close,
      // so `items` must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
      index = source == nullptr ? -1 : zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes over the source only on success; after a failure it still belongs to
      // this function.
      if (index < 0 && source != nullptr) zip_source_free(source);
      if (index >= 0 && item.store) {
        ok = ok && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0;
      }
    }
    if (index < 0) {
      ok = false;
      break;
    }
    // `windows` wins over `unix_mode` when an item sets both.
    if (item.windows) {
      const zip_uint32_t attributes = item.folder ? 0x10 : 0x20;  // DOS: folder, or archive bit
      ok = ok && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS,
                                                  attributes) == 0;
    } else if (item.unix_mode != 0) {
      // The Unix mode sits in the upper 16 bits: 0100755 is 0x81ED and becomes 0x81ED0000.
      const zip_uint32_t attributes = static_cast<zip_uint32_t>(item.unix_mode) << 16;
      ok = ok && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                  ZIP_OPSYS_UNIX, attributes) == 0;
    }
  }
  if (!ok) {
    zip_discard(archive);
    return false;
  }
  // The entries are compressed and written only here, so a write error shows up in this result.
  return zip_close(archive) == 0;
}

bool WritePythonZip(const std::string& path, const std::string& body, const std::string& prefix) {
  std::string script =
      "import io, sys, zipfile\n"
      "buffer = io.BytesIO()\n"
      "with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    def add(name, data='', mode=0o100644, system=3):\n"
      "        info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))\n"
      "        info.create_system = system\n"
      "        info.external_attr = (mode << 16) | (0x10 if name.endswith('/') else 0)\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        z.writestr(info, data)\n";
  // The four spaces keep the call inside the `with` block, where `z` is still open and `add` is
  // defined.
  script += "    exec(sys.argv[3])\n";
  // By now the `with` block has closed the archive and so written its central directory into the
  // buffer.
  script +=
      "with open(sys.argv[1], 'wb') as out:\n"
      "    out.write(bytes.fromhex(sys.argv[2]) + buffer.getvalue())\n";
  const std::string script_path = path + ".py";
  {
    // The inner block ends the stream's life, which flushes and closes the script before Python
    // opens it.
    std::ofstream file(script_path, std::ios::binary);
    file << script;
    if (!file) return false;
  }
  // The prefix travels as hex because a program argument cannot hold a NUL byte.
  std::string prefix_hex;
  char piece[3];
  for (const char byte : prefix) {
    // Without the cast a byte such as 0xB8 could be negative as a char and print as ffffffb8, cut
    // to "ff".
    std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned char>(byte));
    prefix_hex += piece;
  }
  const pid_t child = StartChild({"/usr/bin/python3", script_path, path, prefix_hex, body});
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(script_path.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Md5Of(const std::string& bytes) {
  return HexDigest(EVP_md5(), bytes);
}
std::string Sha1Of(const std::string& bytes) {
  return HexDigest(EVP_sha1(), bytes);
}

std::string Base64Of(const std::string& bytes) {
  // Four characters for each three bytes begun, plus the NUL that the encoder appends: 32 bytes
  // need 4 * 11 + 1 = 45, and the resize below leaves 44.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return text;
}

SigningKey MakeSigningKey() {
  SigningKey made;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return made;
  std::string raw(32, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  size_t raw_size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &raw_size) == 1) {
    made.public_key = Base64Of(raw.substr(0, raw_size));
  }
  BIO* pem = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the PEM is unencrypted and Sign can read it back
  // without asking for one.
  if (pem != nullptr && PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem, &data);
    // `data` points into the BIO's own memory, so it is copied before BIO_free.
    made.private_pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(pem);
  EVP_PKEY_free(key);
  return made;
}

// Loads the key from private_pem anew on each call, so a copied SigningKey signs just as well. Any
// failure gives an empty string.
std::string SigningKey::Sign(const std::string& bytes) const {
  BIO* pem = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = pem != nullptr ? PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(pem);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  size_t size = signature.size();
  // Ed25519 hashes the message itself, hence the null digest type, and it signs only in one shot,
  // not through update and final calls.
  const bool signed_ok =
      key != nullptr && context != nullptr &&
      EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return signed_ok ? Base64Of(signature.substr(0, size)) : std::string();
}

std::string UpdaterPath() {
  return UPDATE_PROGRAM;
}

Outcome RunUpdater(const RunOptions& options, const std::vector<std::string>& args) {
  Outcome outcome;
  std::vector<std::string> argv_texts{options.program.empty() ? UpdaterPath() : options.program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  // Everything that allocates is built before the fork: in a process with server threads, the
  // child could find the allocator's lock held for good.
  std::vector<std::string> env_texts = ChildEnvironment(options.env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the started program, which has just the copies dup2 makes
  // as 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls from here on
    // 125 as exit code means the working folder could not be entered, 127 that the program could
    // not be executed.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(125);
    if (options.fd_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(options.fd_limit), static_cast<rlim_t>(options.fd_limit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed above, or the pipes would never end. Draining precedes
  // waitpid because a child blocked on a full pipe would never exit. A grandchild that keeps the
  // output open prolongs the drain.
  if (pid > 0) Drain(out_pipe[0], err_pipe[0], outcome);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  return outcome;
}

// The child inherits environment, working folder and output from the test. The result is -1 when
// fork fails, which EndChild ignores.
pid_t StartChild(const std::vector<std::string>& argv_in) {
  std::vector<std::string> texts = argv_in;
  std::vector<char*> argv = Pointers(texts);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void EndChild(pid_t pid) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Looks every 20 ms, and at least once even for 0 seconds. Existence says nothing of complete
// content, so a writer should rename a finished file into place.
bool WaitForFile(const std::string& path, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool IsExecutable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

std::string UpdateAnswer(const std::string& down_url, const std::string& md5, const std::string& sha1,
                         const std::string& ed25519) {
  nlohmann::json answer = {{"code", 200},
                           {"msg", "ok"},
                           {"data",
                            {{"new_id", "42"},
                             {"new_app_id", "7"},
                             {"new_version", "0.0.2"},
                             {"new_version_id", "9"},
                             {"new_description", "<b>faster</b> & smaller"},
                             {"new_memo", "备注"},
                             {"delta_file_list", ""},
                             {"down_url", down_url},
                             {"file_hash", {{"file_name", "p.zip"}, {"md5", md5}, {"sha1", sha1}}}}}};
  // Without a signature the key is absent, not empty.
  if (!ed25519.empty()) answer["data"]["file_hash"]["ed25519"] = ed25519;
  // Keys come out in alphabetical order, and "<", "&" and the Chinese text stay unescaped.
  return answer.dump();
}

FakeUpdateServer::FakeUpdateServer() {
  Serve();
}

FakeUpdateServer::FakeUpdateServer(const testkit::TlsFiles& tls) : server_(tls) {
  Serve();
}

void FakeUpdateServer::Serve() {
  server_.http().Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string answer;
    int delay = 0;
    {
      // The lock covers only the recording and the copying; the delay below runs without it, so
      // the test can call Seen() meanwhile.
      std::lock_guard lock(mu_);
      SeenRequest seen{req.path, req.body, {}};
      for (const auto& [name, value] : req.headers) seen.headers.emplace_back(name, value);
      seen_.push_back(std::move(seen));
      answer = answer_;
      delay = answer_delay_seconds_;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(delay));
    res.set_content(answer, "application/json");
  });
  server_.http().Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Counts requests, not finished downloads: one that resumes at an offset counts again.
    ++downloads_;
    res.set_content_provider(package_.size(), "application/zip",
                             [this](size_t offset, size_t length, httplib::DataSink& sink) {
                               return Provide(offset, length, sink);
                             });
  });
  started_ = server_.Start().ok();
}

// Release comes first, since a handler waiting in Provide could otherwise stay there for up to 20
// seconds.
FakeUpdateServer::~FakeUpdateServer() {
  Release();
  server_.Stop();
}

// Called repeatedly with a growing offset. For a held package of 1001 bytes, half is 500: offset 0
// sends bytes 0 to 499, and the call at offset 500 waits before sending the remaining 501.
bool FakeUpdateServer::Provide(size_t offset, size_t length, httplib::DataSink& sink) {
  std::unique_lock lock(mu_);
  // Also keeps the subtraction in the last line from wrapping around.
  if (offset >= package_.size()) return true;
  const size_t half = package_.size() / 2;
  if (hold_ && offset < half) return sink.write(package_.data() + offset, half - offset);
  // Waiting gives up the lock, so Release can take it. After 20 seconds the rest is sent even if
  // still held.
  released_.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_; });
  return sink.write(package_.data() + offset, std::min(length, package_.size() - offset));
}

void FakeUpdateServer::Announce(const std::string& package, const std::string& md5, const std::string& sha1,
                                const std::string& down_path, const std::string& ed25519) {
  const std::string answer = UpdateAnswer(server_.Url(down_path), md5.empty() ? Md5Of(package) : md5,
                                          sha1.empty() ? Sha1Of(package) : sha1, ed25519);
  // Package and answer change under one lock, so no request sees a new answer with an old package.
  // A delay set by SetAnswer stays in force.
  std::lock_guard lock(mu_);
  package_ = package;
  answer_ = answer;
}

// Leaves the package alone; a call without a delay resets an earlier one to 0.
void FakeUpdateServer::SetAnswer(const std::string& answer, int delay_seconds) {
  std::lock_guard lock(mu_);
  answer_ = answer;
  answer_delay_seconds_ = delay_seconds;
}

std::string FakeUpdateServer::Answer() {
  std::lock_guard lock(mu_);
  return answer_;
}

std::string FakeUpdateServer::Package() {
  std::lock_guard lock(mu_);
  return package_;
}

void FakeUpdateServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeUpdateServer::Release() {
  {
    // Changing hold_ under the lock keeps a waiter from testing it just before the change and then
    // missing the notification.
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  released_.notify_all();
}

int FakeUpdateServer::Downloads() {
  std::lock_guard lock(mu_);
  return downloads_;
}

// Returns a copy in the order the requests were recorded, so the caller can inspect it without the
// lock.
std::vector<SeenRequest> FakeUpdateServer::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace update_test
