// SPDX-License-Identifier: MIT
// How the demo ends on Ctrl-C, SIGTERM and SIGHUP. The first such signal
// asks the job to cancel, so that it unwinds and removes what it made; a
// second one, or the first one's grace of 2 seconds running out (the job
// stuck where no stop reaches it), ends the program at once by that signal,
// after removing the temporary files registered here (unlinking listed paths
// is all a handler can safely do).
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "ostd/progress/core.hpp"

namespace interruption {

// Installs the handlers. SIGPIPE is ignored: a closed pipe on standard
// output becomes a write error that the program handles itself.
void install();

// The stop request the first signal makes (nullptr withdraws it): the job
// hears it at once, between its notifications, on every thread.
void registerStop(ostd::progress::StopSource *source) noexcept;

// The number of the first signal received, 0 before any.
const volatile std::sig_atomic_t &firstSignal() noexcept;

// Paths to remove on an abrupt end, in order (files before their folders);
// nullptr withdraws them. The list stays alive and unchanged while registered.
void registerTemporary(const std::vector<std::string> *paths) noexcept;

} // namespace interruption
