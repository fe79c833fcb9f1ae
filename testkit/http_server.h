// A cpp-httplib server on 127.0.0.1 at an ephemeral port, running in a thread of its own, for tests and
// the local stand-in service.
//
//   testkit::LoopbackServer server;                       // or LoopbackServer server(tls_files);
//   server.http().Post("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   ASSERT_TRUE(server.Start().ok());
//   Post(server.Url("/x"), ...);
//   // Stop() or the destructor ends the thread.
//
// Stop() waits for handlers that are still running: handlers that sleep or block must end on their own
// within a bounded time (the test's own limit). Idle keep-alive connections are dropped within a second.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "testkit/tls_cert.h"
#include "tool/status.h"

namespace testkit {

// Binds `server` to `host`:`port` (0: a port the system chooses) as bind_to_port does, with a queue of
// pending connections as long as the kernel allows: cpp-httplib's own queue of 5 drops SYNs when a
// client opens several connections at once, and each dropped one waits a second. The port, or -1.
int BindWithLongQueue(httplib::Server& server, const std::string& host, int port = 0);

class LoopbackServer {
 public:
  // A plain HTTP server.
  LoopbackServer();
  // An HTTPS server presenting tls.server_cert with tls.server_key.
  explicit LoopbackServer(const TlsFiles& tls);
  ~LoopbackServer();  // Stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The server, to register handlers on before Start(). Handlers run on the server's worker threads.
  httplib::Server& http() { return *server_; }

  // Binds 127.0.0.1 on a port chosen by the system and serves from a thread. Returns once connections
  // are accepted. Fails when the TLS files could not be loaded or the bind fails. Call once.
  tool::Status Start();
  // Stops accepting, ends the thread and waits for running handlers. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (or https).
  std::string Url(const std::string& path = "") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace testkit
