// The updater's commands: dispatch of the command line, and the two check commands.
#pragma once

#include <string>
#include <vector>

namespace update {

// Runs the one command of `args` (args[0] is the program, args[1] the command: "checkupdate",
// "checkupdatedown" or "doupdate", compared byte for byte), writes its answer lines, and returns the
// process's exit code. Expects the log to be set up.
int RunCommand(const std::vector<std::string>& args);

// "checkupdate" (`download` false) and "checkupdatedown" (`download` true): asks the server and, when a
// newer version exists, answers with its JSON; "checkupdatedown" first makes sure the checked package
// lies in the package folder and names it in "temp_file". Returns the exit code.
int CheckCommand(const std::vector<std::string>& args, bool download);

}  // namespace update
