/*
 * Carries the outcome of a page call from the thread that completes it to one blocked in Wait.
 * WaitingCalls holds the calls still open; its Close fails those left and makes later Adds return
 * false.
 */
#include "client/engine/webkit/page_calls.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace client::webkit {

void PendingCall::Complete(tool::Result<Value> value) {
  tool::MutexLock lock(&mu);
  result = std::move(value);
  done = true;
  done_cv.NotifyAll();
}

bool PendingCall::IsDone() {
  tool::MutexLock lock(&mu);
  return done;
}

tool::Result<Value> PendingCall::Wait() {
  tool::MutexLock lock(&mu);
  // The predicate also covers a Complete that ran before this wait began.
  done_cv.Wait(mu, {}, [&]() REQUIRES(mu) { return done; });
  return result;
}

bool WaitingCalls::Add(const std::shared_ptr<PendingCall>& call) {
  tool::MutexLock lock(&mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

bool WaitingCalls::Take(const std::shared_ptr<PendingCall>& call) {
  tool::MutexLock lock(&mu_);
  // True for one taker per added call; false once Close has emptied the set.
  return calls_.erase(call) == 1;
}

void WaitingCalls::Close() {
  std::set<std::shared_ptr<PendingCall>> waiting;
  {
    tool::MutexLock lock(&mu_);
    closed_ = true;
    waiting.swap(calls_);
  }
  // Completed after mu_ is released, so the two locks never nest here.
  for (const auto& call : waiting) call->Complete({Value(), tool::Status::Error("the window is closed")});
}

tool::Result<Value> DecodeCallResult(const std::string& text) {
  // Without exceptions, malformed or empty text parses to a discarded value, which is no object
  // and reaches the last return.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_object() && json.contains("ok")) return {Value::FromJson(json["ok"]), {}};
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    return {Value(), tool::Status::Error(json["error"].get<std::string>())};
  }
  return {Value(), tool::Status::Error("unexpected page call result: " + text)};
}

}  // namespace client::webkit
