#include "update/answer.h"

#include <cstdio>
#include <string>

#include "tool/log.h"

namespace update {

void Answer(std::string_view line) {
  const std::string text = std::string(line) + '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  tool::Log(line);
}

}  // namespace update
