// One client per user and cache folder. Two clients prefetching into the same cache folder would write
// the same partial files, so a second start hands over to the running client (which comes to the
// front, with the desktop's startup id of the later start so that the window manager lets it take the
// focus) and ends. Clients with different cache folders (another user, another XDG_CACHE_HOME) run
// side by side.
//
// The first client holds an exclusive lock on "<place>/client.lock" and listens on the local socket
// "<place>/client.sock", where <place> is the folder above the cache folder ("<user cache>/pelicora"),
// whatever the environment: the lock guards the cache folder, so it lives with it, and every start for
// one cache folder meets at it (XDG_RUNTIME_DIR set or not). The place must be a folder of this user's
// alone (tool::MakePrivateDir); one that is not is refused with a log line, and the client runs without
// the lock. A later start finds the lock taken, connects to the socket, asks the first client to show
// its window, and ends. The first client reads those requests as they arrive on the main loop, never
// waiting for a connection that does not write (it is closed after 2 s).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tool/status.h"

namespace client {

// The longest startup id passed on. An id is printable ASCII without spaces.
constexpr size_t kMaxStartupId = 200;
bool IsStartupId(std::string_view id);

// The request a later start sends: "raise", then " <startup id>" when `startup_id` is a valid id, then
// a line feed.
std::string RaiseRequest(const std::string& startup_id);
// The startup id in a whole request `line` (with its line feed): empty for a plain "raise", nothing
// when the line is no request.
std::optional<std::string> ParseRaiseRequest(std::string_view line);

class SingleInstance {
 public:
  // What a start is.
  enum class Role {
    kFirst,    // this client holds the lock: it runs
    kSecond,   // another client runs for this cache folder and was asked to come to the front
    kUnknown,  // the lock could not be had (no place for it): this client runs unguarded
  };

  // Tries to become the one client for `cache_dir` (the cache folder of every customer). Never fails:
  // a problem is logged and gives kUnknown. Blocks only on the local file system and socket.
  static std::unique_ptr<SingleInstance> Claim(const std::string& cache_dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // The folder holding the lock and the socket; empty when there is none.
  const std::string& place() const { return place_; }

  // For kFirst: listens for later starts on the GLib main loop; each one that asks calls `raise` on
  // the main thread with its startup id (empty when it had none). Main thread, once the main loop's
  // context exists.
  void ServeRaiseRequests(std::function<void(const std::string& startup_id)> raise);

 private:
  SingleInstance() = default;

  struct Peer;
  // Takes every waiting connection of a later start and watches it. Main thread.
  void Accept(int listen_fd);
  // Reads what arrived from `peer`; true while its request is incomplete. Answers a whole request.
  bool ReadRequest(Peer& peer);
  // Ends the connection of `peer` and forgets it.
  void Drop(Peer* peer);

  Role role_ = Role::kUnknown;
  std::string place_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::function<void(const std::string& startup_id)> raise_;
  std::list<std::unique_ptr<Peer>> peers_;  // main thread only
};

}  // namespace client
