// An in-memory stand-in for the UI engine: a small page of elements (id, classes, content, styles,
// attributes), scripted page functions and resource requests. It records what the client did.
// Thread-safe: the client drives it from the main thread and from its tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/engine.h"

namespace client::testing {

struct FakeElement {
  std::string id;
  std::vector<std::string> classes;
  std::string content;
  std::map<std::string, std::string> styles;
  std::map<std::string, std::string> attributes;

  static FakeElement WithId(std::string id) {
    FakeElement element;
    element.id = std::move(id);
    return element;
  }
  static FakeElement WithClasses(std::vector<std::string> classes, std::string content = "") {
    FakeElement element;
    element.classes = std::move(classes);
    element.content = std::move(content);
    return element;
  }
};

// Every answer a request got, kept by the test while the request's handle moves on.
class FakeAnswer {
 public:
  void Record(int status, std::string bytes);
  // Waits up to 10 s for the first answer; returns its status (0 when none came).
  int WaitForStatus();
  std::string Bytes();
  // How many times the request was answered (exactly once is right).
  int Answers();

 private:
  std::mutex mu_;
  std::condition_variable answered_;
  int status_ = 0;
  int answers_ = 0;
  std::string bytes_;
};

// A request whose answers land in a FakeAnswer. Dropped unanswered, it answers 500, like the engine's.
class FakeRequest final : public Request {
 public:
  FakeRequest(std::string url, Type type, DataType data_type, std::shared_ptr<FakeAnswer> answer)
      : url_(std::move(url)), type_(type), data_type_(data_type), answer_(std::move(answer)) {}
  ~FakeRequest() override;

  const std::string& Url() const override { return url_; }
  Type RequestType() const override { return type_; }
  DataType RequestedDataType() const override { return data_type_; }
  void Succeed(int status, std::string bytes) override;
  void Fail(int status) override;

 private:
  const std::string url_;
  const Type type_;
  const DataType data_type_;
  const std::shared_ptr<FakeAnswer> answer_;
  std::atomic<bool> answered_{false};
};

class FakeEngine final : public Engine {
 public:
  using PageFunction = std::function<tool::Result<Value>(const std::vector<Value>& args)>;
  struct ImageLoad {
    ElementRef element;
    std::string url;
    DataArrivedHandler on_arrived;
  };

  // Page set-up and inspection. Elements are in document order; index is the position.
  void AddElement(FakeElement element);
  FakeElement ElementAt(size_t index) const;
  std::optional<FakeElement> ElementWithId(const std::string& id) const;
  void SetPageFunction(const std::string& name, PageFunction fn);
  // Called at each Flush, on the flushing thread: lets a test look at what the client had done by then.
  void OnFlush(std::function<void()> hook);

  // What the client did.
  std::string Title() const;
  bool Shown() const;
  std::string LoadedPage() const;
  std::vector<std::string> RegisteredNames() const;
  std::vector<ImageLoad> ImageLoads() const;

  // Calls a registered host function as the page would; fails the test when it is missing.
  Value CallHost(const std::string& name, const std::vector<Value>& args = {});
  // Reports the arrival of every image load not yet reported.
  void ArriveImages();
  struct Offered {
    bool taken = false;  // the client took the request over
    std::shared_ptr<FakeAnswer> answer;
  };
  // Offers a request to the load-data handler as the engine does. A request the client leaves to the
  // engine is kept here unanswered (the engine would serve it).
  Offered OfferRequest(std::string url, Request::Type type, Request::DataType data_type);

  // Engine
  void SetTitle(const std::string& title) override;
  void Show() override;
  void SetLoadDataHandler(LoadDataHandler handler) override;
  void LoadPage(const std::string& path) override;
  void RegisterFunction(const std::string& name, HostFunction fn) override;
  void SetContent(const ElementRef& element, const std::string& html) override;
  void AppendContent(const ElementRef& element, const std::string& html) override;
  void SetStyle(const ElementRef& element, const std::string& name, const std::string& value) override;
  void SetAttribute(const ElementRef& element, const std::string& name, const std::string& value) override;
  void LoadImage(const ElementRef& element, const std::string& url, DataArrivedHandler on_arrived) override;
  tool::Result<Value> CallPageFunction(const std::string& name, const std::vector<Value>& args) override;
  // Runs the hook set with OnFlush (the fake carries every operation out at once).
  tool::Status Flush() override;
  // Calls the page function at once on the calling thread, then `done`.
  void PostPageCall(const std::string& name, const std::vector<Value>& args, PageCallDone done) override;

 private:
  // The element `ref` names: the first match of a simple selector ("#id", ".class") or the one element
  // with an id. Requires mu_.
  FakeElement* FindLocked(const ElementRef& ref);

  mutable std::mutex mu_;
  std::vector<FakeElement> elements_;
  std::map<std::string, PageFunction> page_functions_;
  std::map<std::string, HostFunction> host_functions_;
  std::vector<std::string> registered_names_;
  std::vector<ImageLoad> image_loads_;
  std::function<void()> on_flush_;
  size_t images_arrived_ = 0;
  LoadDataHandler load_data_;
  std::vector<std::unique_ptr<Request>> declined_;
  std::string title_;
  std::string page_;
  bool shown_ = false;
};

}  // namespace client::testing
