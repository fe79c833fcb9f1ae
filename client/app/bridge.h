// The bridge between the page's script and the client: the functions the page may call, each handing
// the feature it reaches only the parts of the App that feature uses. Only start-up includes it.
#pragma once

#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/engine/engine.h"

namespace client {

// The names of the functions defFunc registers, in the order it registers them.
const std::vector<std::string>& ScriptFunctionNames();

// Registers the page's script functions on app.win, in the order of ScriptFunctionNames(). Main thread,
// once, after the page has been loaded. Each registered function is guarded: an exception escaping it
// is logged as one line and the page gets the empty result.
void defFunc(App& app);

// Wraps `fn` so that an exception escaping it is logged ("script function <name> failed: <what>")
// and turned into the empty result.
HostFunction GuardScriptFunction(std::string name, HostFunction fn);

}  // namespace client
