/*
 * Feeds literal JSON texts to DecodePageMessage and checks the PageMessage or the failed Result
 * that comes back. One table holds texts that must decode and compares their fields one by one, a
 * second covers the optional start folder, and the last holds texts that must be refused and looks
 * for part of the reason in the status text. The rows run under SCOPED_TRACE with their text, so a
 * failure names the message behind it.
 */
#include "client/engine/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

using Op = PageMessage::Op;

// Fields a message leaves out must come back as defaults, which is why the ready row still expects
// an empty name, no args, token 0 and an empty uri. Fields an op does not use must not make it
// fail: domReady carries an extra object, and nodata carries a numeric uri that reads back as "".
TEST(PageMessageTest, WellFormedMessagesDecode) {
  struct Case {
    const char* text;
    Op op;
    std::string name;
    // Absent and null "args" both give an empty list. Otherwise order and types are kept, with a
    // JSON null becoming a default Value.
    std::vector<Value> args;
    // Needs all 64 unsigned bits: the largest token in the table is 2^64 - 1, which neither a
    // signed 64-bit integer nor a double can hold exactly.
    uint64_t token;
    std::string uri;
  };
  const Case cases[] = {
      {R"({"op":"call","name":"getDownStatus","args":[]})", Op::kCall, "getDownStatus", {}, 0, ""},
      {R"({"op":"call","name":"f","args":["a",2,null,true]})", Op::kCall, "f",
       {Value::Text("a"), Value::Integer(2), Value(), Value::FromJson(true)}, 0, ""},
      {R"({"op":"call","name":"f"})", Op::kCall, "f", {}, 0, ""},
      {R"({"op":"call","name":"f","args":null})", Op::kCall, "f", {}, 0, ""},
      {R"({"op":"call","name":"","args":[]})", Op::kCall, "", {}, 0, ""},
      {R"({"op":"ready"})", Op::kReady, "", {}, 0, ""},
      {R"({"op":"chooseFolder"})", Op::kChooseFolder, "", {}, 0, ""},
      {R"({"op":"pageScript"})", Op::kPageScript, "", {}, 0, ""},
      {R"({"op":"domReady","extra":{"x":1}})", Op::kDomReady, "", {}, 0, ""},
      {R"({"op":"data","token":7,"uri":"file://source/img/dir.png"})", Op::kData, "", {}, 7,
       "file://source/img/dir.png"},
      {R"({"op":"nodata","token":18446744073709551615})", Op::kNoData, "", {}, 18446744073709551615u, ""},
      {R"({"op":"nodata","token":3,"uri":5})", Op::kNoData, "", {}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tool::Result<PageMessage> decoded = DecodePageMessage(c.text);
    // ASSERT returns from the test function, so the first text that fails to decode also keeps the
    // later rows from running.
    ASSERT_TRUE(decoded.ok()) << decoded.status.text();
    EXPECT_EQ(decoded.value.op, c.op);
    EXPECT_EQ(decoded.value.name, c.name);
    EXPECT_EQ(decoded.value.args, c.args);
    EXPECT_EQ(decoded.value.token, c.token);
    EXPECT_EQ(decoded.value.uri, c.uri);
  }
}

// The folder chooser's request may suggest where it opens; anything but a text there is refused.
TEST(PageMessageTest, FolderChooserStart) {
  const struct {
    const char* text;
    bool ok;
    // Compared only where ok is true; in the refused rows the "" is a filler.
    const char* start;
  } cases[] = {
      {R"({"op":"chooseFolder","start":"/home/u/图片"})", true, "/home/u/图片"},
      {R"({"op":"chooseFolder","start":""})", true, ""},
      {R"({"op":"chooseFolder","start":null})", true, ""},
      {R"({"op":"chooseFolder","start":5})", false, ""},
      {R"({"op":"chooseFolder","start":["/x"]})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const tool::Result<PageMessage> decoded = DecodePageMessage(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << decoded.status.text();
    if (c.ok) {
      EXPECT_EQ(decoded.value.start, c.start);
    }
  }
}

// Each row breaks one thing only, so the expected reason is unambiguous; which reason wins when
// two fields are wrong is not fixed here.
TEST(PageMessageTest, MalformedMessagesAreRefusedWithTheirReason) {
  struct Case {
    const char* text;
    // A piece of the status text, not the whole of it, so the wording around it may change freely.
    const char* reason;
  };
  const Case cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"\"call\"", "not an object"},
      {"[1,2]", "not an object"},
      {"null", "not an object"},
      {R"({})", "no text \"op\""},
      {R"({"op":5})", "no text \"op\""},
      {R"({"op":["call"]})", "no text \"op\""},
      {R"({"op":"Call"})", "unknown message"},
      {R"({"op":"eval"})", "unknown message"},
      // The fields of a call: a name of any other type once killed the client.
      {R"({"op":"call","name":5,"args":[]})", "without a text \"name\""},
      {R"({"op":"call","name":null,"args":[]})", "without a text \"name\""},
      {R"({"op":"call","name":{"a":1},"args":[]})", "without a text \"name\""},
      {R"({"op":"call","name":["getDownStatus"],"args":[]})", "without a text \"name\""},
      {R"({"op":"call","name":true})", "without a text \"name\""},
      {R"({"op":"call","args":[]})", "without a text \"name\""},
      {R"({"op":"call","name":"f","args":"x"})", "\"args\" is not a list"},
      {R"({"op":"call","name":"f","args":{"0":1}})", "\"args\" is not a list"},
      {R"({"op":"call","name":"f","args":3})", "\"args\" is not a list"},
      // Image notices: the token must be a non-negative integer, the arrived one's uri a text.
      {R"({"op":"data","token":1,"uri":5})", "without a text \"uri\""},
      {R"({"op":"data","token":1,"uri":null})", "without a text \"uri\""},
      {R"({"op":"data","token":1,"uri":["a"]})", "without a text \"uri\""},
      {R"({"op":"data","token":1})", "without a text \"uri\""},
      {R"({"op":"data","token":"1","uri":"u"})", "without a numeric \"token\""},
      {R"({"op":"data","token":-1,"uri":"u"})", "without a numeric \"token\""},
      {R"({"op":"data","token":1.5,"uri":"u"})", "without a numeric \"token\""},
      {R"({"op":"data","uri":"u"})", "without a numeric \"token\""},
      {R"({"op":"nodata","token":null})", "without a numeric \"token\""},
      {R"({"op":"nodata"})", "without a numeric \"token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tool::Result<PageMessage> decoded = DecodePageMessage(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.status.text().find(c.reason), std::string::npos) << decoded.status.text();
  }
}

}  // namespace
}  // namespace client
