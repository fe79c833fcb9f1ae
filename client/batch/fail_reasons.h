// Why the files of a batch were not saved, in the few plain words the download strip shows beside the
// summary: the reason most of them share, with its count, so that a user whose disk is full or whose
// folder cannot be written sees it without opening the list of files.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "tool/status.h"

namespace client {

enum class FailReason : unsigned char {
  kDiskFull,     // no room left on the disk of the target or of the cache
  kNotWritable,  // the target folder (or one below it) cannot be written
  kNetwork,      // the transfer ran into the network (see the status's NetFailure)
  kService,      // the cloud service answered with an error
  kNotListed,    // the file is no longer in the account's file list
  kName,         // its name is refused (outside the target) or no free name is left beside the user's
  kOther,        // anything else: the list of files says what
};

// The reason of a failed write or folder creation below the target, or of a refused room claim.
FailReason ReasonOfWrite(const tool::Status& status);
// The reason of a failed fetch of the file into the cache.
FailReason ReasonOfFetch(const tool::Status& status);

// The reasons of one batch's failed files, counted. The network's reasons are told apart by their
// NetFailure (a certificate refused reads otherwise than a dropped connection).
class FailReasons {
 public:
  void Add(FailReason reason, tool::NetFailure net = tool::NetFailure::kNone);
  // "主要原因：磁盘空间不足（9 个文件）", with "；另有 N 个文件因其他原因失败" when not all share it;
  // "" when nothing failed. Among equal counts the first reason of the enum's order wins.
  std::string MainReasonText() const;

 private:
  static constexpr size_t kNetKinds = size_t(tool::NetFailure::kServiceError) + 1;  // every kind
  std::array<size_t, size_t(FailReason::kOther) + 1> counts_{};
  std::array<size_t, kNetKinds> net_counts_{};
  size_t total_ = 0;
};

}  // namespace client
