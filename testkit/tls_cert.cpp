/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes both
 * with the server's key as PEM files. MakeTestCertificates builds the authority first, since the
 * server certificate takes its issuer name, key identifier and signature from it. The authority's
 * key is never written, so nothing more can be signed with it once the call returns. OpenSSL
 * objects are held by owning pointers, so early returns free them.
 */
#include "testkit/tls_cert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "tool/path.h"

namespace testkit {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The text of OpenSSL's latest error on this thread, for failure messages.
std::string OpenSslError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Adds the extension `name` = `value`, with `issuer` as the issuing certificate (for key identifiers).
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The subject is the certificate being extended; the issuer supplies the key identifier that
  // "keyid:always" copies.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day, with a random serial.
// Its issuer name and signature are set by the caller.
X509Ptr NewCertificate(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);  // v3
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return nullptr;
  serial_bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  if (serial == nullptr) return nullptr;
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  // The conversion copied the number into the certificate's own serial field, so this one is no
  // longer needed.
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60);
  X509_set_pubkey(cert.get(), key);
  // This points into the certificate, so the entries added below change its subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vostrel tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  return cert;
}

// Writes the certificate when one is given and the key otherwise, so callers pass null for the one
// they don't want. An existing file is replaced.
tool::Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
  if (!file) return tool::Status::Error("cannot create " + path);
  // No cipher is passed, so the key is stored unencrypted and can be loaded without a password.
  const int ok = cert != nullptr
                     ? PEM_write_X509(file.get(), cert)
                     : PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return tool::Status::Error(OpenSslError(("cannot write " + path).c_str()));
  return {};
}

}  // namespace

tool::Result<TlsFiles> MakeTestCertificates(const std::string& dir) {
  tool::Result<TlsFiles> result;
  // Sets the error on the shared result and returns a copy of it, with value left as it was by
  // default.
  auto fail = [&result](std::string text) {
    result.status = tool::Status::Error(std::move(text));
    return result;
  };

  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  PkeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail(OpenSslError("key generation failed"));

  X509Ptr ca = NewCertificate(ca_key.get(), "vostrel test authority");
  if (!ca) return fail(OpenSslError("CA certificate"));
  // Issuer and subject are the same name: the authority signs itself.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // The chain stops at the first failure and signs last, because the signature covers the names
  // and extensions set before it. X509_sign gives the signature's length, so 0 means failure.
  if (!AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail(OpenSslError("CA certificate"));
  }

  X509Ptr server = NewCertificate(server_key.get(), "localhost");
  if (!server) return fail(OpenSslError("server certificate"));
  // Has to match the authority's subject, or a client could not link the two certificates.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  // The alternative names include the loopback IP that LoopbackServer::Url puts in its URLs, so
  // host name checks succeed there. The authority key identifier needs the authority's subject key
  // identifier, which was added above.
  if (!AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !AddExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail(OpenSslError("server certificate"));
  }

  // The folder must already exist, as opening a file for writing does not create it.
  TlsFiles files{tool::JoinPath({dir, "ca.pem"}), tool::JoinPath({dir, "server.pem"}),
                 tool::JoinPath({dir, "server-key.pem"})};
  // All three writes run before the first status is looked at, so after a failure some of the
  // files may still be there. The first error in this order is the one reported.
  for (tool::Status status :
       {WritePem(files.ca_cert, ca.get(), nullptr), WritePem(files.server_cert, server.get(), nullptr),
        WritePem(files.server_key, nullptr, server_key.get())}) {
    if (!status.ok()) return fail(status.text());
  }
  result.value = std::move(files);
  return result;
}

}  // namespace testkit
