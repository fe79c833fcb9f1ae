/*
 * Produces random keys and readable local times, with one locked generator shared by all callers.
 */
#include "standin/text.h"

#include <mutex>
#include <random>

namespace standin {

std::string RandomText(size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  // sizeof counts the terminating zero: 62 characters make 63, so the last valid index is 61, and
  // pick includes both ends.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string text(length, ' ');
  for (char& c : text) c = kAlphabet[pick(generator)];
  return text;
}

std::string FormatLocalTime(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace standin
