// Faults injected into the stand-in's answers on request: from the command line or, while it runs,
// from the control endpoint. Syntax of one fault: ENDPOINT:KIND[=VALUE][#COUNT] (see --help).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tool/status.h"

namespace standin {

enum class FaultKind { kDelay, kStatus, kNotJson, kDrop, kExpired, kStall, kHtmlError, kThrottle };

struct Fault {
  std::string endpoint;  // qrcode, qrimage, login, filelist, thumb, original
  FaultKind kind = FaultKind::kDelay;
  long long value = 0;   // milliseconds for kDelay and kStall, the HTTP status for kStatus and kHtmlError,
                         // the Retry-After seconds of kThrottle
  long long count = -1;  // requests left; below 0: every request
};

// Reads one fault; fails with a message that names what is wrong. Thread-safe.
tool::Result<Fault> ParseFault(const std::string& fault_text);
// The fault written back in its syntax. Thread-safe.
std::string FormatFault(const Fault& fault);

// What one request gets: a delay first, then at most one answer-changing fault.
struct FaultPlan {
  std::chrono::milliseconds delay{0};
  std::optional<Fault> answer;  // kStatus, kNotJson, kDrop, kExpired, kStall, kHtmlError or kThrottle
};

// All members are thread-safe; one mutex guards the list.
class FaultBook {
 public:
  // Adds a fault behind those already in force.
  void Add(Fault fault);
  void Clear();
  // Every fault in force, one per line.
  std::string List();
  // The faults that apply to the next request of `endpoint`; counts them down and forgets the used-up.
  FaultPlan Take(const std::string& endpoint);
  // Sleeps for `delay` unless Shutdown() is called first; returns false when cut short.
  bool Sleep(std::chrono::milliseconds delay);
  // Ends every Sleep at once, and the ones to come; called when the stand-in stops.
  void Shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Fault> faults_;   // guarded by mutex_
  bool shutting_down_ = false;  // guarded by mutex_
};

}  // namespace standin
