// Processes of both programs: whether a process still runs and the removal of files that ended ones
// left, the working folder, the running program's own path and name, and starting another program by
// its bare name, either left to run on its own or waited for with its output collected. All routines
// are thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/status.h"

namespace tool {

// True while a process with id `pid` exists and has not ended: /proc/<pid> is there and its state is
// neither zombie nor dead. False for pid <= 0 and when /proc cannot be read.
bool CheckPid(int pid);

// Deletes the entries directly in `folder`, folders excepted, that a process which no longer runs left
// behind while it wrote (a partial download, an unfinished copy): owner(name) is the id of the process
// whose file `name` is, 0 for a name that is none of these. An entry of this process stays unless
// `own_count_as_ended` (a run that has made none yet: one under its id is a killed run's whose id came
// round again). An entry that cannot be deleted stays, logged unless it is gone already. Returns the
// paths deleted.
std::vector<std::string> RemoveFilesOfEndedProcesses(const std::string& folder,
                                                     const std::function<int(std::string_view)>& owner,
                                                     bool own_count_as_ended);

// The working folder as the system reports it; empty when it cannot be read.
std::string WorkingFolder();

// Full path of the running program's executable (from /proc/self/exe); empty when unknown.
std::string OwnProgramPath();

// The last component of OwnProgramPath() ("update" for the updater); empty when unknown.
std::string OwnProgramName();

// Looks up a bare program name the way a shell does, but with the working folder first: the working
// folder, then each folder of $PATH in order (an empty element is the working folder). The first
// regular file that this process may execute wins. Returns its path (absolute when the working
// folder is known). Fails for an empty name, a name with "/", "." and "..", and a name found nowhere.
Result<std::string> FindProgram(std::string_view name);

// Starts the program found by FindProgram(name) with `args` after its name, in a new session, with the
// caller's working folder and environment, and does not wait for it. Only standard input, output and
// error are inherited; signal dispositions and mask are reset. Fails when the program is not found or
// cannot be started, with a text that says why.
Status StartProgram(std::string_view name, const std::vector<std::string>& args);

// Starts the program at the absolute path `path` (no lookup) with `args` after it, in a new session, with
// `working_folder` as its working folder and the caller's environment, and does not wait for it. Only
// standard input, output and error are inherited; signal dispositions and mask are reset. Fails, with a
// text that says why, for a relative path, a program that cannot be started and a working folder that
// cannot be entered.
Status StartProgramAt(const std::string& path, const std::vector<std::string>& args,
                      const std::string& working_folder);

// As StartProgramAt, but the child stays this process's: returns its process id, which the caller must
// wait for (waitpid) so that it leaves no zombie behind.
Result<int> SpawnProgramAt(const std::string& path, const std::vector<std::string>& args,
                           const std::string& working_folder);

struct ProgramRun {
  std::string output;  // standard output and standard error together, in the order written
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it
};

// Runs the program found by FindProgram(name) with `args`, reads its standard output and standard error
// together through one pipe until both are closed, then waits for it to end. Standard input is
// /dev/null. Blocks for the whole run. Fails (with empty output) when the program is not found or
// cannot be started.
Result<ProgramRun> RunProgram(std::string_view name, const std::vector<std::string>& args);

// As RunProgram, but runs the program at the absolute path `path` (no lookup) with `working_folder` as
// its working folder. Fails (with empty output) for a relative path, a program that cannot be started
// and a working folder that cannot be entered.
Result<ProgramRun> RunProgramAt(const std::string& path, const std::vector<std::string>& args,
                                const std::string& working_folder);

}  // namespace tool
