// Small text helpers of the stand-in.
#pragma once

#include <ctime>
#include <string>

namespace standin {

// A random text of `length` letters and digits from a seeded generator. Thread-safe.
std::string RandomText(size_t length);

// `when` in local time as "YYYY-MM-DD HH:MM:SS". Thread-safe.
std::string FormatLocalTime(time_t when);

}  // namespace standin
