// The page's script functions, start-up and values, through the fake engine.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "client/app/app.h"
#include "client/app/bridge.h"
#include "client/app/startup.h"
#include "client/browse/page_image.h"
#include "client_fixture.h"
#include "fake_engine.h"
#include "testkit/temp_dir.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/settings.h"

namespace client {
namespace {

using testing::ClientFixture;
using testing::FakeElement;
using testing::FakeEngine;

// Each test gets a fresh client on a fake engine and drives the script functions by name through
// CallHost, then reads the effects from the fake elements or from app_.
class BridgeTest : public ::testing::Test {
 protected:
  // Registration comes before every test body, since CallHost reaches the functions by the names
  // defFunc registers. client_ is already built by then, because gtest runs SetUp after the
  // constructor.
  void SetUp() override { defFunc(app_); }

  // The order matters, as tests address elements by index: 0 and 1 share the class user_name, 2 to
  // 4 carry the ids. An element put in front would shift ElementAt in several tests.
  ClientFixture client_{{FakeElement::WithClasses({"user_name"}), FakeElement::WithClasses({"user_name", "box"}),
                         FakeElement::WithId("loading"), FakeElement::WithId("loading-img"),
                         FakeElement::WithId("preview-img")}};
  // This and app_ are bound to parts of client_, so client_ must stay declared above them: members
  // are initialised in declaration order.
  std::shared_ptr<FakeEngine>& engine_ = client_.engine;
  App& app_ = *client_.app;
};

// The names of client/script_functions.txt, the one list of the page's functions the tests share.
std::vector<std::string> ListedScriptFunctions() {
  std::ifstream in(VOSTREL_SCRIPT_FUNCTIONS_FILE);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # are skipped. A file that can't be opened yields an
    // empty list, which the size check in the calling test turns into a failure.
    if (!line.empty() && line.front() != '#') names.push_back(line);
  }
  return names;
}

TEST_F(BridgeTest, RegistersTheListedFunctionsInOrder) {
  const std::vector<std::string> expected = ListedScriptFunctions();
  // The fifteen of the page contract first (reloadLoginQrcode the last of them), then the client's own.
  ASSERT_GE(expected.size(), 15u) << "read " << VOSTREL_SCRIPT_FUNCTIONS_FILE;
  // Index 14 is the fifteenth name; the ASSERT_GE before it stops the test before a short list
  // could be read out of range.
  EXPECT_EQ(expected[14], "reloadLoginQrcode");
  EXPECT_EQ(engine_->RegisteredNames(), expected);
  EXPECT_EQ(ScriptFunctionNames(), expected);
}

TEST_F(BridgeTest, InitViewResetsTheZoomWhateverItWas) {
  // The start values cover a zoom already at 1, one enlarged and one reduced.
  for (float zoom : {1.0f, 2.5f, 0.1f}) {
    SCOPED_TRACE(zoom);
    app_.zoomview = zoom;
    EXPECT_TRUE(engine_->CallHost("initView").is_null());
    EXPECT_EQ(app_.zoomview.load(), 1.0f);
    // The style is compared as text, so the six decimals count: "scale(1)" would fail here.
    EXPECT_EQ(engine_->ElementWithId("preview-img")->styles["transform"], "scale(1.000000)");
  }
}

TEST_F(BridgeTest, HideAndShowTouchOnlyTheFirstMatch) {
  engine_->CallHost("hideElement", {Value::Text(".user_name")});
  EXPECT_EQ(engine_->ElementAt(0).styles["display"], "none");
  // count is used because operator[] would insert an empty entry; 0 shows that display was never
  // set on the second match.
  EXPECT_EQ(engine_->ElementAt(1).styles.count("display"), 0u);
  engine_->CallHost("showElement", {Value::Text(".user_name")});
  EXPECT_EQ(engine_->ElementAt(0).styles["display"], "block");
  EXPECT_EQ(engine_->ElementAt(1).styles.count("display"), 0u);
  // Without a selector nothing happens.
  EXPECT_TRUE(engine_->CallHost("hideElement").is_null());
}

TEST_F(BridgeTest, GprintlnWritesEachValueOnALineOfItsOwn) {
  ::testing::internal::CaptureStdout();
  engine_->CallHost("gprintln", {Value::Text("text"), Value::Integer(42), Value()});
  // Each value is followed by a space, a tab and a newline. The empty Value prints as no text,
  // which leaves just " \t\n" for the third.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "text \t\n42 \t\n \t\n");
}

TEST_F(BridgeTest, ImgLoadByIdSetsSrcOnlyOnceTheDataArrived) {
  engine_->CallHost("imgLoadById", {Value::Text("preview-img"), Value::Text("file://source/img/dir.png")});
  // ASSERT, so that a missing load ends the test before ImageLoads()[0] is read.
  ASSERT_EQ(engine_->ImageLoads().size(), 1u);
  EXPECT_EQ(engine_->ImageLoads()[0].url, "file://source/img/dir.png");
  EXPECT_EQ(engine_->ElementWithId("preview-img")->attributes.count("src"), 0u);
  // The fake holds image loads back until this call, which lets the test look at the element
  // between request and arrival.
  engine_->ArriveImages();
  EXPECT_EQ(engine_->ElementWithId("preview-img")->attributes["src"], "file://source/img/dir.png");
}

TEST_F(BridgeTest, ImgLoadByIdNeedsExactlyOneElementWithTheId) {
  engine_->AddElement(FakeElement::WithId("twice"));
  engine_->AddElement(FakeElement::WithId("twice"));
  imgLoadById(*engine_, "twice", "file://source/img/dir.png");
  // Without this step the checks below would prove little: a load started by mistake would still
  // be pending and src unset either way.
  engine_->ArriveImages();
  // The fixture starts with five elements, 0 to 4, so the two added here are 5 and 6.
  EXPECT_EQ(engine_->ElementAt(5).attributes.count("src"), 0u);
  EXPECT_EQ(engine_->ElementAt(6).attributes.count("src"), 0u);
}

TEST_F(BridgeTest, SmallFunctionsAnswerAsTheyShould) {
  app_.download_flags.downloading = 1;
  EXPECT_EQ(engine_->CallHost("getDownStatus"), Value::Integer(1));
  app_.download_flags.downloading = 0;
  EXPECT_EQ(engine_->CallHost("getDownStatus"), Value::Integer(0));
  {
    // The inner block releases session.mu before the calls below; a script function that took the
    // same lock would otherwise block.
    tool::MutexLock lock(&app_.session.mu);
    app_.session.token = "t";
    app_.session.customerId = 7;
  }
  for (const char* name : {"logout", "request"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(engine_->CallHost(name, {Value::Text("ignored")}).is_null());
    // Taken after CallHost returns and dropped at the end of each pass, so the next function is
    // again called without the lock held.
    tool::MutexLock lock(&app_.session.mu);
    EXPECT_EQ(app_.session.token, "t");
    EXPECT_EQ(app_.session.customerId, 7);
  }
}

TEST(GuardScriptFunctionTest, AnExceptionIsLoggedOnceAndGivesTheEmptyResult) {
  testkit::TempDir dir;
  std::string log = dir.Sub("client.log");
  ASSERT_TRUE(tool::InitLog(log));
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* logged;
  };
  const Case cases[] = {
      {"boom", [] { throw std::runtime_error("bad thing"); }, "script function boom failed: bad thing"},
      {"odd", [] { throw 5; }, "script function odd failed: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFunction guarded = GuardScriptFunction(c.name, [&c](const std::vector<Value>&) -> Value {
      c.thrower();
      // Reached only if the thrower returns. The 1 differs from the null expected below, so a
      // swallowed throw can't be mistaken for a normal result.
      return Value::Integer(1);
    });
    EXPECT_TRUE(guarded({}).is_null());
    std::string text = testkit::ReadFileText(log);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  // One line per failure.
  std::string text = testkit::ReadFileText(log);
  // Both cases write to the same log, so two failures make two newlines; a failure logged twice,
  // or an extra line from elsewhere, breaks the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // A function that doesn't throw keeps its own result through the guard.
  EXPECT_EQ(GuardScriptFunction("fine", [](const std::vector<Value>&) { return Value::Integer(3); })({}),
            Value::Integer(3));
}

TEST(StartClientTest, SetsUpTheWindowAndThePage) {
  ClientFixture client({FakeElement::WithClasses({"user_name"}, "old"), FakeElement::WithClasses({"user_name"}, "keep")});
  const std::shared_ptr<FakeEngine>& engine = client.engine;
  StartClient(*client.app, defFunc);
  EXPECT_EQ(engine->Title(), "pelicora下载工具");
  EXPECT_EQ(engine->LoadedPage(), tool::JoinPath({tool::GetRootPath(), "source/main.html"}));
  // Two elements match user_name: the first has "old" replaced by the version, the second must
  // still read "keep".
  EXPECT_EQ(engine->ElementAt(0).content, std::string(tool::settings::ClientVersion()));
  EXPECT_EQ(engine->ElementAt(1).content, "keep");
  EXPECT_EQ(engine->RegisteredNames(), ScriptFunctionNames());
  // The resource hook is installed: a file image request is taken over, anything else is not.
  auto image = engine->OfferRequest("file://nowhere-" + std::to_string(getpid()) + ".png",
                                    Request::Type::kGet, Request::DataType::kImage);
  EXPECT_TRUE(image.taken);
  // The process id in the requested name makes an existing file of that name unlikely, hence 404.
  // WaitForStatus is used because the answer may come after the request was taken.
  EXPECT_EQ(image.answer->WaitForStatus(), 404);
}

TEST(ValueTest, ReadsAsTextAndInteger) {
  struct Case {
    nlohmann::json json;
    std::string text;
    int64_t integer;
  };
  // Text must be a number as a whole to read as an integer: " 12 " gives 12 despite its spaces,
  // "1x" gives 0 rather than 1. The fraction 1.5 is cut to 1, true counts as 1, and null or an
  // array gives 0. AsText keeps strings unchanged, spaces included, and writes an array as its
  // JSON.
  const Case cases[] = {
      {"abc", "abc", 0},    {"1", "1", 1},
      {" 12 ", " 12 ", 12}, {"1x", "1x", 0},
      {7, "7", 7},          {-3, "-3", -3},
      {nullptr, "", 0},     {true, "true", 1},
      {1.5, "1.5", 1},      {nlohmann::json::array({1}), "[1]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.dump());
    Value value = Value::FromJson(c.json);
    EXPECT_EQ(value.AsText(), c.text);
    EXPECT_EQ(value.AsInteger(), c.integer);
  }
  // A key given as a number or as a text reads the same.
  EXPECT_EQ(Value::FromJson(1).AsInteger(), Value::FromJson("1").AsInteger());
  EXPECT_EQ(Value::Text("x").ToJson(), nlohmann::json("x"));
  // A default Value stands for null, the same state that is_null reports for functions without a
  // result.
  EXPECT_EQ(Value().ToJson(), nlohmann::json(nullptr));
}

}  // namespace
}  // namespace client
