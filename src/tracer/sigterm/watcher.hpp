// SIGTERM in a recorded child process (see watcher.cpp).
#pragma once

namespace vorel::tracer {

// Puts a C handler in front of the Python-level SIGTERM handler just installed, and makes the
// timer of this process that nudges the main thread (once per process). Must run on the main
// thread. False when the system refused something; the Python-level handler then works alone.
bool watch_sigterm();

// Called by the Python-level handler when it runs: the timer stops sending SIGTERM.
void sigterm_taken_over();

}  // namespace vorel::tracer
