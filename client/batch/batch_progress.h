// Internal to the batch task (client/batch/batch_download.cpp): a batch's progress on the page, the
// bytes of its files in flight sampled by a thread of its own. Not for other callers.
#pragma once

// with its progress and summary on the page.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/batch/batch_queue.h"
#include "client/batch/fail_reasons.h"
#include "client/browse/service_text.h"
#include "client/cache/fetch_progress.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"
#include "tool/mutex.h"
#include "tool/utf8.h"

namespace client {

using ProgressClock = std::chrono::steady_clock;

// How often the bytes of the files in flight reach the strip while they arrive.
constexpr auto kInFlightPeriod = std::chrono::milliseconds(250);

// The batch's progress beside the count in #downnum, for the page to show: the attribute
// "data-progress" of #down-info holds it as JSON (state "running", "done", "cancelled" or "refused";
// files k of n, saved, failed, and of the saved: current (found current and skipped) and kept (saved
// beside a file the client did not save as it is now); the current file's name; bytes done of total;
// bytes a second over the last few seconds and the seconds left at that speed, -1 while unknown; the
// target folder; a refusal's message; once ended, the main reason of the failures in a few words, see
// client/batch/fail_reasons.h). The reasons of failed files go into #down-failures as text, one
// a line. The bytes done are those of the files ended and those the fetches under way of the batch's
// files still to save (`fetched`) hold so far (FetchProgress), sampled every kInFlightPeriod by a
// thread of its own, so that the bytes, the speed and the time left move while a large file arrives.
// Thread-safe.
class BatchProgress {
 public:
  BatchProgress(Engine& win, const Batch& batch, std::uint64_t total_bytes, const FetchProgress& in_flight,
                const std::vector<std::int64_t>& fetched)
      : win_(win),
        target_(batch.target),
        files_(batch.keys.size()),
        total_(total_bytes),
        in_flight_(in_flight),
        pending_(fetched.begin(), fetched.end()) {
    samples_.push_back({ProgressClock::now(), 0});
  }
  ~BatchProgress() { StopSampling(); }
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;

  // Starts the samples of the bytes in flight; they end with End.
  void StartSampling() {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (PauseTask(std::chrono::duration_cast<std::chrono::milliseconds>(kInFlightPeriod), stop)) Look();
    });
  }

  void Starting(size_t k, const std::string& name) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    k_ = k;
    current_ = name;
    Show("running");
  }
  // File `key` ended (saved or failed): its `bytes` count as done, in flight no more.
  void Finished(std::int64_t key, std::uint64_t bytes) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    pending_.erase(key);
    flying_.erase(key);
    done_ += bytes;
    AddSample();
  }
  // File `key`, ended with `bytes` counted, is tried again: its bytes count as they arrive.
  void Again(std::int64_t key, std::uint64_t bytes) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    pending_.insert(key);
    done_ -= std::min(done_, bytes);
  }
  void Failed(const std::string& name, const std::string& why, FailReason reason, tool::NetFailure cause)
      EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    if (failures_.size() < 64 * 1024) failures_ += name + "：" + why + "\n";
    reasons_.Add(reason, cause);
  }
  void End(const char* state, const std::string& message = "") EXCLUDES(mu_) {
    StopSampling();
    tool::MutexLock lock(&mu_);
    current_.clear();
    message_ = message;
    flying_.clear();
    reason_ = reasons_.MainReasonText();
    win_.SetContent(ElementRef::ById("down-failures"), HtmlEscape(failures_));
    Show(state);
  }
  // Saved (the current ones among them), failed, and of the saved those found current and those
  // saved beside a file the client did not save as it is now.
  void Counts(int saved, int failed, int current, int kept) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    saved_ = saved;
    failed_ = failed;
    up_to_date_ = current;
    kept_ = kept;
  }

 private:
  struct Sample {
    ProgressClock::time_point when;
    std::uint64_t done;
  };

  void StopSampling() {
    if (!sampler_.joinable()) return;
    sampler_.request_stop();
    sampler_.join();
  }

  // The bytes of the batch's files in flight, pushed to the page when they moved.
  void Look() EXCLUDES(mu_) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> flights = in_flight_.InFlight();
    tool::MutexLock lock(&mu_);
    bool moved = false;
    for (const auto& [key, have] : flights) {
      if (!pending_.contains(key) || have < 0) continue;
      std::uint64_t& bytes = flying_[key];
      moved |= bytes != static_cast<std::uint64_t>(have);
      bytes = static_cast<std::uint64_t>(have);
    }
    // A fetch that ended keeps its last count until its file ends here.
    if (!moved) return;
    AddSample();
    Show("running");
  }

  // The bytes done as the page sees them: never more than the total.
  std::uint64_t Done() const REQUIRES(mu_) {
    std::uint64_t done = done_;
    for (const auto& [key, bytes] : flying_) done += bytes;
    return total_ > 0 ? std::min(done, total_) : done;
  }

  void AddSample() REQUIRES(mu_) {
    const ProgressClock::time_point now = ProgressClock::now();
    samples_.push_back({now, Done()});
    while (samples_.size() > 2 && now - samples_.front().when > std::chrono::seconds(8)) samples_.pop_front();
  }

  void Show(const char* state) REQUIRES(mu_) {
    double speed = -1;
    double left = -1;
    const std::uint64_t done = Done();
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    if (seconds >= 0.5 && last.done > first.done) {
      speed = static_cast<double>(last.done - first.done) / seconds;
      left = total_ > done ? static_cast<double>(total_ - done) / speed : 0;
    }
    const nlohmann::json progress = {
        {"state", state},         {"k", k_},          {"n", files_},       {"saved", saved_},
        {"failed", failed_},      {"file", current_}, {"done", done},      {"total", total_},
        {"speed", speed},         {"left", left},     {"folder", target_}, {"message", message_},
        {"current", up_to_date_}, {"kept", kept_},  {"reason", reason_},
    };
    win_.SetAttribute(ElementRef::ById("down-info"), "data-progress",
                      progress.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  Engine& win_;
  const std::string target_;
  const size_t files_;
  const std::uint64_t total_;
  const FetchProgress& in_flight_;
  tool::Mutex mu_;
  std::set<std::int64_t> pending_ GUARDED_BY(mu_);                // keys of the files to save not ended yet
  std::map<std::int64_t, std::uint64_t> flying_ GUARDED_BY(mu_);  // of those, bytes fetched so far
  std::uint64_t done_ GUARDED_BY(mu_) = 0;
  size_t k_ GUARDED_BY(mu_) = 0;
  int saved_ GUARDED_BY(mu_) = 0;
  int failed_ GUARDED_BY(mu_) = 0;
  int up_to_date_ GUARDED_BY(mu_) = 0;
  int kept_ GUARDED_BY(mu_) = 0;
  std::string current_ GUARDED_BY(mu_);
  std::string message_ GUARDED_BY(mu_);
  std::string failures_ GUARDED_BY(mu_);
  FailReasons reasons_ GUARDED_BY(mu_);
  std::string reason_ GUARDED_BY(mu_);  // the main reason of the failures, once the batch has ended
  std::deque<Sample> samples_ GUARDED_BY(mu_);
  std::jthread sampler_;  // last: it stops first
};

}  // namespace client
