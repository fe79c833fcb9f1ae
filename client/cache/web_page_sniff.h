// Telling a web page from a picture or a video: the error page of a proxy, a portal or the service,
// answered with a success status, must never stand for the file in the cache.
#pragma once

#include <string_view>

namespace client {

// Whether the file at `fd` begins like a web page (after blanks and a byte-order mark). A picture or a
// video never begins so, and such bytes kept under the final name would stand for the file in every
// later run.
bool BeginsLikeWebPage(int fd);

// Whether a Content-Type names a web page.
bool IsWebPageType(std::string_view type);

}  // namespace client
