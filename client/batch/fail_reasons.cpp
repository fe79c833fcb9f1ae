/*
 * Sorts failed saves and fetches into a handful of reasons, counts them and words the most
 * frequent one for display. A tool::Status goes in through ReasonOfFetch, which passes failures
 * without a network kind on to ReasonOfWrite. Add then updates the counters from which
 * MainReasonText picks its winner.
 */
#include "client/batch/fail_reasons.h"

#include <string_view>

#include "client/browse/service_text.h"

namespace client {

FailReason ReasonOfWrite(const tool::Status& status) {
  switch (status.code()) {
    case tool::Status::Code::kNoSpace:
      return FailReason::kDiskFull;
    case tool::Status::Code::kPermission:
      return FailReason::kNotWritable;
    default:
      return FailReason::kOther;
  }
}

FailReason ReasonOfFetch(const tool::Status& status) {
  switch (status.net_failure()) {
    case tool::NetFailure::kNone:
      return ReasonOfWrite(status);  // the cache's room or its disk
    case tool::NetFailure::kServiceError:
      return FailReason::kService;
    default:
      return FailReason::kNetwork;
  }
}

void FailReasons::Add(FailReason reason, tool::NetFailure net) {
  ++counts_[size_t(reason)];
  ++total_;
  // The kind counts only for network failures, and the bound keeps an unexpected kind from writing
  // past the array; the failure itself is already counted above.
  if (reason == FailReason::kNetwork && size_t(net) < kNetKinds) ++net_counts_[size_t(net)];
}

std::string FailReasons::MainReasonText() const {
  if (total_ == 0) return "";
  size_t main = 0;
  for (size_t r = 1; r < counts_.size(); ++r) {
    // Strictly greater, so a tie keeps the earlier reason.
    if (counts_[r] > counts_[main]) main = r;
  }
  std::string_view words;
  switch (FailReason(main)) {
    case FailReason::kDiskFull:
      words = "磁盘空间不足";
      break;
    case FailReason::kNotWritable:
      words = "保存文件夹不可写入";
      break;
    case FailReason::kNetwork: {
      // With no kind counted above the others, the wording stays that of kNoConnection.
      size_t net = size_t(tool::NetFailure::kNoConnection);
      for (size_t k = 1; k < kNetKinds; ++k) {
        if (net_counts_[k] > net_counts_[net]) net = k;
      }
      words = FailureWords(tool::NetFailure(net));
      break;
    }
    case FailReason::kService:
      words = "服务器返回错误";
      break;
    case FailReason::kNotListed:
      words = "文件已不在云端的文件列表中";
      break;
    case FailReason::kName:
      words = "文件名不可用";
      break;
    case FailReason::kOther:
      words = "其他错误";
      break;
  }
  std::string text = "主要原因：" + std::string(words) + "（" + std::to_string(counts_[main]) + " 个文件）";
  // With 11 failures, 9 of them for a full disk, rest is 2 and the second clause is added; with
  // rest 0 it is left out.
  if (const size_t rest = total_ - counts_[main]; rest > 0) {
    text += "；另有 " + std::to_string(rest) + " 个文件因其他原因失败";
  }
  return text;
}

}  // namespace client
