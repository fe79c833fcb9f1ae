// Room promised on the disks: claims of all needs or none, promises that shrink as their files grow.
#include "client/cache/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <utility>

namespace client {

// Keeps transfers from counting on the same free bytes twice. Claim adds up the needs per disk,
// compares them with the free space less what earlier claims have yet to write, and hands back a
// Promise with one id per need, in the order of the needs. A claim without a file counts in full;
// Track ties it to an open file, after which only the part not yet written counts. The Promise
// gives its claims back when released or destroyed, through a plain pointer, so the DiskRoom must
// outlive it. One mutex covers the shared maps.
DiskRoom::Promise::Promise(Promise&& other) noexcept : room_(other.room_), ids_(std::move(other.ids_)) {
  other.room_ = nullptr;
  other.ids_.clear();
}

// The claims held so far are given back before the others are taken over, or their ids would be
// lost and their room stay promised. The source is left empty, so its destructor releases nothing.
DiskRoom::Promise& DiskRoom::Promise::operator=(Promise&& other) noexcept {
  if (this != &other) {
    for (size_t index = 0; index < ids_.size(); ++index) Release(index);
    room_ = other.room_;
    ids_ = std::move(other.ids_);
    other.room_ = nullptr;
    other.ids_.clear();
  }
  return *this;
}

DiskRoom::Promise::~Promise() {
  for (size_t index = 0; index < ids_.size(); ++index) Release(index);
}

// The descriptor has to stay open while it is tracked, since later claims read the file's size
// through it.
void DiskRoom::Promise::Track(size_t index, int fd) {
  if (room_ != nullptr && index < ids_.size() && ids_[index] != 0) room_->Track(ids_[index], fd);
}

// Setting the id to 0 makes a second release do nothing, so the destructor can run after an
// explicit one.
void DiskRoom::Promise::Release(size_t index) {
  if (room_ == nullptr || index >= ids_.size() || ids_[index] == 0) return;
  room_->Release(ids_[index]);
  ids_[index] = 0;
}

// A size that cannot be read counts as 0, which leaves the claim standing in full.
std::uint64_t OpenFileSize(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0 ? std::uint64_t(info.st_size) : 0;
}

// Runs with mu_ held. A tracked claim of 16384 bytes whose file has reached 6000 still counts
// 10384; one whose file has outgrown it counts 0 instead of wrapping around.
std::uint64_t DiskRoom::OutstandingLocked(std::uint64_t device) const {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return 0;
  std::uint64_t total = found->second.untracked;
  for (const std::uint64_t id : found->second.tracked) {
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) continue;
    const std::uint64_t written = OpenFileSize(entry->second.fd);
    total += entry->second.bytes > written ? entry->second.bytes - written : 0;
  }
  return total;
}

std::uint64_t DiskRoom::DeviceOf(const std::string& dir) {
  if (const auto known = folders_.find(dir); known != folders_.end()) return known->second;
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0;  // not kept: the folder may be made later
  // Dropping the whole map bounds its size and costs only a new stat per folder.
  if (folders_.size() >= 256) folders_.clear();
  const std::uint64_t device = std::uint64_t(info.st_dev) + 1;  // 0 stays "unknown"
  folders_.emplace(dir, device);
  return device;
}

// The lock is held from reading the free space to recording the claims, so two callers cannot both
// be granted the same bytes. Nothing is recorded until every disk has passed, which is why the
// early return has nothing to undo.
DiskRoom::Granted DiskRoom::Claim(const std::vector<Need>& needs) {
  struct Disk {
    std::string dir;
    std::uint64_t free = 0;
    std::uint64_t block = 0;
    bool read = false;
    std::uint64_t asked = 0;
  };
  Granted granted;
  tool::MutexLock lock(&mu_);
  std::map<std::uint64_t, Disk> disks;
  std::vector<Entry> parts;
  for (const Need& need : needs) {
    Entry part;
    part.fd = need.fd;
    const std::uint64_t device = DeviceOf(need.dir);
    Disk* disk = device == 0 ? nullptr : &disks[device];
    if (disk != nullptr && !disk->read) {
      struct statvfs fs {};
      if (::statvfs(need.dir.c_str(), &fs) != 0) {
        disk = nullptr;
      } else {
        disk->read = true;
        disk->dir = need.dir;
        disk->block = fs.f_frsize > 0 ? std::uint64_t(fs.f_frsize) : 4096;
        disk->free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
      }
    }
    if (disk == nullptr) {
      parts.push_back(part);  // unknown disk: nothing to promise
      continue;
    }
    // Whole blocks, and one more for what the file system keeps beside the bytes (a partial file's
    // head, a folder's entry).
    const std::uint64_t block = disk->block;
    part.device = device;
    // With 4096-byte blocks, 10000 bytes round up to 12288 and become 16384 with the extra block.
    part.bytes = (need.bytes + block - 1) / block * block + block;
    // Bytes already in the file are gone from the free space, so only the remainder is asked for.
    const std::uint64_t written = need.fd >= 0 ? OpenFileSize(need.fd) : 0;
    disk->asked += part.bytes > written ? part.bytes - written : 0;
    parts.push_back(part);
  }
  for (const auto& [device, disk] : disks) {
    if (!disk.read) continue;
    const std::uint64_t promised = OutstandingLocked(device);
    // The first test keeps the unsigned subtraction from wrapping. With 100000 free and 90000
    // promised, 10000 remain, and a request for 10384 is refused.
    if (disk.free < promised || disk.free - promised < disk.asked) {
      granted.status =
          tool::Status::Error(tool::Status::Code::kNoSpace, "not enough room in " + disk.dir + ": " + std::to_string(disk.asked) +
                              " bytes needed, " + std::to_string(disk.free) + " free, " +
                              std::to_string(promised) + " of them promised to other transfers");
      return granted;
    }
  }
  granted.promise.room_ = this;
  for (const Entry& part : parts) {
    if (part.device == 0) {
      // The 0 holds the place of a need on an unknown disk, so that indexes into the promise still
      // match the needs.
      granted.promise.ids_.push_back(0);
      continue;
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, part);
    Device& device = devices_[part.device];
    if (part.fd >= 0) {
      device.tracked.insert(id);
    } else {
      device.untracked += part.bytes;
    }
    granted.promise.ids_.push_back(id);
  }
  return granted;
}

// The device number is raised by one as in DeviceOf, or the lookup would miss the entries Claim
// made.
std::uint64_t DiskRoom::Promised(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0;
  tool::MutexLock lock(&mu_);
  return OutstandingLocked(std::uint64_t(info.st_dev) + 1);
}

void DiskRoom::Release(std::uint64_t id) {
  tool::MutexLock lock(&mu_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  const auto device = devices_.find(found->second.device);
  if (device != devices_.end()) {
    if (found->second.fd >= 0) {
      device->second.tracked.erase(id);
    } else {
      // Takes off exactly the bytes that were added, so the sum returns to 0 with the last
      // untracked claim and the device's entry can go.
      device->second.untracked -= found->second.bytes;
    }
    if (device->second.untracked == 0 && device->second.tracked.empty()) devices_.erase(device);
  }
  entries_.erase(found);
}

void DiskRoom::Track(std::uint64_t id, int fd) {
  tool::MutexLock lock(&mu_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  Device& device = devices_[found->second.device];
  // A first descriptor moves the claim from the untracked sum to the tracked set, and a negative
  // one moves it back at full size. For a claim that was untracked already, the two steps cancel
  // out.
  if (found->second.fd < 0) {
    device.untracked -= found->second.bytes;
    device.tracked.insert(id);
  }
  found->second.fd = fd;
  if (fd < 0) {
    device.tracked.erase(id);
    device.untracked += found->second.bytes;
  }
}

}  // namespace client
