// The client's page as the login and browsing tests see it: the client fixture with the elements those
// modules write, page functions that give small templates and record every call, and cloud calls that go
// to a FakeCloud.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/app/bridge.h"
#include "client_fixture.h"
#include "fake_cloud.h"
#include "fake_engine.h"
#include "testkit/scoped_env.h"

namespace client::testing {

inline const std::map<std::string, std::string>& TestTemplates() {
  static const std::map<std::string, std::string> templates = {
      {"dir", "<d k=\"{{.key}}\" s=\"{{.src}}\">{{.name}}</d>"},
      {"file", "<f k=\"{{.key}}\" i=\"{{.file_id}}\" s=\"{{.src}}\">{{.name}}</f>"},
      {"filew", "<w k=\"{{.key}}\" t=\"{{.file_type}}\" e=\"{{.file_expire_time}}\">{{.name}}</w>"},
      {"fileh", "<h k=\"{{.key}}\">{{.name}}</h>"},
      {"nav", "<n c=\"{{.nav}}\" p=\"{{.path}}\">{{.dir}}</n>"},
  };
  return templates;
}

class ClientPage {
 public:
  // `period`: the login poll's period.
  explicit ClientPage(std::chrono::milliseconds period = std::chrono::milliseconds(3000))
      : env_("VOSTREL_CLOUD_URL", cloud.Url()) {
    engine->SetPageFunction("getHtmlTemplate", [this](const std::vector<Value>& args) -> tool::Result<Value> {
      const std::string kind = args.empty() ? "" : args[0].AsText();
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        calls_.push_back("getHtmlTemplate " + kind);
        hook = template_hook_;
      }
      if (hook) hook();
      auto found = TestTemplates().find(kind);
      return {Value::Text(found == TestTemplates().end() ? "" : found->second), {}};
    });
    for (const char* name : {"initImageEvent", "resizeFrom"}) {
      engine->SetPageFunction(name, [this, name](const std::vector<Value>&) -> tool::Result<Value> {
        std::lock_guard lock(mu_);
        // What the page showed when the function was called, for tests of the order of events.
        calls_.push_back(std::string(name) + " login=" + Style("login") + " list=" + Style("list"));
        return {Value(), {}};
      });
    }
    app->session.login_poll_period = period;
    defFunc(*app);
  }
  ~ClientPage() { app.reset(); }  // joins the tasks while the cloud and the recorded calls are still there

  std::string Content(const std::string& id) const { return client_.Content(id); }
  std::string Style(const std::string& id, const std::string& name = "display") const {
    return client_.Style(id, name);
  }
  // URLs loaded into an element, in order.
  std::vector<std::string> ImagesOf(const std::string& id) const {
    std::vector<std::string> urls;
    for (const FakeEngine::ImageLoad& load : engine->ImageLoads()) {
      if (load.element.text == id) urls.push_back(load.url);
    }
    return urls;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int CallsOf(const std::string& prefix) const {
    int count = 0;
    for (const std::string& call : Calls()) count += call.starts_with(prefix);
    return count;
  }
  // Runs before each template is given (e.g. to hold a rendering up).
  void SetTemplateHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    template_hook_ = std::move(hook);
  }

  FakeCloud cloud;

 private:
  testkit::ScopedEnv env_;
  // Made once the stand-in's address is in the environment; ends the App's tasks while the cloud still
  // answers.
  ClientFixture client_{ClientFixture::WithIds(
      {"qrcode", "qrcodetxt", "login", "list", "list_con", "inf2", "pathbox", "loading", "loading-img"})};

 public:
  std::shared_ptr<FakeEngine>& engine = client_.engine;
  std::unique_ptr<App>& app = client_.app;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<void()> template_hook_;
};

}  // namespace client::testing
