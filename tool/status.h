// Result values shared by both programs: a failure carries its text, success carries none.
#pragma once

#include <string>
#include <utility>

namespace tool {

// The error value of a routine: empty on success, a text on failure. The text reaches logs and the
// updater's answer lines verbatim, so it is kept exactly as the failing layer wrote it.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& text() const { return text_; }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

// A value together with its error value. `value` holds what could be obtained even on failure
// (a body cut short, a record partly filled), so callers that go on with what is at hand can.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status status;

  bool ok() const { return status.ok(); }
};

}  // namespace tool
