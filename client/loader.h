// The local resource loader: image requests of the page for "file://" URLs are answered from the disk
// by a background task each; every other request is left to the engine.
#pragma once

#include <memory>
#include <string>

#include "client/app.h"
#include "client/engine/engine.h"

namespace client {

// The load-data handler start-up installs. Takes the request over when its URL is at least 7 bytes and
// begins with "file://", it is a GET and it asks for image data: then a serving task answers it and
// the function returns true. Otherwise returns false and the engine loads the resource its own way.
// Main thread; never touches the disk.
bool customOnLoadData(App& app, std::shared_ptr<Request> request);

// The file a "file://" URL names: the URL without its first 7 bytes, exactly as written (no
// percent-decoding); a relative path is joined to `root` (the program's folder) and cleaned.
std::string LocalPathOfUrl(const std::string& url, const std::string& root);

// Answers `request` from the file at `path`: 200 with the whole file, 404 when it cannot be opened
// (logged "open local file fail:" + path), 500 when it cannot be read (logged "load local file fail:"
// + path). Any thread; blocks on the disk.
void ServeLocalFile(Request& request, const std::string& path);

}  // namespace client
