// cloud-standin: plays the cloud storage service on this machine for the local demo and the tests.
// See --help (standin/options.cpp) for the options, endpoints and faults.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "standin/catalog.h"
#include "standin/hostile_files.h"
#include "standin/options.h"
#include "standin/sample_pictures.h"
#include "standin/service.h"
#include "standin/text.h"
#include "testkit/http_server.h"
#include "testkit/tls_cert.h"

namespace {

// The run's private temporary folder, made on first use and removed at the end.
class RunFolder {
 public:
  ~RunFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Empty when it cannot be made.
  const std::string& Get() {
    if (path_.empty()) {
      const char* tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cloud-standin-XXXXXX";
      if (mkdtemp(pattern.data())) path_ = pattern;
    }
    return path_;
  }

 private:
  std::string path_;
};

int Fail(const std::string& message, int code = 1) {
  fprintf(stderr, "cloud-standin: %s\n", message.c_str());
  return code;
}

std::string HostForUrl(const std::string& host) {
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::") return "[::1]";
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int Run(const standin::Options& options, RunFolder& run_folder) {
  std::string pictures = options.pictures;
  if (pictures.empty()) {
    if (run_folder.Get().empty()) return Fail("cannot make a temporary folder");
    pictures = run_folder.Get() + "/pictures";
    if (tool::Status made = standin::MakeSamplePictures(pictures); !made.ok()) return Fail(made.text());
  }
  tool::Result<standin::Catalog> catalog = standin::Catalog::Scan(pictures);
  if (!catalog.ok()) return Fail(catalog.status.text());
  // The hostile records and the generated pictures all serve one small picture, kept in the run's folder.
  std::string picture;
  long long picture_size = 0;
  if (options.hostile_files > 0 || !options.generated_files.empty()) {
    tool::Result<std::string> png = standin::EncodePng(standin::MakeGradient(24, 16, 2));
    if (run_folder.Get().empty() || !png.ok()) return Fail("cannot make the served small picture");
    picture = run_folder.Get() + "/small.png";
    FILE* out = fopen(picture.c_str(), "wb");
    const bool written = out && fwrite(png.value.data(), 1, png.value.size(), out) == png.value.size();
    if ((out && fclose(out) != 0) || !written) return Fail("cannot write " + picture);
    picture_size = static_cast<long long>(png.value.size());
  }
  if (options.hostile_files > 0) {
    catalog.value.Add(standin::HostileFiles(options.hostile_files, picture, picture_size));
  }
  if (!options.generated_files.empty()) {
    standin::CatalogFile generated;
    generated.ext = "png";
    generated.local_path = picture;
    generated.size = picture_size;
    generated.width = 24;
    generated.height = 16;
    generated.file_type = 1;
    generated.start_time = standin::FormatLocalTime(time(nullptr));
    generated.expire_time = standin::FormatLocalTime(time(nullptr) + 30 * 24 * 3600) + " 到期";
    for (const auto& [folder, count] : options.generated_files) catalog.value.AddGenerated(folder, count, generated);
  }

  std::unique_ptr<httplib::Server> server;
  std::string ca_file;
  if (options.https) {
    std::string dir = options.cert_dir;
    if (dir.empty()) dir = run_folder.Get().empty() ? "" : run_folder.Get() + "/tls";
    std::error_code error;
    if (dir.empty() || (std::filesystem::create_directories(dir, error), error))
      return Fail("cannot make the certificate folder " + dir);
    tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(dir);
    if (!tls.ok()) return Fail("cannot make certificates: " + tls.status.text());
    ca_file = tls.value.ca_cert;
    server =
        std::make_unique<httplib::SSLServer>(tls.value.server_cert.c_str(), tls.value.server_key.c_str());
    if (!server->is_valid()) return Fail("cannot load the certificates from " + dir);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Connections stay open between requests, as a CDN keeps them. Each open connection holds a worker
  // thread, so there are enough workers for a client's idle connections and its new requests.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_keep_alive_timeout(5);
  server->set_keep_alive_max_count(1000000);

  const int port = testkit::BindWithLongQueue(*server, options.host, options.port);
  if (port < 0) return Fail("cannot bind " + options.host + ":" + std::to_string(options.port));
  const std::string url = std::string(options.https ? "https://" : "http://") + HostForUrl(options.host) +
                          ":" + std::to_string(port);

  standin::Service service(options, std::move(catalog.value), url);
  if (tool::Status faults = service.AddFaults(options.faults); !faults.ok()) return Fail(faults.text(), 2);
  service.Register(*server);

  std::atomic<bool> stopping{false};
  std::thread listener([&] {
    server->listen_after_bind();
    if (!stopping) kill(getpid(), SIGUSR1);  // the server ended on its own: wake the main thread
  });
  standin::PrintLine("pictures: " + pictures);
  if (!ca_file.empty()) standin::PrintLine("ca-file: " + ca_file);
  standin::PrintLine("listening on " + url);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  int received = 0;
  sigwait(&signals, &received);
  stopping = true;
  standin::PrintLine("stopping");
  service.Shutdown();
  server->stop();
  listener.join();
  return received == SIGUSR1 ? Fail("the server stopped unexpectedly") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  tool::Result<standin::Options> options = standin::ParseOptions(argc, argv);
  if (!options.ok()) return Fail(options.status.text(), 2);
  if (options.value.help) {
    fputs(standin::HelpText().c_str(), stdout);
    return 0;
  }
  // The signals that end the run are taken by sigwait in the main thread; every thread started later
  // inherits the mask, so none of them is interrupted. A client that hangs up must not kill us.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RunFolder run_folder;
  return Run(options.value, run_folder);
}
