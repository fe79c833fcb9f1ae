// Where each program's log file lives: beside the programs for a copy of the user's own, in the user's
// state folder for an installed copy. The log itself (tool/log.h) only writes to the path it is given.
#pragma once

#include <string>

namespace tool {

// Full path of today's log file, "<root>/logs/YYYYMMDD.log" for a copy of the user's own (a build, an
// unpacked folder), else "$XDG_STATE_HOME/pelicora/logs/YYYYMMDD.log" (with $HOME/.local/state when
// XDG_STATE_HOME is unset or relative; UserStateDir): an installed program's folder belongs to the
// system (IsManagedInstallation), whoever runs it. Creates the folder (mode 0700) and an empty file
// (mode 0600) when missing. Never fails: on trouble it returns the path all the same.
std::string GetLogFilename();

// Routes the log to GetLogFilename(), as each program does first thing at start.
bool InitLog();

}  // namespace tool
