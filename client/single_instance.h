// One client per user and cache folder. Two clients prefetching into the same cache folder would write
// the same partial files, so a second start hands over to the running client (which comes to the
// front) and ends. Clients with different cache folders (another user, another XDG_CACHE_HOME) run
// side by side.
//
// The first client holds an exclusive lock on "<place>/client.lock" and listens on the local socket
// "<place>/client.sock", where <place> is "$XDG_RUNTIME_DIR/pelicora-<md5 of the cache folder>" when the
// runtime folder is set, else the folder above the cache folder ("<user cache>/pelicora"). A later start
// finds the lock taken, connects to the socket, asks the first client to show its window, and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tool/status.h"

namespace client {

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
  // the main thread. Main thread, once the main loop's context exists.
  void ServeRaiseRequests(std::function<void()> raise);

 private:
  SingleInstance() = default;

  Role role_ = Role::kUnknown;
  std::string place_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::function<void()> raise_;
};

}  // namespace client
