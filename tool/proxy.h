// Which proxy each request of both programs goes through: one rule for the client's calls, its fetches
// and the updater, read from the environment the way desktop programs read it, else from the desktop's
// own proxy settings.
#pragma once

#include <string>

namespace tool {

// The proxy for a request to `url` (http or https), as a URL libcurl takes ("http://host:port",
// "socks5://host:port"); "" for a direct connection.
// - Loopback (localhost, 127.0.0.0/8, ::1) is always direct.
// - The environment first, in either letter case: no_proxy (a list of host names, domain suffixes with or
//   without a leading dot, addresses, each with an optional :port; "*" for every host) makes the request
//   direct; else https_proxy for an https URL, http_proxy for an http one, else all_proxy. A value
//   without a scheme is an HTTP proxy. Upper-case HTTP_PROXY counts too: a desktop program runs in no CGI
//   server, where that name could come from a request.
// - With none of those set, GIO's proxy resolver: the desktop's proxy settings (GNOME's, or libproxy's
//   sources). Its answers are kept for 30 s per scheme, host and port.
// Thread-safe.
std::string ProxyFor(const std::string& url);

// Whether `host` (and `port`) is left out of proxying by the no_proxy list `list`.
bool ExcludedFromProxy(const std::string& list, const std::string& host, const std::string& port);

}  // namespace tool
