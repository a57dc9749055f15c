// SIGTERM in a recorded process: the Python-level handler that writes the tree must run, also
// when the signal came just before the main thread blocked.
//
// Python runs signal handlers in the main thread, when it next checks for them. A signal that
// arrives between such a check and a blocking call (a lock's sem_wait, for one) interrupts
// nothing: the thread blocks, and the handler waits with it, perhaps forever. Without a
// handler SIGTERM would have ended the process; with one, a pool's worker that receives it
// while it goes back to waiting for work would hang its parent in terminate().
//
// So a C handler stands in front of Python's: it passes the signal on to Python's handler and
// arms a timer of the process that sends SIGTERM to the main thread again every 100 ms, which
// interrupts a blocking call there, until the Python-level handler says it has taken over;
// after 30 s it gives up and lets SIGTERM end the process as it would have without us. A timer
// rather than a thread: a process with a thread of ours would no longer be the single-threaded
// process the program made (Python 3.12 on warns at a fork in a process with more threads), and
// a fork inherits no timer.
#include "tracer/sigterm/watcher.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vorel::tracer {

namespace {

struct sigaction g_python_action;  // Python's own handler for SIGTERM
timer_t g_timer;
pid_t g_watching_pid = 0;  // the process whose timer exists (a fork has none)
std::atomic<bool> g_taken_over{false};
std::atomic<int> g_nudges{-1};  // SIGTERMs seen since the first; -1 before it

constexpr long kNudgeNs = 100'000'000;
constexpr int kNudges = 300;

void set_timer(long interval_ns) {
    const itimerspec every{{0, interval_ns}, {0, interval_ns}};
    timer_settime(g_timer, 0, &every, nullptr);  // async-signal-safe
}

void on_sigterm(int signum, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code == SI_TIMER && g_taken_over.load()) {
        return;  // a nudge that was under way when the handler took over
    }
    if (g_python_action.sa_flags & SA_SIGINFO) {
        g_python_action.sa_sigaction(signum, info, context);
    } else if (g_python_action.sa_handler != SIG_DFL && g_python_action.sa_handler != SIG_IGN) {
        g_python_action.sa_handler(signum);
    }
    if (g_taken_over.load() || g_watching_pid != getpid()) {
        return;
    }
    const int seen = g_nudges.fetch_add(1) + 1;
    if (seen == 0) {
        set_timer(kNudgeNs);
    } else if (seen > kNudges) {
        // The handler never ran: the signal ends the process, as it would have without us.
        set_timer(0);
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &fallback, nullptr);
        raise(SIGTERM);  // delivered once this handler returns
    }
}

}  // namespace

bool watch_sigterm() {
    struct sigaction current;
    if (sigaction(SIGTERM, nullptr, &current) != 0) {
        return false;
    }
    if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != &on_sigterm) {
        g_python_action = current;  // Python's handler, installed just before
    }
    if (g_watching_pid != getpid()) {
        // The timer's signal goes to this thread (the main thread) alone.
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGTERM;
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (timer_create(CLOCK_MONOTONIC, &event, &g_timer) != 0) {
            return false;
        }
        g_watching_pid = getpid();
    }
    g_taken_over = false;
    g_nudges = -1;
    struct sigaction ours = current;
    ours.sa_sigaction = &on_sigterm;
    ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESTART;
    return sigaction(SIGTERM, &ours, nullptr) == 0;
}

void sigterm_taken_over() {
    g_taken_over = true;
    if (g_watching_pid == getpid()) {
        set_timer(0);
    }
}

}  // namespace vorel::tracer
