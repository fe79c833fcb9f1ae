// The one-client lock and socket: a second start hands over to the running client.
#include "client/desktop/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <list>
#include <optional>
#include <string_view>
#include <utility>

#include "client/engine/webkit/callback_guard.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/private_dir.h"

namespace client {

namespace {

// A later start asks with "raise", followed by " <id>" when the desktop gave it a startup id, and a
// line feed; the first client answers "ok".
constexpr char kRaiseWord[] = "raise";
constexpr char kRaiseAnswer[] = "ok\n";
constexpr size_t kMaxRequest = 256;
// How long a later start may take to write its request once connected, and how many such connections
// are read at once; one past that is closed unread.
constexpr guint kRequestLimitMs = 2000;
constexpr size_t kMaxWaitingPeers = 8;

// Where the lock and the socket of `cache_dir` live: the folder that holds it (the product's own folder
// in the user's cache), whatever else the environment says, so every start for one cache folder meets
// there. Empty when there is no cache folder.
std::string PlaceFor(const std::string& cache_dir) {
  const std::string clean = tool::CleanPath(cache_dir);
  const size_t slash = clean.rfind('/');
  if (clean.empty() || slash == std::string::npos || slash == 0) return {};
  return clean.substr(0, slash);
}

// The address of the socket at `path`; false when the path is too long for one.
bool SocketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Asks the client listening at `path` to come to the front, with the desktop's `startup_id` for this
// start when there is one; true once it has answered that it did. A client that is ending (its lock
// not yet released) never answers.
bool AskToRaise(const std::string& path, const std::string& startup_id) {
  sockaddr_un address{};
  if (!SocketAddress(path, address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct timeval wait {
    2, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = RaiseRequest(startup_id);
  char answer[8] = {};
  bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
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

// The startup id the desktop gave this start: an X11 startup notification id, or an xdg-activation
// token on Wayland. Read before the display is opened (which takes the variable away).
std::string OwnStartupId() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && IsStartupId(value)) return value;
  }
  return {};
}

}  // namespace

bool IsStartupId(std::string_view id) {
  if (id.empty() || id.size() > kMaxStartupId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string RaiseRequest(const std::string& startup_id) {
  std::string request = kRaiseWord;
  if (IsStartupId(startup_id)) request += " " + startup_id;
  return request + "\n";
}

std::optional<std::string> ParseRaiseRequest(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  const std::string_view word = kRaiseWord;
  if (line.substr(0, word.size()) != word) return std::nullopt;
  line.remove_prefix(word.size());
  if (line.empty()) return std::string();
  if (line.front() != ' ' || !IsStartupId(line.substr(1))) return std::nullopt;
  return std::string(line.substr(1));
}

std::unique_ptr<SingleInstance> SingleInstance::Claim(const std::string& cache_dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  std::string place = PlaceFor(cache_dir);
  if (place.empty()) {
    tool::Log("no cache folder is known: this client runs without the one-client lock");
    return self;
  }
  // Only the user may reach the lock and the socket: a folder another user could enter, replace or
  // write into is refused, and this client runs without the lock.
  const std::string above = place.substr(0, place.rfind('/'));
  tool::Status made = above.empty() ? tool::Status() : tool::CheckDir(above);
  if (made.ok()) made = tool::MakePrivateDir(place, "one-client folder");
  if (!made.ok()) {
    tool::Log("the one-client lock cannot be made (this client runs without it): ", made.text());
    return self;
  }
  std::string lock_path = tool::JoinPath({place, "client.lock"});
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    tool::Log(tool::Status::FromErrno("the one-client lock cannot be opened: " + lock_path, errno).text());
    return self;
  }
  self->place_ = place;
  std::string socket_path = tool::JoinPath({place, "client.sock"});
  // The lock is held by a running client, which answers and comes to the front, or by one that is
  // ending (as when the updater starts the client again), whose lock comes free in a moment.
  bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  bool raised = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  const std::string startup_id = locked ? std::string() : OwnStartupId();
  while (!locked && !raised && std::chrono::steady_clock::now() < give_up) {
    raised = AskToRaise(socket_path, startup_id);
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
    tool::Log(tool::Status::FromErrno("later starts cannot reach this client: " + socket_path, errno).text());
  }
  return self;
}

// One connection of a later start, read as its bytes arrive; never waited for.
struct SingleInstance::Peer {
  SingleInstance* owner = nullptr;
  int fd = -1;
  guint reader = 0;  // the watch on fd, while there
  guint limit = 0;   // the timer that ends a connection that does not write in time, while there
  std::string got;
};

void SingleInstance::ServeRaiseRequests(std::function<void(const std::string& startup_id)> raise) {
  if (listen_fd_ < 0) return;
  raise_ = std::move(raise);
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        webkit::Guarded("a later start's connection",
                        [&] { static_cast<SingleInstance*>(data)->Accept(fd); });
        return G_SOURCE_CONTINUE;
      },
      this);
}

void SingleInstance::Accept(int listen_fd) {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (peers_.size() >= kMaxWaitingPeers) {
      close(fd);  // too many connections wait for their requests: a real start asks again
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->owner = this;
    peer->fd = fd;
    Peer* ours = peer.get();
    peers_.push_back(std::move(peer));
    ours->reader = g_unix_fd_add(
        fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* waiting = static_cast<Peer*>(data);
          const bool more = webkit::Guarded("a later start's request", false,
                                            [waiting] { return waiting->owner->ReadRequest(*waiting); });
          if (more) return G_SOURCE_CONTINUE;
          waiting->reader = 0;  // ends with this return
          waiting->owner->Drop(waiting);
          return G_SOURCE_REMOVE;
        },
        ours);
    ours->limit = g_timeout_add(
        kRequestLimitMs,
        [](gpointer data) -> gboolean {
          auto* silent = static_cast<Peer*>(data);
          silent->limit = 0;  // ends with this return
          silent->owner->Drop(silent);
          return G_SOURCE_REMOVE;
        },
        ours);
  }
}

bool SingleInstance::ReadRequest(Peer& peer) {
  char buffer[64];
  const size_t room = std::min(sizeof buffer, kMaxRequest - peer.got.size());
  const ssize_t got = recv(peer.fd, buffer, room, 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (got <= 0) return false;  // closed or failed before a whole request
  peer.got.append(buffer, size_t(got));
  const size_t end = peer.got.find('\n');
  if (end == std::string::npos) return peer.got.size() < kMaxRequest;  // a longer line is no request
  const std::optional<std::string> startup_id =
      ParseRaiseRequest(std::string_view(peer.got).substr(0, end + 1));
  if (startup_id.has_value() && raise_) {
    tool::Log("another start of the client asked this window to come to the front",
              startup_id->empty() ? "" : " (with the desktop's startup id)");
    raise_(*startup_id);
    send(peer.fd, kRaiseAnswer, sizeof kRaiseAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return false;
}

void SingleInstance::Drop(Peer* peer) {
  if (peer->reader != 0) g_source_remove(peer->reader);
  if (peer->limit != 0) g_source_remove(peer->limit);
  close(peer->fd);
  peers_.remove_if([peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
}

SingleInstance::~SingleInstance() {
  while (!peers_.empty()) Drop(peers_.front().get());
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(tool::JoinPath({place_, "client.sock"}).c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace client
