// Settings of the build, with the environment overrides used by tests and the local demo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tool::settings {

// Cloud service base URL without a trailing slash: $VOSTREL_CLOUD_URL when set, else the build's.
std::string CloudBaseUrl();
// Update server base URL without a trailing slash: $VOSTREL_UPDATE_URL when set, else the build's.
std::string UpdateBaseUrl();
// The update publisher's Ed25519 public key, as the base64 text of its raw 32 bytes:
// $VOSTREL_UPDATE_PUBLIC_KEY when set, else the build's (empty: packages are not signed).
std::string UpdatePublicKey();

// The client's version text ("0.0.1"), application code, API id and application secret.
std::string_view ClientVersion();
std::string_view AppCode();
std::string_view ApiId();
std::string_view AppSecret();

// The desktop application id ("example.pelicora.vostrel"): the desktop file's and the icon's name.
std::string_view AppId();

// A PEM file of extra certificate authorities that HTTPS requests trust besides the system's store:
// $VOSTREL_EXTRA_CA_FILE when set, else the build's setting (empty: none).
std::string ExtraCaFile();


}  // namespace tool::settings
