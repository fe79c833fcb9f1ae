#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "testkit/loopback_socket.h"

namespace httptest {

RawServer::RawServer(std::string answer, std::chrono::milliseconds hold) {
  listen_fd_ = testkit::ListenOnLoopback(SOMAXCONN, port_);
  if (listen_fd_ < 0) std::abort();
  thread_ = std::thread(&RawServer::Serve, this, std::move(answer), hold);
}

RawServer::~RawServer() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);  // wakes a pending accept
  thread_.join();
  close(listen_fd_);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::Serve(std::string answer, std::chrono::milliseconds hold) {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  (void)!write(fd, answer.data(), answer.size());
  const auto until = std::chrono::steady_clock::now() + hold;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
}

}  // namespace httptest
