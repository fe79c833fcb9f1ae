/*
 * Turns fault texts into checked Fault values and hands them out request by request. ParseFault
 * and FormatFault share the kKinds table, so reading and writing agree on the names. FaultBook
 * keeps faults in the order added; Take picks from them for one request and uses up counted ones,
 * while Sleep waits out a delay unless Shutdown cuts it short.
 */
#include "standin/faults.h"

#include <charconv>

namespace standin {
namespace {

constexpr const char* kEndpoints[] = {"qrcode", "qrimage", "login", "filelist", "thumb", "original"};

enum class Takes { kNoValue, kValue, kMaybeValue };

struct KindName {
  FaultKind kind;
  const char* name;
  Takes takes;
};
constexpr KindName kKinds[] = {
    {FaultKind::kDelay, "delay", Takes::kValue},         {FaultKind::kStatus, "status", Takes::kValue},
    {FaultKind::kNotJson, "notjson", Takes::kNoValue},   {FaultKind::kDrop, "drop", Takes::kMaybeValue},
    {FaultKind::kExpired, "expired", Takes::kNoValue},   {FaultKind::kStall, "stall", Takes::kValue},
    {FaultKind::kHtmlError, "htmlerror", Takes::kValue}, {FaultKind::kThrottle, "throttle", Takes::kValue}};

// The whole text must be one number that fits: "12x", "+5", an empty text and an overflowing
// number all fail. A minus sign passes, so the range is left to the caller.
bool ParseInt(const std::string& text, long long* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

tool::Result<Fault> ParseFault(const std::string& fault_text) {
  tool::Result<Fault> result;
  auto fail = [&](const std::string& why) {
    result.status = tool::Status::Error("bad fault \"" + fault_text + "\": " + why);
    return result;
  };
  Fault& fault = result.value;
  size_t colon = fault_text.find(':');
  if (colon == std::string::npos) return fail("expected ENDPOINT:KIND[=VALUE][#COUNT]");
  fault.endpoint = fault_text.substr(0, colon);
  bool known = false;
  for (const char* e : kEndpoints) known = known || fault.endpoint == e;
  if (!known) return fail("unknown endpoint " + fault.endpoint);

  std::string rest = fault_text.substr(colon + 1);
  // The count is cut off before the value is looked for: "status=503#2" gives count 2 and leaves
  // "status=503". Without "#" the count stays -1, which means no limit.
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    if (!ParseInt(rest.substr(hash + 1), &fault.count) || fault.count <= 0) return fail("bad count");
    rest.erase(hash);
  }
  std::string kind = rest, value;
  if (size_t eq = rest.find('='); eq != std::string::npos) {
    kind = rest.substr(0, eq);
    value = rest.substr(eq + 1);
  }
  const KindName* match = nullptr;
  for (const KindName& k : kKinds)
    if (kind == k.name) match = &k;
  if (!match) return fail("unknown kind " + kind);
  fault.kind = match->kind;
  if (match->takes == Takes::kValue && value.empty()) return fail("needs =VALUE");
  if (match->takes == Takes::kNoValue && !value.empty()) return fail("takes no value");
  if (!value.empty() && !ParseInt(value, &fault.value)) return fail("bad value " + value);
  // The default must be set before the range check below, which would refuse the initial 0.
  if (fault.kind == FaultKind::kDrop && value.empty()) fault.value = 50;
  if (fault.kind == FaultKind::kDrop && (fault.value < 1 || fault.value > 99))
    return fail(kind + " must be 1..99 %");
  if ((fault.kind == FaultKind::kDelay || fault.kind == FaultKind::kStall) &&
      (fault.value < 0 || fault.value > 600000))
    return fail(kind + " must be 0..600000 ms");
  if ((fault.kind == FaultKind::kStatus || fault.kind == FaultKind::kHtmlError) &&
      (fault.value < 100 || fault.value > 599))
    return fail(kind + " must be 100..599");
  if (fault.kind == FaultKind::kThrottle && (fault.value < 0 || fault.value > 3600))
    return fail(kind + " must be 0..3600 s");
  return result;
}

std::string FormatFault(const Fault& fault) {
  std::string text = fault.endpoint + ":";
  for (const KindName& k : kKinds) {
    if (k.kind != fault.kind) continue;
    text += k.name;
    if (k.takes != Takes::kNoValue) text += "=" + std::to_string(fault.value);
  }
  if (fault.count > 0) text += "#" + std::to_string(fault.count);
  return text;
}

void FaultBook::Add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultBook::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::string FaultBook::List() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const Fault& fault : faults_) text += FormatFault(fault) + "\n";
  return text;
}

// Walks the list in order; the first matching delay and the first matching answer fault win. Later
// ones are not counted down while shadowed: with status=500#1 before status=404 on one endpoint,
// the first request gets 500 and the second 404.
FaultPlan FaultBook::Take(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  FaultPlan plan;
  bool delayed = false;
  for (auto it = faults_.begin(); it != faults_.end();) {
    bool is_delay = it->kind == FaultKind::kDelay;
    bool applies = it->endpoint == endpoint && (is_delay ? !delayed : !plan.answer);
    if (applies) {
      if (is_delay) {
        plan.delay = std::chrono::milliseconds(it->value);
        // A flag of its own, because a delay of 0 ms is valid and must still hold back later
        // delays.
        delayed = true;
      } else {
        plan.answer = *it;
      }
      // Negative counts are left alone, so those faults stay. erase returns the next element, so
      // the increment below must be skipped.
      if (it->count > 0 && --it->count == 0) {
        it = faults_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return plan;
}

// wait_for releases the mutex while it waits, so other calls go on meanwhile. The flag is tested
// before waiting, so calls after Shutdown return false at once.
bool FaultBook::Sleep(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, delay, [this] { return shutting_down_; });
}

void FaultBook::Shutdown() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the wake-up between its test
    // and its wait.
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  wake_.notify_all();
}

}  // namespace standin
