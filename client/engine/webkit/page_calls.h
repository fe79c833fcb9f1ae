// Calls of the page's own functions that wait for their results: each waiting call is answered exactly
// once, by whoever takes it out of the set of waiting calls (its result arriving, or the window closing).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "client/engine/engine.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client::webkit {

// A page call waiting for its result.
struct PendingCall {
  tool::Mutex mu;
  tool::CondVar done_cv;
  bool done GUARDED_BY(mu) = false;
  tool::Result<Value> result GUARDED_BY(mu);

  // Any thread; only by the one that took the call out of the waiting set.
  void Complete(tool::Result<Value> value);
  bool IsDone();
  // Blocks until the call is answered and gives its result.
  tool::Result<Value> Wait();
};

// The calls not yet answered. Thread-safe.
class WaitingCalls {
 public:
  // Adds `call`; false (and not added) once Close has run.
  bool Add(const std::shared_ptr<PendingCall>& call);
  // Takes `call` out; true when it was there, and the caller must answer it.
  bool Take(const std::shared_ptr<PendingCall>& call);
  // Refuses new calls and answers every waiting one with "the window is closed".
  void Close();

 private:
  tool::Mutex mu_;
  std::set<std::shared_ptr<PendingCall>> calls_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Decodes the text a call script returns: {"ok":result} or {"error":message}.
tool::Result<Value> DecodeCallResult(const std::string& text);

}  // namespace client::webkit
