/*
 * Keeps login codes that age by the clock, and updates their state when someone asks rather than
 * by a timer. Query, Scan and Confirm go through ViewOf, which takes the mutex, finds the code and
 * runs one step; each step calls Advance first, so that elapsed time counts before the request
 * acts. Confirming stores a token, which Authorized later looks up without the code.
 */
#include "standin/logins.h"

#include <ctime>

#include "standin/text.h"

namespace standin {

std::string LoginBook::NewCode() {
  std::string key = RandomText(32);
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Forget codes that expired more than a lifetime ago; confirmed tokens stay valid in tokens_.
  for (auto it = codes_.begin(); it != codes_.end();) {
    // With the default lifetime of 300000 ms, an unconfirmed code reports expired from 5 minutes
    // on, and unknown once a NewCode call after 10 minutes has dropped it.
    if (now - it->second.created > 2 * settings_.code_lifetime)
      it = codes_.erase(it);
    else
      ++it;
  }
  codes_[key].created = now;
  issued_.push_back(key);
  return key;
}

void LoginBook::MarkScanned(Code& code) {
  if (code.scanned) return;
  code.scanned = true;
  code.scan_time = FormatLocalTime(time(nullptr));
}

void LoginBook::MarkConfirmed(Code& code) {
  if (code.confirmed) return;
  // A code confirmed without a scan still gets a scan time this way.
  MarkScanned(code);
  code.confirmed = true;
  code.login_time = FormatLocalTime(time(nullptr));
  code.token = RandomText(40);
  tokens_.insert(code.token);
}

CodeState LoginBook::Advance(Code& code, Clock::time_point now) {
  if (code.confirmed) return CodeState::kConfirmed;
  const auto age = now - code.created;
  const auto automatic = settings_.auto_confirm;
  if (automatic.count() >= 0 && automatic < settings_.code_lifetime) {
    // With auto_confirm at 4000 ms a code becomes scanned at 2000 and confirmed at 4000. This test
    // comes before the expiry test, so a code first looked at after its lifetime is still
    // confirmed.
    if (age >= automatic) {
      MarkConfirmed(code);
      return CodeState::kConfirmed;
    }
    if (age >= automatic / 2) MarkScanned(code);
  }
  if (age >= settings_.code_lifetime) return CodeState::kExpired;
  return code.scanned ? CodeState::kScanned : CodeState::kWaiting;
}

CodeState LoginBook::StepScan(Code& code, Clock::time_point now) {
  CodeState state = Advance(code, now);
  if (state != CodeState::kWaiting) return state;
  MarkScanned(code);
  return CodeState::kScanned;
}

CodeState LoginBook::StepConfirm(Code& code, Clock::time_point now) {
  CodeState state = Advance(code, now);
  if (state != CodeState::kWaiting && state != CodeState::kScanned) return state;
  MarkConfirmed(code);
  return CodeState::kConfirmed;
}

LoginView LoginBook::ViewOf(const std::string& login_key,
                            CodeState (LoginBook::*step)(Code&, Clock::time_point)) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(login_key);
  if (it == codes_.end()) return {};
  Code& code = it->second;
  LoginView view;
  view.state = (this->*step)(code, Clock::now());
  view.scan_time = code.scan_time;
  if (view.state == CodeState::kConfirmed) {
    view.token = code.token;
    view.login_time = code.login_time;
  }
  return view;
}

LoginView LoginBook::Query(const std::string& login_key) {
  {
    // The lock must end with this block: ViewOf locks the same mutex, which one thread cannot lock
    // twice.
    std::lock_guard lock(mutex_);
    ++queries_[login_key];
  }
  return ViewOf(login_key, &LoginBook::StepNone);
}
LoginView LoginBook::Scan(const std::string& login_key) {
  return ViewOf(login_key, &LoginBook::StepScan);
}
LoginView LoginBook::Confirm(const std::string& login_key) {
  return ViewOf(login_key, &LoginBook::StepConfirm);
}

bool LoginBook::Authorized(const std::string& customer_id, const std::string& token) {
  // The id is compared as text, so "010001" does not match 10001. settings_ is const and can be
  // read before locking.
  if (customer_id != std::to_string(settings_.customer_id) || token.empty()) return false;
  std::lock_guard lock(mutex_);
  return tokens_.count(token) > 0;
}

std::vector<std::string> LoginBook::IssuedKeys() {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::map<std::string, long long> LoginBook::QueryCounts() {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace standin
