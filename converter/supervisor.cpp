// The parent of confined children; see supervisor.h.
#include "supervisor.h"

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

namespace {

// Written by the handler and read by ordinary code, hence the type; 0 can mean none, since signal
// numbers start at 1. A later stop overwrites an earlier one.
volatile std::sig_atomic_t stop_signal = 0;

void catch_stop(int signal_number) { stop_signal = signal_number; }
// Does nothing, but has to exist: a caught SIGCHLD interrupts a wait, while one left at its
// default action is discarded without waking it.
void note_child(int) {}

}  // namespace

void supervisor_hold(supervisor* held)
{
    held->ending = platform_ending_signals();
    held->held = held->ending;
    sigaddset(&held->held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held->held, &held->before);
    held->waiting = held->before;
    // A signal outside the held set that was blocked at the start stays blocked during waits.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&held->held, signal_number) == 1)
            sigdelset(&held->waiting, signal_number);
    struct sigaction child {};
    child.sa_handler = note_child;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, &held->child_before);
    held->parent = static_cast<long>(getpid());
}

void supervisor_release(const supervisor& held)
{
    // The action goes back before the mask, so a SIGCHLD still pending meets the original action.
    sigaction(SIGCHLD, &held.child_before, nullptr);
    sigprocmask(SIG_SETMASK, &held.before, nullptr);
}

void supervisor_catch_stop(const supervisor& held)
{
    struct sigaction action {}, previous {};
    action.sa_handler = catch_stop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // The old action is known only once replaced, so an ignored signal is caught for a moment and
    // then put back.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&held.ending, signal_number) == 1 && sigaction(signal_number, &action, &previous) == 0 &&
            previous.sa_handler == SIG_IGN)
            sigaction(signal_number, &previous, nullptr);
}

int supervisor_stop_signal() { return stop_signal; }

void supervisor_look(const supervisor& held)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&held.ending, signal_number) == 1 && sigismember(&pending, signal_number) == 1) {
            // Unblocking delivers at least one pending signal before the call returns, so
            // catch_stop has run by the time the signals are held again.
            sigprocmask(SIG_SETMASK, &held.waiting, nullptr);
            sigprocmask(SIG_BLOCK, &held.held, nullptr);
            return;
        }
}

long supervisor_start(const supervisor& held, child_signals signals)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    if (signals == child_signals::as_started)
        sigaction(SIGCHLD, &held.child_before, nullptr);
    platform_end_with_parent(held.parent);
    // The mask opens last, once SIGCHLD's action is back and the tie to the parent is made.
    if (signals == child_signals::as_started)
        sigprocmask(SIG_SETMASK, &held.before, nullptr);
    return 0;
}

long supervisor_reap(long child, int* status)
{
    for (;;) {
        const pid_t ended = waitpid(static_cast<pid_t>(child), status, WNOHANG);
        if (ended >= 0 || errno != EINTR)
            return ended;
    }
}

void supervisor_sleep(const supervisor& held, const std::vector<int>& fds, int milliseconds)
{
    // Stop signals are still held here, so none can slip in between this test and the wait.
    if (stop_signal == 0)
        platform_wait_for_input(fds, milliseconds, &held.waiting);
}

void supervisor_end(long child) { kill(static_cast<pid_t>(child), SIGKILL); }

void supervisor_drop(const std::vector<supervised_child>& children)
{
    // All are killed before the first wait, so they end side by side; each file is abandoned only
    // after its writer is gone.
    for (const supervised_child& child : children)
        supervisor_end(child.id);
    for (const supervised_child& child : children) {
        while (waitpid(static_cast<pid_t>(child.id), nullptr, 0) < 0 && errno == EINTR) {
        }
        output_abandon(child.pending);
    }
}
#endif
