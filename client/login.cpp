#include "client/login.h"

#include <chrono>
#include <mutex>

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

// Takes the next code number; the poll of the code before it is replaced. Requires mu.
uint64_t NewCodeLocked(AppState& state) {
  const uint64_t number = ++state.login_code;
  state.resloading = 0;
  state.login_changed.notify_all();
  return number;
}

// What one login-result answer means for the poll.
enum class PollStep { kGoOn, kEnd };

// Shows the outcome of an answer that is not a confirmed login. Requires mu, with the poll still the
// current one, so that the writes reach the page before any of a newer code.
PollStep ShowOutcomeLocked(App& app, const tool::Result<RetLogin>& answer) {
  if (!answer.ok()) {
    app.win->SetContent(kStatusText, HtmlEscape(kUnmarshalErrorText + answer.status.text()));
    return PollStep::kEnd;
  }
  const RetLogin& login = answer.value;
  if (login.Code != 200) {
    if (login.Code == 100) imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
    app.win->SetContent(kStatusText, HtmlEscape(login.Msg));
    return PollStep::kEnd;
  }
  app.win->SetContent(kStatusText, login.Data.Status == 1 ? kScannedText : "");
  return PollStep::kGoOn;
}

// Keeps the confirmed login, switches to the list view and renders it, then writes the confirmed text.
void ConfirmLogin(App& app, const DataLogin& data, std::stop_token stop) {
  {
    std::lock_guard lock(app.state.mu);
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
  AppState& state = app.state;
  const Clock::duration period = std::chrono::duration_cast<Clock::duration>(state.login_poll_period);
  Clock::time_point tick = Clock::now() + period;  // the tick the poll waits for
  Clock::time_point due = tick;                    // when it takes it
  while (true) {
    {
      std::unique_lock lock(state.mu);
      state.login_changed.wait_until(lock, stop, due, [&] { return state.login_code != number; });
      if (stop.stop_requested() || state.login_code != number) return;
    }
    tool::Result<RetLogin> answer;
    {
      const std::string text = QueryLoginResult(key);
      answer = DecodeLoginAnswer(text);
      if (!answer.ok()) tool::Log("获取登录结果出错，返回结果：", QuoteAnswerForLog(text));
    }
    if (answer.ok() && answer.value.Code == 200 && answer.value.Data.Status == 2) {
      ConfirmLogin(app, answer.value.Data, stop);
      std::lock_guard lock(state.mu);
      if (state.login_code == number) state.resloading = 0;
      return;
    }
    {
      std::lock_guard lock(state.mu);
      if (state.login_code != number) return;  // replaced while the query was under way
      if (ShowOutcomeLocked(app, answer) == PollStep::kEnd) {
        state.resloading = 0;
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

// Asks for the code `number`, shows it and polls it on this thread; see getLoginQrcode.
std::string RequestCode(App& app, uint64_t number, std::stop_token stop) {
  loading(app, true);
  const std::string text = RequestLoginQrcode();
  tool::Result<RetQrcode> answer = DecodeQrcodeAnswer(text);
  if (!answer.ok()) tool::Log("拉取登录二维码出错，返回结果：", QuoteAnswerForLog(text));
  bool poll = false;
  {
    std::lock_guard lock(app.state.mu);
    if (app.state.login_code == number && !stop.stop_requested()) {
      if (!answer.ok()) imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
      if (answer.value.Code == 200) {
        app.state.loginKey = answer.value.Data.LoginKey;
        imgLoadById(*app.win, "qrcode", QrcodeImageUrl(answer.value.Data.ScanUrl));
        app.state.resloading = 1;
        poll = true;
      } else if (answer.ok()) {
        imgLoadById(*app.win, "qrcode", kExpiredQrcodePicture);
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
    std::lock_guard lock(app.state.mu);
    number = NewCodeLocked(app.state);
  }
  return RequestCode(app, number, stop);
}

void reloadLoginQrcode(App& app) {
  uint64_t number = 0;
  {
    std::lock_guard lock(app.state.mu);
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
