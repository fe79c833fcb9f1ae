// The fake engine's page of elements, its script calls and its resource requests.
#include "fake_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace client::testing {

// Holds a page, its functions and its resource requests in memory, so a test can play both the
// page and the engine against the client's code. What the client does is written to fields guarded
// by FakeEngine's mu_, and the test reads it back as copies. Stored callbacks (host and page
// functions, the flush hook, image arrivals, the load-data handler) are copied out under the lock
// and run after it is released, so they may call back into the engine. An offered request shares a
// FakeAnswer with the test, which can still read the result once the request is gone.
void FakeAnswer::Record(int status, std::string bytes) {
  std::lock_guard lock(mu_);
  // The first answer wins: a second one only raises the count to 2, so the test sees the duplicate
  // without losing the original status and bytes.
  if (answers_++ == 0) {
    status_ = status;
    bytes_ = std::move(bytes);
  }
  answered_.notify_all();
}

int FakeAnswer::WaitForStatus() {
  std::unique_lock lock(mu_);
  // The predicate also covers an answer recorded before the wait began; after a timeout status_
  // still has its initial 0.
  answered_.wait_for(lock, std::chrono::seconds(10), [this] { return answers_ > 0; });
  return status_;
}

std::string FakeAnswer::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

int FakeAnswer::Answers() {
  std::lock_guard lock(mu_);
  return answers_;
}

FakeRequest::~FakeRequest() {
  // Runs while answer_ is still alive, as members are destroyed after this body. Requests kept in
  // declined_ get their 500 here too, when the engine is destroyed.
  if (!answered_.load()) Fail(500);
}

void FakeRequest::Succeed(int status, std::string bytes) {
  // Set so that the destructor adds no 500. It does not block a second call, which reaches Record
  // and is counted.
  answered_ = true;
  answer_->Record(status, std::move(bytes));
}

void FakeRequest::Fail(int status) {
  answered_ = true;
  answer_->Record(status, "");
}

void FakeEngine::AddElement(FakeElement element) {
  std::lock_guard lock(mu_);
  elements_.push_back(std::move(element));
}

FakeElement FakeEngine::ElementAt(size_t index) const {
  std::lock_guard lock(mu_);
  // An index past the end throws std::out_of_range.
  return elements_.at(index);
}

std::optional<FakeElement> FakeEngine::ElementWithId(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const FakeElement& element : elements_) {
    // With duplicate ids this returns the first element, whereas FindLocked by id finds none.
    if (element.id == id) return element;
  }
  return std::nullopt;
}

void FakeEngine::SetPageFunction(const std::string& name, PageFunction fn) {
  std::lock_guard lock(mu_);
  page_functions_[name] = std::move(fn);
}

std::string FakeEngine::Title() const {
  std::lock_guard lock(mu_);
  return title_;
}

bool FakeEngine::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::string FakeEngine::LoadedPage() const {
  std::lock_guard lock(mu_);
  return page_;
}

std::vector<std::string> FakeEngine::RegisteredNames() const {
  std::lock_guard lock(mu_);
  return registered_names_;
}

std::vector<FakeEngine::ImageLoad> FakeEngine::ImageLoads() const {
  std::lock_guard lock(mu_);
  return image_loads_;
}

Value FakeEngine::CallHost(const std::string& name, const std::vector<Value>& args) {
  HostFunction fn;
  {
    std::lock_guard lock(mu_);
    auto found = host_functions_.find(name);
    if (found == host_functions_.end()) {
      // Marks the test as failed but lets it run on, with a default Value as the result.
      ADD_FAILURE() << "no host function " << name;
      return {};
    }
    // Copied so that the call below runs without mu_; a host function that calls SetContent would
    // otherwise lock the same mutex twice.
    fn = found->second;
  }
  return fn(args);
}

void FakeEngine::OnFlush(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_flush_ = std::move(hook);
}

tool::Status FakeEngine::Flush() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_flush_;
  }
  if (hook) hook();
  return {};
}

void FakeEngine::PostPageCall(const std::string& name, const std::vector<Value>& args, PageCallDone done) {
  // A missing page function also ends in `done`, as an error result.
  tool::Result<Value> result = CallPageFunction(name, args);
  if (done) done(std::move(result));
}

void FakeEngine::ArriveImages() {
  std::vector<ImageLoad> arrived;
  {
    std::lock_guard lock(mu_);
    // images_arrived_ counts the loads already reported: with 3 loads and 2 reported, only the
    // third is copied. It moves on before the callbacks run, so a load started by one of them
    // waits for the next call.
    arrived.assign(image_loads_.begin() + long(images_arrived_), image_loads_.end());
    images_arrived_ = image_loads_.size();
  }
  for (const ImageLoad& load : arrived) load.on_arrived(load.url);
}

FakeEngine::Offered FakeEngine::OfferRequest(std::string url, Request::Type type,
                                             Request::DataType data_type) {
  Offered offered;
  offered.answer = std::make_shared<FakeAnswer>();
  std::unique_ptr<Request> request =
      std::make_unique<FakeRequest>(std::move(url), type, data_type, offered.answer);
  LoadDataHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = load_data_;
  }
  if (handler) request = handler(std::move(request));
  // The handler takes a request by returning null. With no handler set the request is still here
  // and counts as not taken.
  offered.taken = request == nullptr;
  if (request != nullptr) {
    std::lock_guard lock(mu_);
    // Keeping the request alive holds back the 500 its destructor would record, so the test sees
    // no answer to a declined request.
    declined_.push_back(std::move(request));
  }
  return offered;
}

void FakeEngine::SetTitle(const std::string& title) {
  std::lock_guard lock(mu_);
  title_ = title;
}

void FakeEngine::Show() {
  std::lock_guard lock(mu_);
  shown_ = true;
}

void FakeEngine::SetLoadDataHandler(LoadDataHandler handler) {
  std::lock_guard lock(mu_);
  load_data_ = std::move(handler);
}

void FakeEngine::LoadPage(const std::string& path) {
  std::lock_guard lock(mu_);
  page_ = path;
}

void FakeEngine::RegisterFunction(const std::string& name, HostFunction fn) {
  std::lock_guard lock(mu_);
  // `second` is true just for a new name, so registering a name again replaces its function but
  // lists it once.
  if (host_functions_.insert_or_assign(name, std::move(fn)).second) registered_names_.push_back(name);
}

FakeElement* FakeEngine::FindLocked(const ElementRef& ref) {
  auto matches = [&](const FakeElement& element) {
    if (ref.by == ElementRef::By::kId) return element.id == ref.text;
    // The size check makes a bare "#" match nothing; "#list" is compared as "list".
    if (ref.text.size() > 1 && ref.text[0] == '#') return element.id == ref.text.substr(1);
    if (ref.text.size() > 1 && ref.text[0] == '.') {
      return std::find(element.classes.begin(), element.classes.end(), ref.text.substr(1)) !=
             element.classes.end();
    }
    return false;
  };
  FakeElement* found = nullptr;
  for (FakeElement& element : elements_) {
    if (!matches(element)) continue;
    // The pointer leads into elements_, which AddElement may reallocate, so it is good only while
    // mu_ is held.
    if (ref.by == ElementRef::By::kFirstMatch) return &element;
    if (found != nullptr) return nullptr;  // by id: only when exactly one element has it
    found = &element;
  }
  return found;
}

void FakeEngine::SetContent(const ElementRef& element, const std::string& html) {
  std::lock_guard lock(mu_);
  // A reference that matches no element, or an id that two elements share, leaves the page
  // unchanged and reports nothing.
  if (FakeElement* found = FindLocked(element)) found->content = html;
}

void FakeEngine::AppendContent(const ElementRef& element, const std::string& html) {
  std::lock_guard lock(mu_);
  if (FakeElement* found = FindLocked(element)) found->content += html;
}

void FakeEngine::SetStyle(const ElementRef& element, const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  if (FakeElement* found = FindLocked(element)) found->styles[name] = value;
}

void FakeEngine::SetAttribute(const ElementRef& element, const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  if (FakeElement* found = FindLocked(element)) found->attributes[name] = value;
}

void FakeEngine::LoadImage(const ElementRef& element, const std::string& url, DataArrivedHandler on_arrived) {
  std::lock_guard lock(mu_);
  // Only noted here; on_arrived runs when the test calls ArriveImages.
  image_loads_.push_back({element, url, std::move(on_arrived)});
}

tool::Result<Value> FakeEngine::CallPageFunction(const std::string& name, const std::vector<Value>& args) {
  PageFunction fn;
  {
    std::lock_guard lock(mu_);
    auto found = page_functions_.find(name);
    // Unlike CallHost, a missing name does not fail the test: the caller gets the error to handle.
    if (found == page_functions_.end()) return {Value(), tool::Status::Error("no page function " + name)};
    fn = found->second;
  }
  return fn(args);
}

}  // namespace client::testing
