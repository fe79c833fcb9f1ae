#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "testkit/loopback_socket.h"

namespace httptest {
namespace {

// The value of Content-Length in `head`, 0 when there is none.
size_t ContentLength(const std::string& head) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      return std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

bool RawRequest::HasHeader(const std::string& name, const std::string& value) const {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (strcasecmp(line.c_str(), (name + ": " + value).c_str()) == 0) return true;
  }
  return false;
}

ScriptedServer::ScriptedServer(std::function<std::string(const RawRequest&)> answer)
    : answer_(std::move(answer)) {
  listen_fd_ = testkit::ListenOnLoopback(SOMAXCONN, port_);
  if (listen_fd_ < 0) std::abort();
  thread_ = std::thread(&ScriptedServer::Serve, this);
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  thread_.join();
  close(listen_fd_);
}

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::Serve() {
  while (!stopping_) {
    pollfd ready{listen_fd_, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void ScriptedServer::Answer(int fd) {
  std::string received;
  char buffer[4096];
  size_t head_end = std::string::npos;
  // The head, then as many body bytes as it announces. A client that goes quiet for 10 s is dropped: on
  // a machine busy with other tests a client may well pause for a second between connecting and
  // sending, and a dropped request would end a chain of redirects early.
  for (;;) {
    if (head_end == std::string::npos) head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos &&
        received.size() >= head_end + 4 + ContentLength(received.substr(0, head_end))) {
      break;
    }
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 10000) <= 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    received.append(buffer, static_cast<size_t>(n));
  }
  RawRequest request;
  request.head = received.substr(0, head_end + 2);
  request.body = received.substr(head_end + 4);
  const size_t space = request.head.find(' ');
  const size_t second = request.head.find(' ', space + 1);
  request.method = request.head.substr(0, space);
  request.target = request.head.substr(space + 1, second - space - 1);
  const std::string answer = answer_(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // MSG_NOSIGNAL: a client that hung up already must not end the test with SIGPIPE.
  (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace httptest
