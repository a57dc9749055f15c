// SIGTERM in a recorded child process (see watcher.cpp).
#pragma once

namespace vorel::tracer {

// Puts a C handler in front of the Python-level SIGTERM handler just installed, and starts the
// watcher thread of this process (once per process). Must run on the main thread. False when
// the system refused something; the Python-level handler then works on its own.
bool watch_sigterm();

// Called by the Python-level handler when it runs: the watcher stops sending SIGTERM.
void sigterm_taken_over();

}  // namespace vorel::tracer
