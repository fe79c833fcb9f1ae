// Room on the disks promised to the writes under way, so that writes running at once never count the
// same free bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// Room on the disks the cache and the batches write to, promised to the writes under way. Fetches and
// copies that run at once would otherwise each count the same free bytes, all run out of room half-way
// and complete nothing; with promises, a write starts only when the free space, less what the writes
// under way still need, holds it, and the others fail at once without taking any room. Thread-safe.
class DiskRoom {
 public:
  // One write's need: `bytes` on the file system of the folder `dir`. With `fd` (the file the bytes
  // go into, open for as long as the promise holds), what is still needed shrinks as the file grows
  // towards `bytes`.
  struct Need {
    std::string dir;
    std::uint64_t bytes = 0;
    int fd = -1;
  };

  // Promised room, given back when destroyed (or need by need with Release). Move-only.
  class Promise {
   public:
    Promise() = default;
    Promise(Promise&& other) noexcept;
    Promise& operator=(Promise&& other) noexcept;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise();
    // From now on need `index` shrinks as the file `fd` grows (open until Release or destruction).
    void Track(size_t index, int fd);
    // Gives back need `index` (its bytes are written, or will not be).
    void Release(size_t index);

   private:
    friend class DiskRoom;
    DiskRoom* room_ = nullptr;
    std::vector<std::uint64_t> ids_;  // 0: given back
  };

  struct Granted {
    tool::Status status;  // an error naming the folder, the bytes needed and the bytes free when refused
    Promise promise;
  };

  // Promises every need of `needs` at once, or none. A folder whose file system cannot be read
  // (missing, not allowed) is promised without a check: the write itself will tell. Asks each file
  // system its free space once (the disk of a folder is looked up once per folder and room); what is
  // promised on it is kept as a running total, so a claim costs the same however many promises hold.
  Granted Claim(const std::vector<Need>& needs) EXCLUDES(mu_);

  // The bytes promised and not yet written on the file system of `dir` (for tests).
  std::uint64_t Promised(const std::string& dir) EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t device = 0;
    std::uint64_t bytes = 0;  // rounded up to whole blocks
    int fd = -1;
  };
  // What is promised on one file system: the needs of the untracked promises in one sum, and the
  // tracked ones (whose files grow, a few at a time: the fetches under way) by id.
  struct Device {
    std::uint64_t untracked = 0;
    std::set<std::uint64_t> tracked;
  };
  std::uint64_t OutstandingLocked(std::uint64_t device) const REQUIRES(mu_);
  // The disk of the folder `dir` (its st_dev + 1), 0 when it cannot be read.
  std::uint64_t DeviceOf(const std::string& dir) REQUIRES(mu_);
  void Release(std::uint64_t id) EXCLUDES(mu_);
  void Track(std::uint64_t id, int fd) EXCLUDES(mu_);

  mutable tool::Mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Device> devices_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::uint64_t> folders_ GUARDED_BY(mu_);  // DeviceOf's answers
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

// The size of the open file `fd`; 0 when unknown.
std::uint64_t OpenFileSize(int fd);

}  // namespace client
