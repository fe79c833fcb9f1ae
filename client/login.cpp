#include "client/login.h"

#include <algorithm>
#include <chrono>

#include "client/app.h"
#include "client/bridge.h"
#include "client/browse.h"
#include "client/cloud/cloud_api.h"
#include "client/service_text.h"
#include "tool/log.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

const ElementRef kStatusText = ElementRef::First("#qrcodetxt");
// The state of the code on show for the page, an attribute of #qrcodetxt beside its text: "" (shown or
// waiting), "scanned", "expired" (the service said so), "failed" (the login cannot go on with this code),
// "offline" (no answer to the code request: asked again by itself), "retrying" (no answer to a poll:
// polled again by itself).
constexpr const char* kStateAttribute = "data-state";

// The wait before the next try after `failures` unanswered requests in a row: `first`, doubling, at most
// kLongestRetry.
constexpr Clock::duration kLongestRetry = std::chrono::seconds(30);
Clock::duration RetryDelay(Clock::duration first, int failures) {
  Clock::duration delay = first;
  for (int i = 1; i < failures && delay < kLongestRetry; ++i) delay *= 2;
  return std::min(delay, kLongestRetry);
}

int WholeSeconds(Clock::duration delay) {
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(delay).count());
}

void SetState(App& app, const char* state) { app.win->SetAttribute(kStatusText, kStateAttribute, state); }

// Takes the next code number; the poll of the code before it is replaced.
uint64_t NewCodeLocked(AppState& state) REQUIRES(state.mu) {
  const uint64_t number = ++state.login_code;
  state.resloading = 0;
  state.login_changed.NotifyAll();
  return number;
}

// What one login-result answer means for the poll.
enum class PollStep { kGoOn, kEnd };

// Shows the outcome of an answer that is not a confirmed login. With mu held and the poll still the
// current one, so that the writes reach the page before any of a newer code.
PollStep ShowOutcomeLocked(App& app, const tool::Result<RetLogin>& answer) REQUIRES(app.state.mu) {
  if (!answer.ok()) {
    const std::string text = kUnmarshalErrorText + answer.status.text();
    tool::Log("the login poll ends: ", text);
    app.win->SetContent(kStatusText, HtmlEscape(text));
    SetState(app, "failed");
    return PollStep::kEnd;
  }
  const RetLogin& login = answer.value;
  if (login.Code != 200) {
    if (login.Code == 100) imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
    app.win->SetContent(kStatusText, HtmlEscape(login.Msg));
    SetState(app, login.Code == 100 ? "expired" : "failed");
    return PollStep::kEnd;
  }
  app.win->SetContent(kStatusText, login.Data.Status == 1 ? kScannedText : "");
  SetState(app, login.Data.Status == 1 ? "scanned" : "");
  return PollStep::kGoOn;
}

// Keeps the confirmed login, switches to the list view and renders it, then writes the confirmed text.
void ConfirmLogin(App& app, const DataLogin& data, std::stop_token stop) {
  {
    tool::MutexLock lock(&app.state.mu);
    app.state.customerId = data.CustomerId;
    app.state.token = data.Token;
  }
  loadMain(app, stop);
  app.win->SetContent(kStatusText, kConfirmedText);
}

// The poll of code `number` under `key`: a query one period after the start and then every period; a
// tick that falls due while a query is under way is taken at once when it ends, and later ones are
// dropped. Ends on an answer that ends the login, once the code is replaced, or at shutdown.
void Poll(App& app, uint64_t number, std::string key, std::stop_token stop) {
  const Clock::duration period = std::chrono::duration_cast<Clock::duration>(app.state.login_poll_period);
  Clock::time_point tick = Clock::now() + period;  // the tick the poll waits for
  Clock::time_point due = tick;                    // when it takes it
  int unanswered = 0;                              // queries in a row that got no answer
  while (true) {
    {
      tool::MutexLock lock(&app.state.mu);
      app.state.login_changed.WaitUntil(app.state.mu, stop, due, [&]() REQUIRES(app.state.mu) { return app.state.login_code != number; });
      if (stop.stop_requested() || app.state.login_code != number) return;
    }
    tool::Result<RetLogin> answer;
    {
      tool::Result<std::string> reply = QueryLoginResultAnswer(key);
      const std::string text = reply.ok() ? std::move(reply.value) : std::string();
      if (!reply.ok()) {
        // No answer at all (no connection, time limit; the reason is logged by the request): the code
        // may still be good, so the poll goes on, waiting longer after each failure in a row.
        ++unanswered;
        const Clock::duration delay = RetryDelay(period, unanswered);
        tool::Log("the login result query got no answer; asking again in ",
                  std::to_string(WholeSeconds(delay)) + " s");
        tool::MutexLock lock(&app.state.mu);
        if (app.state.login_code != number) return;
        app.win->SetContent(kStatusText, "网络连接中断，正在重新连接…");
        SetState(app, "retrying");
        tick = Clock::now() + delay;
        due = tick;
        continue;
      }
      unanswered = 0;
      answer = DecodeLoginAnswer(text);
      if (!answer.ok()) tool::Log("获取登录结果出错，返回结果：", QuoteAnswerForLog(text));
    }
    if (answer.ok() && answer.value.Code == 200 && answer.value.Data.Status == 2) {
      ConfirmLogin(app, answer.value.Data, stop);
      tool::MutexLock lock(&app.state.mu);
      if (app.state.login_code == number) app.state.resloading = 0;
      return;
    }
    {
      tool::MutexLock lock(&app.state.mu);
      if (app.state.login_code != number) return;  // replaced while the query was under way
      if (ShowOutcomeLocked(app, answer) == PollStep::kEnd) {
        app.state.resloading = 0;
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
std::string RequestCode(App& app, uint64_t number, std::stop_token stop) {
  std::string text;
  tool::Result<RetQrcode> answer;
  bool said_unreachable = false;  // #qrcodetxt says so, until a code is shown
  for (int unanswered = 1;; ++unanswered) {
    loading(app, true);
    tool::Result<std::string> reply = RequestLoginQrcodeAnswer();
    text = reply.ok() ? std::move(reply.value) : std::string();
    answer = DecodeQrcodeAnswer(text);
    if (!answer.ok()) tool::Log("拉取登录二维码出错，返回结果：", QuoteAnswerForLog(text));
    if (reply.ok()) break;
    const Clock::duration delay = RetryDelay(std::chrono::seconds(2), unanswered);
    {
      tool::MutexLock lock(&app.state.mu);
      if (app.state.login_code != number || stop.stop_requested()) break;
      imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
      app.win->SetContent(kStatusText, "无法连接到登录服务，" + std::to_string(WholeSeconds(delay)) +
                                           " 秒后自动重试…");
      SetState(app, "offline");
      said_unreachable = true;
    }
    tool::Log("the login service gave no answer; asking for a code again in ",
              std::to_string(WholeSeconds(delay)) + " s");
    loading(app, false);
    tool::MutexLock lock(&app.state.mu);
    app.state.login_changed.WaitUntil(app.state.mu, stop, Clock::now() + delay,
                                      [&]() REQUIRES(app.state.mu) { return app.state.login_code != number; });
    if (app.state.login_code != number || stop.stop_requested()) return text;
  }
  bool poll = false;
  {
    tool::MutexLock lock(&app.state.mu);
    if (app.state.login_code == number && !stop.stop_requested()) {
      if (!answer.ok()) imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
      if (answer.value.Code == 200) {
        app.state.loginKey = answer.value.Data.LoginKey;
        imgLoadById(*app.win, "qrcode", QrcodeImageUrl(answer.value.Data.ScanUrl));
        if (said_unreachable) app.win->SetContent(kStatusText, "");
        SetState(app, "");
        app.state.resloading = 1;
        poll = true;
      } else {
        if (answer.ok()) imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
        SetState(app, "failed");
      }
    }
  }
  loading(app, false);
  // On this thread: the login holds one thread whatever the page asks. A newer code ends the poll.
  if (poll) Poll(app, number, answer.value.Data.LoginKey, stop);
  return text;
}

}  // namespace

std::string getLoginQrcode(App& app, std::stop_token stop) {
  uint64_t number = 0;
  {
    tool::MutexLock lock(&app.state.mu);
    number = NewCodeLocked(app.state);
  }
  return RequestCode(app, number, stop);
}

void reloadLoginQrcode(App& app) {
  uint64_t number = 0;
  {
    tool::MutexLock lock(&app.state.mu);
    number = NewCodeLocked(app.state);
  }
  // The code asked for last supersedes any waiting request; the running one ends its poll at once.
  app.login_task.Run(app.tasks, [&app, number](std::stop_token stop) { RequestCode(app, number, stop); });
}

void loadMain(App& app, std::stop_token stop) {
  if (tool::Result<Value> resized = app.win->CallPageFunction("resizeFrom", {}); !resized.ok()) {
    tool::Log("resizeFrom failed: ", resized.status.text());
  }
  app.win->SetStyle(ElementRef::First("#login"), "display", "none");
  app.win->SetStyle(ElementRef::First("#list"), "display", "block");
  loadList(app, stop);
}

}  // namespace client
