// The QR-code login through the fake engine, against a loopback cloud service: the code, the poll's
// timing and outcomes, the confirmed login, and reloads that replace a poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/login/login.h"
#include "client_page.h"
#include "testkit/temp_dir.h"
#include "tool/log.h"
#include "tool/settings.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::ClientPage;
using testing::WaitFor;
using testing::FakeCloud;
using Ms = std::chrono::milliseconds;

Ms Between(FakeCloud::Clock::time_point from, FakeCloud::Clock::time_point to) {
  return std::chrono::duration_cast<Ms>(to - from);
}

// The page's URL of the QR image: the service's image path under the client's own local URL, which
// the client fetches for the page.
std::string QrUrl(const std::string& key) {
  return "file://cloud/index/tools/qrcode?data=https%3A%2F%2Fscan.example%2Fs+k%26%2F" + key;
}

// Starts the login task as start-up does.
void StartLogin(App& app) {
  app.tasks.Start("login", [login = app.ForLogin()](std::stop_token stop) { getLoginQrcode(login, stop); });
}

TEST(LoginTest, TheCodeIsShownAndPolledOnePeriodApart) {
  ClientPage page(300ms);
  const auto started = FakeCloud::Clock::now();
  StartLogin(*page.app);
  ASSERT_TRUE(page.cloud.WaitForQueries("key1", 4, 10s));
  EXPECT_EQ(page.ImagesOf("qrcode"), std::vector<std::string>{QrUrl("key1")});
  {
    tool::MutexLock lock(&page.app->session.mu);
    EXPECT_EQ(page.app->session.loginKey, "key1");
  }
  EXPECT_EQ(page.app->session.resloading.load(), 1);
  std::vector<FakeCloud::Query> queries = page.cloud.Queries();
  // The first query one period after the poll began, the next ones a period apart: never early, and
  // not much late (generous margins for a loaded machine).
  EXPECT_GE(Between(started, queries[0].start), 290ms);
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(Between(queries[i - 1].start, queries[i].start), 250ms);
    EXPECT_LT(Between(queries[i - 1].start, queries[i].start), 1000ms);
  }
  EXPECT_EQ(page.Content("qrcodetxt"), "");
  EXPECT_FALSE(page.app->busy.Showing());
}

TEST(LoginTest, ASlowQueryIsFollowedAtOnceButNeverByABurst) {
  ClientPage page(300ms);
  // The first query takes two and a half periods: one tick falls due meanwhile (taken at once when the
  // query ends) and one more is dropped; the query after waits for the next tick.
  page.cloud.SetLoginScript([](const std::string&, int n) {
    return FakeCloud::Reply{FakeCloud::Status(0), n == 0 ? Ms(750) : Ms(0)};
  });
  StartLogin(*page.app);
  ASSERT_TRUE(page.cloud.WaitForQueries("key1", 4, 10s));
  std::vector<FakeCloud::Query> q = page.cloud.Queries();
  EXPECT_LT(Between(q[0].end, q[1].start), 150ms);
  EXPECT_GE(Between(q[1].start, q[2].start), 60ms);
  EXPECT_GE(Between(q[2].start, q[3].start), 250ms);
}

TEST(LoginTest, AnswersThatEndThePoll) {
  struct Case {
    const char* what;
    std::string answer;
    std::string text;
    bool expired_picture;
    const char* logged;
  };
  const Case cases[] = {
      {"expired", FakeCloud::Failure(100, "二维码已过期<b>&</b>"), "二维码已过期&lt;b&gt;&amp;&lt;/b&gt;",
       true, nullptr},
      {"failed", FakeCloud::Failure(500, "登录失败"), "登录失败", false, nullptr},
      {"not json", "<html>502</html>", "refreshLoginStatus json unmarshal error:", false,
       "获取登录结果出错，返回结果：<html>502</html>"},
      {"empty", "", "refreshLoginStatus json unmarshal error:", false, "获取登录结果出错，返回结果："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
    ClientPage page(100ms);
    // Nothing, scanned, nothing, then the answer under test.
    page.cloud.SetLoginScript([&c](const std::string&, int n) {
      const std::string answers[] = {FakeCloud::Status(0), FakeCloud::Status(1), FakeCloud::Status(7),
                                     c.answer};
      return FakeCloud::Reply{answers[std::min(n, 3)]};
    });
    StartLogin(*page.app);
    ASSERT_TRUE(page.cloud.WaitForQueries("key1", 2, 10s));
    EXPECT_TRUE(WaitFor([&] { return page.app->session.resloading.load() == 0; }));
    EXPECT_EQ(page.cloud.QueriesOf("key1"), 4);
    EXPECT_TRUE(page.Content("qrcodetxt").starts_with(c.text)) << page.Content("qrcodetxt");
    std::vector<std::string> pictures = {QrUrl("key1")};
    if (c.expired_picture) pictures.push_back(kExpiredQrcodePicture);
    EXPECT_EQ(page.ImagesOf("qrcode"), pictures);
    // No further query after the end.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page.cloud.QueriesOf("key1"), 4);
    const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(LoginTest, TheScannedStateShowsItsText) {
  ClientPage page(100ms);
  page.cloud.SetLoginScript(
      [](const std::string&, int n) { return FakeCloud::Reply{FakeCloud::Status(n == 0 ? 1 : 0)}; });
  StartLogin(*page.app);
  ASSERT_TRUE(page.cloud.WaitForQueries("key1", 1, 10s));
  EXPECT_TRUE(WaitFor([&] { return page.Content("qrcodetxt") == kScannedText; }));
  ASSERT_TRUE(page.cloud.WaitForQueries("key1", 2, 10s));
  EXPECT_TRUE(WaitFor([&] { return page.Content("qrcodetxt").empty(); }));
}

TEST(LoginTest, ACodeRequestThatFailsShowsTheExpiredPictureAndStartsNoPoll) {
  struct Case {
    std::string answer;
    bool logged;
  };
  const Case cases[] = {
      {FakeCloud::Failure(500, "busy"), false},
      {"not json at all", true},
      {"{\"code\":200,\"data\":{\"login_key\":5}}", true},  // a code whose key does not decode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testkit::TempDir dir;
    ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
    ClientPage page(100ms);
    page.cloud.SetCodeAnswer(c.answer);
    StartLogin(*page.app);
    ASSERT_TRUE(
        WaitFor([&] { return page.cloud.CodeRequests() == 1 && !page.app->busy.Showing(); }));
    const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
    EXPECT_EQ(log.find("拉取登录二维码出错，返回结果：" + c.answer) != std::string::npos, c.logged) << log;
    ASSERT_FALSE(page.ImagesOf("qrcode").empty());
    EXPECT_EQ(page.ImagesOf("qrcode").front(), kExpiredQrcodePicture);
    if (c.answer.find("login_key") != std::string::npos) {
      // What did decode (code 200) still counts: the code with an empty key is polled.
      continue;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(page.cloud.Queries().empty());
    EXPECT_EQ(page.app->session.resloading.load(), 0);
    EXPECT_FALSE(page.app->busy.Showing());
  }
}

TEST(LoginTest, AConfirmedLoginSwitchesToTheListAndKeepsTheTokenToItself) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  ClientPage page(100ms);
  const std::string token = "T0KEN-never-shown-" + std::to_string(getpid());
  page.cloud.SetLoginScript([&](const std::string&, int n) {
    return FakeCloud::Reply{n == 0 ? FakeCloud::Status(1) : FakeCloud::Confirmed(4242, token)};
  });
  page.cloud.SetFileList(nlohmann::json{{"code", 200},
                                        {"data",
                                         {{"ImgArr",
                                           {{{"file_name", "pic.jpg"}, {"path", "./"}, {"file_id", 9}},
                                            {{"file_name", "x"}, {"path", "album/"}}}}}}}
                             .dump());
  StartLogin(*page.app);
  ASSERT_TRUE(WaitFor([&] { return page.Content("qrcodetxt") == kConfirmedText; }));
  {
    tool::MutexLock lock(&page.app->session.mu);
    EXPECT_EQ(page.app->session.customerId, 4242);
    EXPECT_EQ(page.app->session.token, token);
  }
  EXPECT_EQ(page.cloud.LastFileListHeaders(), std::make_pair(std::string("4242"), token));
  // resizeFrom came first, with the login view still up; the list was rendered after the switch.
  std::vector<std::string> calls = page.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "resizeFrom login= list=");
  EXPECT_EQ(calls.back(), "initImageEvent login=none list=block");
  EXPECT_NE(page.Content("list_con").find("pic.jpg"), std::string::npos);
  EXPECT_EQ(page.Content("inf2"), "当前目录共1个文件");
  EXPECT_EQ(page.app->browse.readyToDown.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return page.app->session.resloading.load() == 0; }));
  // The token is nowhere on the page and nowhere in the log.
  for (const char* id : {"qrcode", "qrcodetxt", "login", "list", "list_con", "inf2", "pathbox"}) {
    EXPECT_EQ(page.Content(id).find(token), std::string::npos) << id;
  }
  EXPECT_EQ(testkit::ReadFileText(dir.Sub("client.log")).find(token), std::string::npos);
}

TEST(LoginTest, AReloadLeavesExactlyOnePollThatOfTheNewCode) {
  ClientPage page(200ms);
  StartLogin(*page.app);
  ASSERT_TRUE(page.cloud.WaitForQueries("key1", 2, 10s));
  EXPECT_TRUE(page.engine->CallHost("reloadLoginQrcode").is_null());
  const int old_queries = page.cloud.QueriesOf("key1");
  ASSERT_TRUE(page.cloud.WaitForQueries("key2", 5, 10s));
  // The old poll sent nothing more (a query under way at the reload may still have been answered) and
  // its task has ended: only the new code's poll runs, one query per period.
  EXPECT_LE(page.cloud.QueriesOf("key1"), old_queries + 1);
  EXPECT_EQ(page.app->tasks.Running(), 1);
  std::vector<FakeCloud::Query> queries;
  for (const FakeCloud::Query& query : page.cloud.Queries()) {
    if (query.key == "key2") queries.push_back(query);
  }
  for (size_t i = 1; i < queries.size(); ++i)
    EXPECT_GE(Between(queries[i - 1].start, queries[i].start), 150ms);
  EXPECT_EQ(page.ImagesOf("qrcode"), (std::vector<std::string>{QrUrl("key1"), QrUrl("key2")}));
  EXPECT_EQ(page.app->session.resloading.load(), 1);
}

TEST(LoginTest, ABurstOfReloadsHoldsOneThreadAndTheLastCodeWins) {
  ClientPage page(100ms);
  int most = 0;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(page.engine->CallHost("reloadLoginQrcode").is_null());
    most = std::max(most, page.app->tasks.Running());
  }
  EXPECT_LE(most, 1);
  // The code asked for last is shown and polled; those superseded before they began were never asked.
  ASSERT_TRUE(WaitFor([&] { return page.app->session.resloading.load() == 1; }));
  const std::string last = "key" + std::to_string(page.cloud.CodeRequests());
  ASSERT_TRUE(page.cloud.WaitForQueries(last, 2, 10s));
  EXPECT_LT(page.cloud.CodeRequests(), 2000);
  EXPECT_EQ(page.ImagesOf("qrcode").back(), QrUrl(last));
  {
    tool::MutexLock lock(&page.app->session.mu);
    EXPECT_EQ(page.app->session.loginKey, last);
  }
  EXPECT_EQ(page.app->tasks.Running(), 1);
}

TEST(LoginTest, AReplacedQueryUnderWayNeverTouchesTheNewCodeButMayConfirm) {
  struct Case {
    const char* what;
    std::string late_answer;
    bool confirms;
  };
  const Case cases[] = {
      {"expired", FakeCloud::Failure(100, "old code expired"), false},
      {"failed", FakeCloud::Failure(500, "old code failed"), false},
      {"not json", "garbage", false},
      {"scanned", FakeCloud::Status(1), false},
      {"confirmed", FakeCloud::Confirmed(77, "tok"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientPage page(100ms);
    page.cloud.SetFileList("{\"code\":200,\"data\":{\"ImgArr\":[{\"path\":\"./\",\"file_name\":\"f\"}]}}");
    // The old code's first query is answered late, after the reload.
    page.cloud.SetLoginScript([&c](const std::string& key, int) {
      if (key == "key1") return FakeCloud::Reply{c.late_answer, Ms(600)};
      return FakeCloud::Reply{FakeCloud::Status(0)};
    });
    StartLogin(*page.app);
    ASSERT_TRUE(WaitFor([&] { return page.ImagesOf("qrcode").size() == 1; }));
    std::this_thread::sleep_for(250ms);  // the old code's query is under way
    page.engine->CallHost("reloadLoginQrcode");
    ASSERT_TRUE(page.cloud.WaitForQueries("key1", 1, 10s));
    ASSERT_TRUE(page.cloud.WaitForQueries("key2", 3, 10s));
    EXPECT_EQ(page.cloud.QueriesOf("key1"), 1);
    EXPECT_EQ(page.ImagesOf("qrcode"), (std::vector<std::string>{QrUrl("key1"), QrUrl("key2")}));
    if (c.confirms) {
      EXPECT_TRUE(WaitFor([&] { return page.Content("qrcodetxt") == kConfirmedText; }));
      EXPECT_EQ(page.Style("list"), "block");
      tool::MutexLock lock(&page.app->session.mu);
      EXPECT_EQ(page.app->session.customerId, 77);
    } else {
      EXPECT_EQ(page.Content("qrcodetxt"), "");
      EXPECT_EQ(page.Style("list"), "");
    }
    // The new code's poll goes on.
    EXPECT_EQ(page.app->session.resloading.load(), 1);
  }
}

TEST(LoginTest, AnOlderCodeThatArrivesLastIsNotShown) {
  ClientPage page(100ms);
  page.cloud.SetCodeDelays({Ms(500), Ms(0)});
  StartLogin(*page.app);
  std::this_thread::sleep_for(100ms);  // the first code request is under way
  page.engine->CallHost("reloadLoginQrcode");
  ASSERT_TRUE(WaitFor([&] { return page.cloud.CodeRequests() == 2; }));
  ASSERT_TRUE(page.cloud.WaitForQueries("key2", 3, 10s));
  EXPECT_EQ(page.cloud.QueriesOf("key1"), 0);
  EXPECT_EQ(page.ImagesOf("qrcode"), std::vector<std::string>{QrUrl("key2")});
  tool::MutexLock lock(&page.app->session.mu);
  EXPECT_EQ(page.app->session.loginKey, "key2");
}

TEST(LoginTest, APollThatGetsNoAnswerGoesOnAndSaysTheConnectionIsRetried) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  ClientPage page(150ms);
  StartLogin(*page.app);
  ASSERT_TRUE(page.cloud.WaitForQueries("key1", 1, 10s));
  page.cloud.Stop();
  // The text and its state are two writes: both are waited for.
  ASSERT_TRUE(WaitFor([&] {
    const auto shown = page.engine->ElementWithId("qrcodetxt");
    const auto state = shown->attributes.find("data-state");
    return shown->content == "网络连接中断，正在重新连接…" && state != shown->attributes.end() &&
           state->second == "retrying";
  })) << page.Content("qrcodetxt");
  // The code stays and its poll lives on, asking again later and later.
  EXPECT_EQ(page.ImagesOf("qrcode"), std::vector<std::string>{QrUrl("key1")});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(page.app->session.resloading.load(), 1);
  EXPECT_GE(page.app->tasks.Running(), 1u);
  const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
  EXPECT_NE(log.find("the login result query got no answer; asking again in 1 s"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUnmarshalErrorText), std::string::npos) << log;
}

// The waits after requests that got no answer: the poll's from its period, the code request's from
// two seconds, doubling, at most thirty seconds.
TEST(LoginTest, RetryWaitsDoubleFromTheFirstUpToThirtySeconds) {
  struct Case {
    std::chrono::seconds first;
    std::vector<int> waits;  // seconds, after 1, 2, 3 ... failures in a row
  };
  const Case cases[] = {
      {1s, {1, 2, 4, 8, 16, 30, 30}},    // a poll with a one-second period
      {3s, {3, 6, 12, 24, 30, 30}},      // the poll's own period
      {kFirstCodeRetry, {2, 4, 8, 16, 30, 30}},  // the code request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.count());
    for (size_t n = 0; n < c.waits.size(); ++n) {
      SCOPED_TRACE(n + 1);
      EXPECT_EQ(LoginRetryDelay(c.first, int(n + 1)), std::chrono::seconds(c.waits[n]));
    }
  }
  EXPECT_EQ(LoginRetryDelay(1s, 1000), 30s);
}

// When the log line at `at` in `log` was written, in seconds (its "YYYY/MM/DD HH:MM:SS.uuuuuu" prefix).
double LoggedAt(const std::string& log, size_t at) {
  const size_t line = log.rfind('\n', at);
  std::tm when{};
  std::istringstream text(log.substr(line == std::string::npos ? 0 : line + 1, 26));
  double micro = 0;
  text >> std::get_time(&when, "%Y/%m/%d %H:%M:%S") >> micro;
  when.tm_isdst = -1;
  return double(std::mktime(&when)) + micro;
}

TEST(LoginTest, APollWithAOneSecondPeriodWaitsOneTwoAndFourSecondsAfterQueriesThatGetNoAnswer) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  ClientPage page(1s);
  StartLogin(*page.app);
  ASSERT_TRUE(WaitFor([&] { return page.app->session.resloading.load() == 1; }));
  page.cloud.Stop();
  const std::string said = "the login result query got no answer; asking again in ";
  ASSERT_TRUE(WaitFor([&] { return testkit::ReadFileText(dir.Sub("client.log")).find(said + "4 s") != std::string::npos; },
                      20s));
  const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
  const size_t one = log.find(said + "1 s");
  const size_t two = log.find(said + "2 s");
  const size_t four = log.find(said + "4 s");
  ASSERT_NE(one, std::string::npos) << log;
  ASSERT_NE(two, std::string::npos) << log;
  ASSERT_LT(one, two);
  ASSERT_LT(two, four);
  // Each wait is over before the next query, which fails at once: never sooner than it said.
  EXPECT_GE(LoggedAt(log, two) - LoggedAt(log, one), 1.0) << log;
  EXPECT_GE(LoggedAt(log, four) - LoggedAt(log, two), 2.0) << log;
  EXPECT_EQ(page.Content("qrcodetxt"), "网络连接中断，正在重新连接…");
}

TEST(LoginTest, ACodeRequestThatGetsNoAnswerSaysTheServiceIsUnreachableAndAsksAgain) {
  testkit::TempDir dir;
  ASSERT_TRUE(tool::InitLog(dir.Sub("client.log")));
  ClientPage page(150ms);
  page.cloud.Stop();
  StartLogin(*page.app);
  ASSERT_TRUE(WaitFor([&] {
    return page.Content("qrcodetxt").starts_with("无法连接到登录服务，");
  })) << page.Content("qrcodetxt");
  EXPECT_EQ(page.engine->ElementWithId("qrcodetxt")->attributes.at("data-state"), "offline");
  ASSERT_FALSE(page.ImagesOf("qrcode").empty());
  EXPECT_EQ(page.ImagesOf("qrcode").front(), kExpiredQrcodePicture);
  // The second try comes by itself two seconds later.
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = testkit::ReadFileText(dir.Sub("client.log"));
    size_t first = log.find("asking for a code again in 2 s");
    return first != std::string::npos && log.find("asking for a code again in 4 s") != std::string::npos;
  }));
  EXPECT_GE(page.app->tasks.Running(), 1u);
}

TEST(LoginTest, LogoutChangesNothingAndShutdownEndsAWaitingPoll) {
  ClientPage page(60s);  // a poll that would wait a minute for its first tick
  StartLogin(*page.app);
  ASSERT_TRUE(WaitFor([&] { return page.app->session.resloading.load() == 1; }));
  EXPECT_TRUE(page.engine->CallHost("logout").is_null());
  EXPECT_EQ(page.app->session.resloading.load(), 1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(page.app->tasks.Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(page.cloud.Queries().empty());
}

}  // namespace
}  // namespace client
