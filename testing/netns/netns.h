// A fresh network namespace with loopback alone for the calling process, so that whatever a test
// or benchmark starts can reach nothing but 127.0.0.0/8 and ::1: the agent's start-up tests
// (routes, TCP to port 53) then find no route and send nothing.
//
// Every test binary that touches probe/ or runs the executable is started through the launcher
// `velmar-netns PROGRAM ARGS...` (its CTest emulator), which isolates itself and then execs.
#pragma once

#include "base/errors/errors.h"

namespace velmar::netns {

// Moves the calling process (call it before any thread starts) into a new network namespace and
// brings its loopback up. As root only the network is unshared; otherwise a user namespace
// that maps the caller's ids to root comes with it, as `unshare -r -n` does.
Error Isolate();

}  // namespace velmar::netns
