// Room promised on the disks: claims of all needs or none, promises that shrink as their files grow.
#include "client/cache/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <utility>

namespace client {

DiskRoom::Promise::Promise(Promise&& other) noexcept : room_(other.room_), ids_(std::move(other.ids_)) {
  other.room_ = nullptr;
  other.ids_.clear();
}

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

void DiskRoom::Promise::Track(size_t index, int fd) {
  if (room_ != nullptr && index < ids_.size() && ids_[index] != 0) room_->Track(ids_[index], fd);
}

void DiskRoom::Promise::Release(size_t index) {
  if (room_ == nullptr || index >= ids_.size() || ids_[index] == 0) return;
  room_->Release(ids_[index]);
  ids_[index] = 0;
}

std::uint64_t OpenFileSize(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0 ? std::uint64_t(info.st_size) : 0;
}

std::uint64_t DiskRoom::OutstandingLocked(std::uint64_t device) const {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : entries_) {
    if (entry.device != device) continue;
    const std::uint64_t written = entry.fd >= 0 ? OpenFileSize(entry.fd) : 0;
    total += entry.bytes > written ? entry.bytes - written : 0;
  }
  return total;
}

DiskRoom::Granted DiskRoom::Claim(const std::vector<Need>& needs) {
  struct Disk {
    std::string dir;
    std::uint64_t free = 0;
    std::uint64_t asked = 0;
  };
  Granted granted;
  tool::MutexLock lock(&mu_);
  std::map<std::uint64_t, Disk> disks;
  std::vector<Entry> parts;
  for (const Need& need : needs) {
    Entry part;
    part.fd = need.fd;
    struct stat info {};
    struct statvfs fs {};
    if (::stat(need.dir.c_str(), &info) != 0 || ::statvfs(need.dir.c_str(), &fs) != 0) {
      parts.push_back(part);  // unknown disk: nothing to promise
      continue;
    }
    // Whole blocks, and one more for what the file system keeps beside the bytes (a partial file's
    // head, a folder's entry).
    const std::uint64_t block = fs.f_frsize > 0 ? std::uint64_t(fs.f_frsize) : 4096;
    part.device = std::uint64_t(info.st_dev) + 1;  // 0 stays "unknown"
    part.bytes = (need.bytes + block - 1) / block * block + block;
    Disk& disk = disks[part.device];
    if (disk.dir.empty()) {
      disk.dir = need.dir;
      disk.free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
    }
    const std::uint64_t written = need.fd >= 0 ? OpenFileSize(need.fd) : 0;
    disk.asked += part.bytes > written ? part.bytes - written : 0;
    parts.push_back(part);
  }
  for (const auto& [device, disk] : disks) {
    const std::uint64_t promised = OutstandingLocked(device);
    if (disk.free < promised || disk.free - promised < disk.asked) {
      granted.status =
          tool::Status::Error("not enough room in " + disk.dir + ": " + std::to_string(disk.asked) +
                              " bytes needed, " + std::to_string(disk.free) + " free, " +
                              std::to_string(promised) + " of them promised to other transfers");
      return granted;
    }
  }
  granted.promise.room_ = this;
  for (const Entry& part : parts) {
    if (part.device == 0) {
      granted.promise.ids_.push_back(0);
      continue;
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, part);
    granted.promise.ids_.push_back(id);
  }
  return granted;
}

std::uint64_t DiskRoom::Promised(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0;
  tool::MutexLock lock(&mu_);
  return OutstandingLocked(std::uint64_t(info.st_dev) + 1);
}

void DiskRoom::Release(std::uint64_t id) {
  tool::MutexLock lock(&mu_);
  entries_.erase(id);
}

void DiskRoom::Track(std::uint64_t id, int fd) {
  tool::MutexLock lock(&mu_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.fd = fd;
}

}  // namespace client
