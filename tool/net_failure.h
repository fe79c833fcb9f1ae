// Classifies failed transfers for the words a user sees: libcurl's result and the answer's HTTP status
// become one tool::NetFailure (tool/status.h), carried by the failure's Status beside its detailed text.
#pragma once

#include <string_view>

#include "tool/status.h"

namespace tool {

// The kind of a transfer that libcurl ended with `curl_code` (a CURLcode; CURLE_OK gives kNone). A
// code that names no network cause (a write refused by the caller, a bad option) is kNone.
NetFailure NetFailureOfCurl(int curl_code);

// The kind of a final answer with `http_status`: kServiceError for 4xx and 5xx, else kNone.
NetFailure NetFailureOfHttpStatus(long http_status);

// The kind of a proxy's refusal as tool/curl_easy.h ProxyRefusal words it: kProxyAuth when the proxy
// asks for credentials (status 407), else kProxy.
NetFailure NetFailureOfProxyRefusal(std::string_view refusal);

// The kind's name in logs and in the page's attributes: "none", "no-connection", "name-not-found",
// "timeout", "certificate", "proxy", "proxy-auth", "service-error".
std::string_view NetFailureName(NetFailure kind);

// The kind in a few words for a message that leads with it ("no connection", "server name not found",
// "timed out", "certificate not trusted", "proxy refused", "proxy wants credentials", "the server
// answered with an error"); "" for kNone.
std::string_view NetFailureReason(NetFailure kind);

}  // namespace tool
