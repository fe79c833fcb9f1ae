// The boundary of every GLib callback of the client: an exception never unwinds into GLib or WebKit
// (whose C frames it would tear through); it is logged as one line and the callback gives its
// fallback.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "tool/log.h"

namespace client::webkit {

// Logs an exception that reached the boundary named `where`. Never throws.
inline void LogEscaped(const char* where, const char* what) noexcept {
  try {
    tool::Log(std::string("error in ") + where + ": ", what);
  } catch (...) {  // nothing is left to tell it with
  }
}

// Runs `body`, a GLib callback's work, and gives its value; `fallback` when an exception escapes it,
// which is logged with `where`.
template <typename R, typename Body>
R Guarded(const char* where, R fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    LogEscaped(where, e.what());
  } catch (...) {
    LogEscaped(where, "unknown error");
  }
  return fallback;
}

// The same for a callback without a value.
template <typename Body>
void Guarded(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    LogEscaped(where, e.what());
  } catch (...) {
    LogEscaped(where, "unknown error");
  }
}

}  // namespace client::webkit
