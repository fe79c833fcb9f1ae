// The updater's answer lines: its only channel back to the client.
#pragma once

#include <string_view>

namespace update {

// Writes `line` and a line feed to standard output (flushed at once), then `line` as one log line.
// Control characters in `line` are escaped first (tool::EscapeControls): a name from a package or a
// server holding a line break cannot make a second answer line.
void Answer(std::string_view line);

}  // namespace update
