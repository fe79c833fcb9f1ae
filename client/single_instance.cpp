#include "client/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tool/digest.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"

namespace client {

namespace {

constexpr char kRaiseRequest[] = "raise\n";
constexpr char kRaiseAnswer[] = "ok\n";

// Where the lock and the socket of `cache_dir` live; empty when nowhere.
std::string PlaceFor(const std::string& cache_dir) {
  if (cache_dir.empty()) return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return tool::JoinPath({runtime, "pelicora-" + tool::Md5Hex(cache_dir)});
  }
  return tool::JoinPath({cache_dir, ".."});  // the product's own folder in the user's cache
}

// The address of the socket at `path`; false when the path is too long for one.
bool SocketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Asks the client listening at `path` to come to the front; true once it has answered that it did. A
// client that is ending (its lock not yet released) never answers.
bool AskToRaise(const std::string& path) {
  sockaddr_un address{};
  if (!SocketAddress(path, address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct timeval wait {
    2, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char answer[8] = {};
  bool answered =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kRaiseRequest - 1) &&
      recv(fd, answer, sizeof answer - 1, 0) == ssize_t(sizeof kRaiseAnswer - 1) &&
      std::strcmp(answer, kRaiseAnswer) == 0;
  close(fd);
  return answered;
}

// A listening socket at `path` (a stale one of an ended client is replaced); -1 on failure.
int Listen(const std::string& path) {
  sockaddr_un address{};
  if (!SocketAddress(path, address)) return -1;
  unlink(path.c_str());  // we hold the lock: whatever is there belongs to an ended client
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::Claim(const std::string& cache_dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  std::string place = PlaceFor(cache_dir);
  if (place.empty()) {
    tool::Log("no cache folder is known: this client runs without the one-client lock");
    return self;
  }
  // Only the user may reach the lock and the socket.
  if (tool::Status made = tool::CheckDir(place); !made.ok()) {
    tool::Log("the one-client lock cannot be made: ", made.text());
    return self;
  }
  chmod(place.c_str(), 0700);
  std::string lock_path = tool::JoinPath({place, "client.lock"});
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    tool::Log("the one-client lock cannot be opened: " + lock_path + ": ", std::strerror(errno));
    return self;
  }
  self->place_ = place;
  std::string socket_path = tool::JoinPath({place, "client.sock"});
  // The lock is held by a running client, which answers and comes to the front, or by one that is
  // ending (as when the updater starts the client again), whose lock comes free in a moment.
  bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  bool raised = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (!locked && !raised && std::chrono::steady_clock::now() < give_up) {
    raised = AskToRaise(socket_path);
    if (!raised) {
      usleep(100 * 1000);
      locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
  }
  if (!locked) {
    close(fd);
    self->role_ = Role::kSecond;
    tool::Log(
        raised ? "a client already runs for this user and cache folder: its window was brought to the "
                 "front; this start ends"
               : "a client already runs for this user and cache folder (it did not answer); this start ends");
    return self;
  }
  self->lock_fd_ = fd;
  self->role_ = Role::kFirst;
  self->listen_fd_ = Listen(socket_path);
  if (self->listen_fd_ < 0) {
    tool::Log("later starts cannot reach this client: " + socket_path + ": ", std::strerror(errno));
  }
  return self;
}

void SingleInstance::ServeRaiseRequests(std::function<void()> raise) {
  if (listen_fd_ < 0) return;
  raise_ = std::move(raise);
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        for (;;) {
          int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (peer < 0) break;
          char buffer[16] = {};
          // The asking start writes its request before it closes; a short wait is enough.
          struct timeval wait {
            0, 500 * 1000
          };
          setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
          ssize_t got = recv(peer, buffer, sizeof buffer - 1, 0);
          if (got > 0 && std::strcmp(buffer, kRaiseRequest) == 0 && self->raise_) {
            tool::Log("another start of the client asked this window to come to the front");
            self->raise_();
            send(peer, kRaiseAnswer, sizeof kRaiseAnswer - 1, MSG_NOSIGNAL);
          }
          close(peer);
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

SingleInstance::~SingleInstance() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(tool::JoinPath({place_, "client.sock"}).c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace client
