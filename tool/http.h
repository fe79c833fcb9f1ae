// HTTP posts of both programs, form and JSON with a five-second limit, and the helpers that build their
// bodies (downloads are in tool/download.h). Every routine here may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/status.h"

namespace tool {

// Header names to values. Keys are sent in canonical form ("CUSTOMER-ID" goes out as Customer-Id).
using HeaderTable = std::map<std::string, std::string>;
// Form parameter names to values.
using FormParams = std::map<std::string, std::string>;

// True when a request with these headers carries a JSON body: no "Content-Type" key (exact case), or
// its value is exactly "application/json".
bool isJsonHttp(const HeaderTable& headers);

// Compact JSON of `data` with sorted keys and <, >, & written as \u003c, \u003e, \u0026. A null
// value (nothing to send) becomes "{}". Fails for a value JSON cannot hold (NaN, infinity).
Result<std::string> convertDataToJson(const nlohmann::json& data);

// Encodes text as a URL query component: ASCII letters, digits and "-_.~" stay, a space becomes "+",
// every other byte becomes "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);

// "name=value" pairs sorted by name, joined with "&", names and values query-escaped.
std::string makeRequestBodyForFormUpload(const FormParams& params);

// The header lines a post hands to libcurl for `headers`: "Name: value" per header with its canonical
// name ("Name;" for an empty value, libcurl's way of sending it empty), then "Content-Type:", "Expect:"
// and "Accept:" for those the caller did not give, which keep libcurl from adding its own. Fails with
// "invalid header field <Name>" when a name is not an HTTP token or a value holds a control character
// other than tab (a line break would inject headers).
Result<std::vector<std::string>> RequestHeaderLines(const HeaderTable& headers);

// POSTs to `urlstr` within 5 s for the whole exchange, following up to 10 redirects, http and https
// only (a redirect elsewhere, such as file://, fails). 301/302/303 turn into a GET; 307/308 resend.
// Redirects are followed one request at a time, each to the URL libcurl reads from the answer (its
// first Location header), checked before it is requested; a 304 and a 3xx without a Location are the
// final answer.
// The headers and body belong to the first URL's origin: a redirect to another scheme, host or port
// fails the call before anything is sent there (the one exception: from http to https on the same
// host), and from an https URL no redirect leads to plain http. The answer's body is capped at 256 MB
// (VOSTREL_POST_MAX_BYTES, a positive number of bytes, lowers the cap for tests): a longer one fails
// the call with "answer refused: its body is larger than N bytes".
// The body is convertDataToJson(data) when isJsonHttp(headers), else the form body of `bodyParams`.
// Sends exactly the given headers (canonical names) and none of its own besides Host and
// Content-Length; a header value holding a line break or another control character fails the call
// before anything is sent. TLS is always verified, against the system's CA store plus
// settings::ExtraCaFile() when set (an unreadable extra file fails the call). Apart from a refused
// redirect and an oversized body, fails only before the answer's head arrives (bad URL, connection,
// TLS, time limit); afterwards returns what arrived of the body with success, whatever the HTTP status.
// Connections are reused between calls. Never logs.
Result<std::string> Post(const std::string& urlstr, const nlohmann::json& data, const HeaderTable& headers,
                         const FormParams& bodyParams);

// Takes one piece of an answer's body as it arrives; returns false to end the transfer there.
using AnswerSink = std::function<bool(std::string_view piece)>;

// As Post, handing each piece of the answer's body to `sink` as it arrives, on the calling thread, instead
// of collecting it: nothing of the body is kept here and no cap applies to its size (the sink bounds what
// it keeps). Fails as Post does (bad URL, connection, TLS, no answer's head within 5 s, a refused
// redirect); once the head has come, the body may take as long as its bytes keep coming and ends after
// 30 s without one. A body that breaks off after the head, or that the sink ends by returning false, is
// no failure. Never logs.
Status PostStreamed(const std::string& urlstr, const nlohmann::json& data, const HeaderTable& headers,
                    const FormParams& bodyParams, const AnswerSink& sink);

}  // namespace tool
