// Certificates made for the occasion: a test certificate authority and a server certificate for
// loopback, so that tests and the local stand-in service can speak verified HTTPS.
#pragma once

#include <string>

#include "tool/status.h"

namespace testkit {

struct TlsFiles {
  std::string ca_cert;      // PEM of the authority; hand it to VOSTREL_EXTRA_CA_FILE
  std::string server_cert;  // PEM of the server certificate (names: localhost, 127.0.0.1, ::1)
  std::string server_key;   // PEM of the server's private key
};

// Makes a fresh authority and a server certificate signed by it, valid from an hour ago for a day, and
// writes the three PEM files into `dir` (which must exist). Thread-safe.
tool::Result<TlsFiles> MakeTestCertificates(const std::string& dir);

}  // namespace testkit
