// A listening TCP socket on 127.0.0.1 at a port the system chooses, for the tests' own small servers.
#pragma once

namespace testkit {

// The listening socket (close-on-exec) with its port in `port`; -1 when it cannot be made.
int ListenOnLoopback(int backlog, int& port);

}  // namespace testkit
