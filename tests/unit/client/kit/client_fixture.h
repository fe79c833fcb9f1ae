// The client tests' one fixture: an App on a FakeEngine whose page holds the elements a test names, and
// the one wait for what the client's tasks do.
//
//   ClientFixture client(ClientFixture::WithIds({"loading", "loading-img"}));
//   defFunc(*client.app);                      // the page's functions, when the test calls them
//   client.engine->CallHost("loading", {Value::Integer(1)});
//   EXPECT_EQ(client.Style("loading"), "block");
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "fake_engine.h"

namespace client::testing {

// Waits up to `limit` for `done`; true when it came.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ClientFixture {
 public:
  // The App is made once the page holds `elements` (in document order); the environment the App reads
  // at its start is the one set before the fixture.
  explicit ClientFixture(std::vector<FakeElement> elements = {}) {
    for (FakeElement& element : elements) engine->AddElement(std::move(element));
    app = std::make_unique<App>(engine);
  }
  // Ends the App's tasks first, while what they use (servers, folders of the test) is still there.
  ~ClientFixture() { app.reset(); }
  ClientFixture(const ClientFixture&) = delete;
  ClientFixture& operator=(const ClientFixture&) = delete;

  // Elements with these ids, for the constructor.
  static std::vector<FakeElement> WithIds(std::initializer_list<const char*> ids) {
    std::vector<FakeElement> elements;
    for (const char* id : ids) elements.push_back(FakeElement::WithId(id));
    return elements;
  }

  // What the client wrote into the element with `id`.
  std::string Content(const std::string& id) const { return engine->ElementWithId(id)->content; }
  std::string Style(const std::string& id, const std::string& name = "display") const {
    return ValueOf(engine->ElementWithId(id)->styles, name);
  }
  std::string Attribute(const std::string& id, const std::string& name) const {
    return ValueOf(engine->ElementWithId(id)->attributes, name);
  }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<App> app;

 private:
  static std::string ValueOf(const std::map<std::string, std::string>& values, const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? "" : found->second;
  }
};

}  // namespace client::testing
