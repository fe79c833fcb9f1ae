// The updater: one command per run, its answer on standard output and in its own log.
#include <string>
#include <vector>

#include "tool/log_file.h"
#include "update/commands.h"

int main(int argc, char** argv) {
  tool::InitLog();
  const std::vector<std::string> args(argv, argv + argc);
  return update::RunCommand(args);
}
