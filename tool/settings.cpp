/*
 * Reads each setting from the build's macros, and lets an environment variable replace some of
 * them. The variables are read anew on every call, so nothing is cached here.
 */
#include "tool/settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "build_settings.h"

namespace tool::settings {
namespace {

// Strips every trailing slash from whichever value was chosen, the build's included: "a/b//"
// becomes "a/b", and a value of slashes alone becomes empty.
std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string url = (value != nullptr && *value != '\0') ? value : fallback;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string CloudBaseUrl() {
  return FromEnvironment("VOSTREL_CLOUD_URL", VOSTREL_CLOUD_BASE_URL);
}
std::string UpdateBaseUrl() {
  return FromEnvironment("VOSTREL_UPDATE_URL", VOSTREL_UPDATE_BASE_URL);
}

// A variable that is set but empty counts as unset, so the build's key stays in force.
std::string UpdatePublicKey() {
  const char* value = std::getenv("VOSTREL_UPDATE_PUBLIC_KEY");
  return (value != nullptr && *value != '\0') ? value : VOSTREL_UPDATE_PUBLIC_KEY;
}

std::string_view AppId() { return VOSTREL_APP_ID; }

std::string_view ClientVersion() {
  return VOSTREL_CLIENT_VERSION;
}
std::string_view AppCode() {
  return VOSTREL_APP_CODE;
}
std::string_view ApiId() {
  return VOSTREL_API_ID;
}
std::string_view AppSecret() {
  return VOSTREL_APP_SECRET;
}

std::string ExtraCaFile() {
  const char* value = std::getenv("VOSTREL_EXTRA_CA_FILE");
  return (value != nullptr && *value != '\0') ? value : VOSTREL_EXTRA_CA_FILE;
}

}  // namespace tool::settings
