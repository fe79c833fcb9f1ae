// The engine-independent part of the client's start-up, from the resource hook to the background tasks.
#pragma once

#include <string>

#include "client/app/app.h"
#include "client/app/window.h"

namespace client {

// Full path of the page: the program's folder joined with kPagePath.
std::string PageFullPath();

// Start-up on the main thread once the window exists, in this order: installs the resource hook,
// loads the page, sets the title, writes the version text into the first ".user_name", registers the
// script functions with `register_functions` (the bridge's defFunc; handed in, so that the start-up
// does not stand on the whole bridge) and starts the background tasks. The caller shows the window
// afterwards.
void StartClient(App& app, void (*register_functions)(App&));

// Starts the login, prefetch and update-check tasks in that order.
void StartBackgroundTasks(App& app);

}  // namespace client
