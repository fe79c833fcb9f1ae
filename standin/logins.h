// The QR-code logins: codes handed out, their states over time, and the tokens of confirmed logins.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace standin {

struct LoginSettings {
  long long customer_id = 10001;
  std::chrono::milliseconds code_lifetime{300000};
  std::chrono::milliseconds auto_confirm{-1};  // below 0: never
};

// The state of a code at one moment.
enum class CodeState { kUnknown, kWaiting, kScanned, kConfirmed, kExpired };

struct LoginView {
  CodeState state = CodeState::kUnknown;
  std::string token;       // set when confirmed
  std::string scan_time;   // "YYYY-MM-DD HH:MM:SS", set once scanned
  std::string login_time;  // set once confirmed
};

// All members are thread-safe: one mutex guards the codes and tokens.
class LoginBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginBook(LoginSettings settings) : settings_(settings) {}

  // A new code: returns its login key, 32 letters and digits. Forgets codes long expired.
  std::string NewCode();
  // The code's state now. With auto-confirm, a code is scanned after half the time and confirmed after
  // the whole time unless it expired first.
  LoginView Query(const std::string& login_key);
  // The phone opened the scan page: a waiting code becomes scanned. Returns the state after the call.
  LoginView Scan(const std::string& login_key);
  // The phone confirmed: a waiting or scanned code becomes confirmed and gets a token.
  LoginView Confirm(const std::string& login_key);
  // True when the pair belongs to a confirmed login of this run.
  bool Authorized(const std::string& customer_id, const std::string& token);
  // For tests: the login keys handed out, in order, and how many login-result queries each key got
  // (unknown keys included).
  std::vector<std::string> IssuedKeys();
  std::map<std::string, long long> QueryCounts();

  long long customer_id() const { return settings_.customer_id; }

 private:
  struct Code {
    Clock::time_point created;
    bool scanned = false;
    bool confirmed = false;
    std::string token;
    std::string scan_time;
    std::string login_time;
  };

  // Brings `code` up to date for `now` (auto-confirm) and tells its state. Needs mutex_.
  CodeState Advance(Code& code, Clock::time_point now);
  void MarkScanned(Code& code);
  void MarkConfirmed(Code& code);
  LoginView ViewOf(const std::string& login_key, CodeState (LoginBook::*step)(Code&, Clock::time_point));
  CodeState StepNone(Code& code, Clock::time_point now) { return Advance(code, now); }
  CodeState StepScan(Code& code, Clock::time_point now);
  CodeState StepConfirm(Code& code, Clock::time_point now);

  const LoginSettings settings_;
  std::mutex mutex_;
  std::map<std::string, Code> codes_;         // guarded by mutex_
  std::set<std::string> tokens_;              // guarded by mutex_
  std::vector<std::string> issued_;           // guarded by mutex_
  std::map<std::string, long long> queries_;  // guarded by mutex_
};

}  // namespace standin
