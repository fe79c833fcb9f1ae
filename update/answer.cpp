/*
 * Sends one escaped line to standard output and the log; the flush matters because piped output is
 * otherwise buffered.
 */
#include "update/answer.h"

#include <cstdio>
#include <string>

#include "tool/log.h"

namespace update {

void Answer(std::string_view line) {
  const std::string escaped = tool::EscapeControls(line);
  // Added after escaping, so this line feed stays real.
  const std::string text = escaped + '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  tool::Log(escaped);
}

}  // namespace update
