#include "testkit/http_server.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>

namespace testkit {

int BindWithLongQueue(httplib::Server& server, const std::string& host, int port) {
  // The listening socket is seen when it is made; it is listened on again with the longer queue
  // once bound (listen on a listening socket only changes its queue).
  auto made = std::make_shared<int>(-1);
  // Answers go out as they are written, as file servers send them: a head and a body in two writes
  // would otherwise wait for the client's delayed acknowledgement (40 ms a request on a kept
  // connection). Accepted connections take the option from the listening socket.
  server.set_tcp_nodelay(true);
  server.set_socket_options([made](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *made = sock;
  });
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0 || *made < 0 || ::listen(*made, SOMAXCONN) != 0) return -1;
  return bound;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_timeout(1);
}

LoopbackServer::LoopbackServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str())),
      tls_(true) {
  server_->set_keep_alive_timeout(1);
}

LoopbackServer::~LoopbackServer() {
  Stop();
}

tool::Status LoopbackServer::Start() {
  if (!server_->is_valid()) return tool::Status::Error("the server's TLS files could not be loaded");
  port_ = BindWithLongQueue(*server_, "127.0.0.1");
  if (port_ < 0) return tool::Status::Error("cannot bind 127.0.0.1");
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  // Stop() only takes effect once the accept loop runs; wait for it so that a quick Stop() cannot hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void LoopbackServer::Stop() {
  // Not joinable means Start() never got as far as the thread, or Stop() already ran.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testkit
