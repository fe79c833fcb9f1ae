// The kinds of failed transfers, from libcurl's codes and the answers' statuses.
#include "tool/net_failure.h"

#include <curl/curl.h>

namespace tool {

// Takes a plain int and casts it here, so callers of the header need not include libcurl's. Codes
// fall into groups by cause, and one not listed ends in the default.
NetFailure NetFailureOfCurl(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetFailure::kNameNotFound;
    // A proxy whose name does not resolve counts as a proxy failure, apart from the server's own
    // name above.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return NetFailure::kProxy;
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CACERT_BADFILE:
      return NetFailure::kCertificate;
    // A connection that broke midway, even after part of the body arrived, is classed like one
    // never made.
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:  // the handshake broke off: nothing was said about a certificate
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return NetFailure::kNoConnection;
    // Success lands here too, so kNone alone does not tell a good transfer from an unclassified
    // failure.
    default:
      return NetFailure::kNone;
  }
}

NetFailure NetFailureOfHttpStatus(long http_status) {
  // 399 and 600 give kNone, 400 and 599 kServiceError; a 407 passed here is also kServiceError,
  // not kProxyAuth.
  return http_status >= 400 && http_status < 600 ? NetFailure::kServiceError : NetFailure::kNone;
}

NetFailure NetFailureOfProxyRefusal(std::string_view refusal) {
  // Matches the exact wording, so a change to that text turns credential requests into plain
  // kProxy.
  return refusal.find("(HTTP status 407)") != std::string_view::npos ? NetFailure::kProxyAuth
                                                                     : NetFailure::kProxy;
}

std::string_view NetFailureName(NetFailure kind) {
  // Without a default, compilers can warn when a new kind has no case.
  switch (kind) {
    case NetFailure::kNone:
      return "none";
    case NetFailure::kNoConnection:
      return "no-connection";
    case NetFailure::kNameNotFound:
      return "name-not-found";
    case NetFailure::kTimeout:
      return "timeout";
    case NetFailure::kCertificate:
      return "certificate";
    case NetFailure::kProxy:
      return "proxy";
    case NetFailure::kProxyAuth:
      return "proxy-auth";
    case NetFailure::kServiceError:
      return "service-error";
  }
  // Reached only by a value outside the cases above.
  return "none";
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view NetFailureReason(NetFailure kind) {
  switch (kind) {
    case NetFailure::kNone:
      return "";
    case NetFailure::kNoConnection:
      return "no connection";
    case NetFailure::kNameNotFound:
      return "server name not found";
    case NetFailure::kTimeout:
      return "timed out";
    case NetFailure::kCertificate:
      return "certificate not trusted";
    case NetFailure::kProxy:
      return "proxy refused";
    case NetFailure::kProxyAuth:
      return "proxy wants credentials";
    case NetFailure::kServiceError:
      return "the server answered with an error";
  }
  return "";
}

}  // namespace tool
