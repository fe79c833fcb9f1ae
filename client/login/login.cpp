// The QR-code login: the code, its poll and the rendering a confirmed login starts.
#include "client/login/login.h"

#include <algorithm>
#include <chrono>

#include "client/browse/page_image.h"
#include "client/browse/service_text.h"
#include "client/cache/thumbnails.h"
#include "client/cloud/cloud_api.h"
#include "tool/settings.h"
#include "tool/log.h"
#include "tool/net_failure.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

const ElementRef kStatusText = ElementRef::First("#qrcodetxt");
// The state of the code on show for the page, an attribute of #qrcodetxt beside its text: "" (shown or
// waiting), "scanned", "expired" (the service said so), "failed" (the login cannot go on with this code),
// "offline" (no answer to the code request: asked again by itself), "refused" (the network refused the
// code request: a certificate or a proxy; asked again seldom), "retrying" (no answer to a poll: polled
// again by itself).
constexpr const char* kStateAttribute = "data-state";
// Why the last request got no answer, in a sentence for the user (service_text.h FailureSentence); ""
// once an answer came. The page shows it beside the state.
constexpr const char* kReasonAttribute = "data-reason";

int WholeSeconds(Clock::duration delay) {
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(delay).count());
}

void SetState(const Login& login, const char* state, tool::NetFailure reason = tool::NetFailure::kNone) {
  login.win.SetAttribute(kStatusText, kReasonAttribute, std::string(FailureSentence(reason)));
  login.win.SetAttribute(kStatusText, kStateAttribute, state);
}

// The wait before the next try after `failures` unanswered requests in a row, the last one for `kind`.
Clock::duration RetryDelayFor(tool::NetFailure kind, Clock::duration first, int failures) {
  if (RefusedByNetwork(kind)) return kRefusedLoginRetry;
  return LoginRetryDelay(first, failures);
}

// Takes the next code number; the poll of the code before it is replaced.
uint64_t NewCodeLocked(LoginSession& session) REQUIRES(session.mu) {
  const uint64_t number = ++session.login_code;
  session.resloading = 0;
  session.login_changed.NotifyAll();
  return number;
}

// What one login-result answer means for the poll.
enum class PollStep { kGoOn, kEnd };

// Shows the outcome of an answer that is not a confirmed login. With mu held and the poll still the
// current one, so that the writes reach the page before any of a newer code.
PollStep ShowOutcomeLocked(const Login& login, const tool::Result<RetLogin>& answer) REQUIRES(login.session.mu) {
  if (!answer.ok()) {
    const std::string text = kUnmarshalErrorText + answer.status.text();
    tool::Log("the login poll ends: ", text);
    login.win.SetContent(kStatusText, HtmlEscape(text));
    SetState(login, "failed");
    return PollStep::kEnd;
  }
  const RetLogin& result = answer.value;
  if (result.Code != 200) {
    if (result.Code == 100) imgLoadById(login.win, "qrcode", kExpiredQrcodePicture);
    login.win.SetContent(kStatusText, HtmlEscape(result.Msg));
    SetState(login, result.Code == 100 ? "expired" : "failed");
    return PollStep::kEnd;
  }
  login.win.SetContent(kStatusText, result.Data.Status == 1 ? kScannedText : "");
  SetState(login, result.Data.Status == 1 ? "scanned" : "");
  return PollStep::kGoOn;
}

// Keeps the confirmed login, switches to the list view and renders it, then writes the confirmed text.
void ConfirmLogin(const Login& login, const DataLogin& data, std::stop_token stop) {
  {
    tool::MutexLock lock(&login.session.mu);
    login.session.customerId = data.CustomerId;
    login.session.token = data.Token;
  }
  login.show_main(stop);
  login.win.SetContent(kStatusText, kConfirmedText);
}

// The poll of code `number` under `key`: a query one period after the start and then every period; a
// tick that falls due while a query is under way is taken at once when it ends, and later ones are
// dropped. Ends on an answer that ends the login, once the code is replaced, or at shutdown.
void Poll(const Login& login, uint64_t number, std::string key, std::stop_token stop) {
  const Clock::duration period = std::chrono::duration_cast<Clock::duration>(login.session.login_poll_period);
  Clock::time_point tick = Clock::now() + period;  // the tick the poll waits for
  Clock::time_point due = tick;                    // when it takes it
  int unanswered = 0;                              // queries in a row that got no answer
  while (true) {
    {
      tool::MutexLock lock(&login.session.mu);
      login.session.login_changed.WaitUntil(login.session.mu, stop, due, [&]() REQUIRES(login.session.mu) { return login.session.login_code != number; });
      if (stop.stop_requested() || login.session.login_code != number) return;
    }
    tool::Result<RetLogin> answer;
    {
      tool::Result<std::string> reply = QueryLoginResultAnswer(key);
      const std::string text = reply.ok() ? std::move(reply.value) : std::string();
      if (!reply.ok()) {
        // No answer at all (no connection, time limit; the reason is logged by the request): the code
        // may still be good, so the poll goes on, waiting longer after each failure in a row.
        ++unanswered;
        const tool::NetFailure kind = reply.status.net_failure();
        const Clock::duration delay = RetryDelayFor(kind, period, unanswered);
        tool::Log(
            "the login result query got no answer; asking again in ",
            std::to_string(WholeSeconds(delay)) + " s (" + std::string(tool::NetFailureName(kind)) + ")");
        tool::MutexLock lock(&login.session.mu);
        if (login.session.login_code != number) return;
        login.win.SetContent(kStatusText, "网络连接中断，正在重新连接…");
        SetState(login, "retrying", kind);
        tick = Clock::now() + delay;
        due = tick;
        continue;
      }
      unanswered = 0;
      answer = DecodeLoginAnswer(text);
      if (!answer.ok()) tool::Log("获取登录结果出错，返回结果：", QuoteAnswerForLog(text));
    }
    if (answer.ok() && answer.value.Code == 200 && answer.value.Data.Status == 2) {
      ConfirmLogin(login, answer.value.Data, stop);
      tool::MutexLock lock(&login.session.mu);
      if (login.session.login_code == number) login.session.resloading = 0;
      return;
    }
    {
      tool::MutexLock lock(&login.session.mu);
      if (login.session.login_code != number) return;  // replaced while the query was under way
      if (ShowOutcomeLocked(login, answer) == PollStep::kEnd) {
        login.session.resloading = 0;
        return;
      }
    }
    const Clock::time_point now = Clock::now();
    if (tick + period <= now) {
      // Ticks fell due during the query: the first waits and is taken now, the others were dropped.
      tick += ((now - tick) / period) * period;
      due = now;
    } else {
      tick += period;
      due = tick;
    }
  }
}

// Asks for the code `number`, shows it and polls it on this thread; see getLoginQrcode. A request that gets no answer at all
// shows the expired-code picture, tells the user that the service cannot be reached and asks again by
// itself, waiting longer after each failure in a row, until an answer arrives or a newer code is asked
// for.
std::string RequestCode(const Login& login, uint64_t number, std::stop_token stop) {
  std::string text;
  tool::Result<RetQrcode> answer;
  bool said_unreachable = false;  // #qrcodetxt says so, until a code is shown
  for (int unanswered = 1;; ++unanswered) {
    login.busy.Show(login.win);
    tool::Result<std::string> reply = RequestLoginQrcodeAnswer();
    text = reply.ok() ? std::move(reply.value) : std::string();
    answer = DecodeQrcodeAnswer(text);
    if (!answer.ok()) tool::Log("拉取登录二维码出错，返回结果：", QuoteAnswerForLog(text));
    if (reply.ok()) break;
    const tool::NetFailure kind = reply.status.net_failure();
    const bool refused = RefusedByNetwork(kind);
    const Clock::duration delay = RetryDelayFor(kind, kFirstCodeRetry, unanswered);
    {
      tool::MutexLock lock(&login.session.mu);
      if (login.session.login_code != number || stop.stop_requested()) break;
      imgLoadById(login.win, "qrcode", kExpiredQrcodePicture);
      if (refused) {
        login.win.SetContent(kStatusText,
                             kRefusedText + std::to_string(WholeSeconds(delay) / 60) + " 分钟后自动重试…");
      } else {
        login.win.SetContent(kStatusText,
                             "无法连接到登录服务，" + std::to_string(WholeSeconds(delay)) + " 秒后自动重试…");
      }
      SetState(login, refused ? "refused" : "offline", kind);
      said_unreachable = true;
    }
    tool::Log(refused ? "the connection to the login service was refused; asking for a code again in "
                      : "the login service gave no answer; asking for a code again in ",
              std::to_string(WholeSeconds(delay)) + " s (" + std::string(tool::NetFailureName(kind)) + ")");
    login.busy.Hide(login.win);
    tool::MutexLock lock(&login.session.mu);
    login.session.login_changed.WaitUntil(login.session.mu, stop, Clock::now() + delay,
                                      [&]() REQUIRES(login.session.mu) { return login.session.login_code != number; });
    if (login.session.login_code != number || stop.stop_requested()) return text;
  }
  bool poll = false;
  {
    tool::MutexLock lock(&login.session.mu);
    if (login.session.login_code == number && !stop.stop_requested()) {
      if (!answer.ok()) imgLoadById(login.win, "qrcode", kExpiredQrcodePicture);
      if (answer.value.Code == 200) {
        login.session.loginKey = answer.value.Data.LoginKey;
        imgLoadById(login.win, "qrcode", LocalQrcodeUrl(answer.value.Data.ScanUrl));
        if (said_unreachable) login.win.SetContent(kStatusText, "");
        SetState(login, "");
        login.session.resloading = 1;
        poll = true;
      } else {
        if (answer.ok()) imgLoadById(login.win, "qrcode", kExpiredQrcodePicture);
        SetState(login, "failed");
      }
    }
  }
  login.busy.Hide(login.win);
  // On this thread: the login holds one thread whatever the page asks. A newer code ends the poll.
  if (poll) Poll(login, number, answer.value.Data.LoginKey, stop);
  return text;
}

}  // namespace

std::string LocalQrcodeUrl(std::string_view scan_url) {
  const std::string remote = QrcodeImageUrl(scan_url);
  return std::string(kCloudImagePrefix) + remote.substr(tool::settings::CloudBaseUrl().size());
}

bool RefusedByNetwork(tool::NetFailure kind) {
  return kind == tool::NetFailure::kCertificate || kind == tool::NetFailure::kProxy ||
         kind == tool::NetFailure::kProxyAuth;
}

Clock::duration LoginRetryDelay(Clock::duration first, int failures) {
  const Clock::duration longest = kLongestLoginRetry;
  Clock::duration delay = first;
  for (int i = 1; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

std::string getLoginQrcode(const Login& login, std::stop_token stop) {
  uint64_t number = 0;
  {
    tool::MutexLock lock(&login.session.mu);
    number = NewCodeLocked(login.session);
  }
  return RequestCode(login, number, stop);
}

void reloadLoginQrcode(const Login& login) {
  uint64_t number = 0;
  {
    tool::MutexLock lock(&login.session.mu);
    number = NewCodeLocked(login.session);
  }
  // The code asked for last supersedes any waiting request; the running one ends its poll at once.
  login.login_task.Run(login.tasks, [login, number](std::stop_token stop) { RequestCode(login, number, stop); });
}


}  // namespace client
