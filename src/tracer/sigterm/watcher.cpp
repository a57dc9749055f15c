// SIGTERM in a recorded child process: the Python-level handler that writes the child's tree
// must run, also when the signal came just before the main thread blocked.
//
// Python runs signal handlers in the main thread, when it next checks for them. A signal that
// arrives between such a check and a blocking call (a lock's sem_wait, for one) interrupts
// nothing: the thread blocks, and the handler waits with it, perhaps forever. Without a
// handler SIGTERM would have ended the process; with one, a pool's worker that receives it
// while it goes back to waiting for work would hang its parent in terminate().
//
// So a C handler stands in front of Python's: it passes the signal on to Python's handler and
// wakes a watcher thread (a native one, unknown to Python). Until the Python-level handler says
// it has taken over, the watcher sends SIGTERM to the main thread again every 100 ms, which
// interrupts a blocking call there; after 30 s it gives up and lets SIGTERM end the process as
// it would have without us.
#include "tracer/sigterm/watcher.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vorel::tracer {

namespace {

struct sigaction g_python_action;  // Python's own handler for SIGTERM
pthread_t g_main_thread;
sem_t g_woken;
pid_t g_watching_pid = 0;  // the process whose watcher runs (a fork has none)
std::atomic<bool> g_taken_over{false};

constexpr long kNudgeNs = 100'000'000;
constexpr int kNudges = 300;

void on_sigterm(int signum, siginfo_t* info, void* context) {
    if (g_python_action.sa_flags & SA_SIGINFO) {
        g_python_action.sa_sigaction(signum, info, context);
    } else if (g_python_action.sa_handler != SIG_DFL && g_python_action.sa_handler != SIG_IGN) {
        g_python_action.sa_handler(signum);
    }
    sem_post(&g_woken);
}

void* watch(void*) {
    while (sem_wait(&g_woken) != 0) {
    }
    const timespec pause{0, kNudgeNs};
    for (int nudge = 0; nudge < kNudges; ++nudge) {
        nanosleep(&pause, nullptr);
        if (g_taken_over.load()) {
            return nullptr;
        }
        pthread_kill(g_main_thread, SIGTERM);
    }
    if (!g_taken_over.load()) {
        signal(SIGTERM, SIG_DFL);
        pthread_kill(g_main_thread, SIGTERM);
    }
    return nullptr;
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
    if (g_watching_pid == getpid()) {
        return true;
    }
    g_taken_over = false;
    g_main_thread = pthread_self();
    if (sem_init(&g_woken, 0, 0) != 0) {
        return false;
    }
    // The watcher takes no signal: they keep going to the main thread, as in a process with
    // that one thread (it inherits the mask in place while it is made).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t watcher;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    const bool started = pthread_create(&watcher, &attributes, &watch, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        return false;
    }
    g_watching_pid = getpid();
    struct sigaction ours = current;
    ours.sa_sigaction = &on_sigterm;
    ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESTART;
    return sigaction(SIGTERM, &ours, nullptr) == 0;
}

void sigterm_taken_over() { g_taken_over = true; }

}  // namespace vorel::tracer
