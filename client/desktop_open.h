// Opens a folder or file with the desktop's own application (the file manager for a folder, the text
// viewer for the log), through xdg-open, else gio, looked up along PATH only.
#pragma once

#include <string>

#include "tool/status.h"

namespace client {

// Starts the desktop's opener for `path` and does not wait for it. Fails, saying why, when `path` does
// not exist or no opener is installed.
tool::Status OpenOnDesktop(const std::string& path);

}  // namespace client
