// A single run's named output, through the output part; see output.h.
#include "output.h"

#if !defined(__EMSCRIPTEN__)
#include <cerrno>
#include <string>
#include <string_view>

#include "platform.h"

namespace {

// Why -o NAME cannot be a file's name: a folder, or a name that ends in a
// separator. 0 when it can.
int not_a_file(const char* name)
{
    const std::string_view target = name;
    return platform_is_directory(name) || platform_name_start(target) == target.size() ? EISDIR : 0;
}

}  // namespace
#endif

#if defined(_WIN32)
namespace {

// The run's pending file, and whether it still waits for its end. The
// console's handler runs on a thread of its own.
output_pending single_output;
volatile bool single_waiting = false;

void drop_on_console_stop()
{
    if (!single_waiting)
        return;
    single_waiting = false;
    platform_close(1);
    platform_remove(single_output.temporary.c_str());
}

}  // namespace

int output_start_single(const char* name, const char*, bool* folder_at_fault)
{
    *folder_at_fault = false;
    if (const int cause = not_a_file(name))
        return cause;
    if (const int cause = output_create(name, true, &single_output, true)) {
        *folder_at_fault = true;
        return cause;
    }
    const int cause = platform_output_to(single_output.fd);
    if (cause != 0) {
        output_abandon(&single_output);
        return cause;
    }
    // Standard output is the file now; it is closed before the commit.
    platform_close(single_output.fd);
    single_output.fd = -1;
    single_waiting = true;
    platform_on_console_stop(drop_on_console_stop);
    return 0;
}

int output_finish_single(bool complete)
{
    if (!single_waiting)
        return 0;
    single_waiting = false;
    if (!complete) {
        output_abandon(&single_output);
        return 0;
    }
    int cause = 0;
    return output_commit(&single_output, true, &cause) == output_outcome::committed ? 0 : cause;
}

#elif !defined(__EMSCRIPTEN__)
#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t caught_signal = 0;

void catch_signal(int signal_number) { caught_signal = signal_number; }
void note_child(int) {}

// The parent's own failure, in one line: prefix, then the cause.
void report(const char* prefix, int cause)
{
    const std::string line = std::string(prefix) + std::strerror(cause) + "\n";
    [[maybe_unused]] const ssize_t written = write(2, line.data(), line.size());
}

// Ends the process as the child ended: with its status, or by its signal.
[[noreturn]] void end_as(int signal_number, int status)
{
    if (signal_number != 0)
        platform_end_on_signal(signal_number);
    _exit(status);
}

}  // namespace

output_held_signals output_hold_signals()
{
    output_held_signals signals{};
    signals.ending = platform_ending_signals();
    signals.held = signals.ending;
    sigaddset(&signals.held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &signals.held, &signals.before);
    signals.waiting = signals.before;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&signals.held, signal_number) == 1)
            sigdelset(&signals.waiting, signal_number);
    return signals;
}

void output_catch_ending(const output_held_signals& held, void (*handler)(int))
{
    struct sigaction action {}, previous {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&held.ending, signal_number) == 1 && sigaction(signal_number, &action, &previous) == 0 &&
            previous.sa_handler == SIG_IGN)
            sigaction(signal_number, &previous, nullptr);
}

int output_start_single(const char* name, const char* report_prefix, bool* folder_at_fault)
{
    *folder_at_fault = false;
    if (const int cause = not_a_file(name))
        return cause;
    const std::string target = name;

    const output_held_signals signals = output_hold_signals();
    const sigset_t& before = signals.before;

    output_pending pending;
    if (const int cause = output_create(target, true, &pending, true)) {
        *folder_at_fault = true;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return cause;
    }

    // The child's end is waited for, never reaped unseen: a SIGCHLD the run
    // was started with ignored would let the system reap it, and its
    // status would be lost.
    struct sigaction child_action {}, child_before {};
    child_action.sa_handler = note_child;
    sigemptyset(&child_action.sa_mask);
    sigaction(SIGCHLD, &child_action, &child_before);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int cause = errno;
        output_abandon(&pending);
        sigaction(SIGCHLD, &child_before, nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return cause;
    }
    if (child == 0) {
        sigaction(SIGCHLD, &child_before, nullptr);
        platform_end_with_parent(parent);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (dup2(pending.fd, 1) < 0) {
            report(report_prefix, errno);
            _exit(1);
        }
        close(pending.fd);
        return 0;
    }

    // The parent; the child kept the handlers it was started with. A fault
    // of the parent's own that repeats takes its default action.
    output_catch_ending(signals, catch_signal);
    const sigset_t& waiting = signals.waiting;
    // Until the child's status is known, the run failed.
    int status = 1 << 8;
    for (;;) {
        int ended_with = 0;
        const pid_t ended = waitpid(child, &ended_with, WNOHANG);
        if (ended == child)
            status = ended_with;
        if (ended == child || (ended < 0 && errno != EINTR))
            break;
        if (caught_signal != 0) {
            kill(child, SIGKILL);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        sigsuspend(&waiting);
    }
    // A signal sent while the child was ending may still be held, unseen
    // when its end was found first: it is let in before the file is put
    // in place, so that a run signalled before it ended never ends well.
    sigset_t held_again;
    sigprocmask(SIG_SETMASK, &waiting, &held_again);
    sigprocmask(SIG_SETMASK, &held_again, nullptr);

    if (caught_signal == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // No fsync first, as with the usual tools that write a file beside
        // and rename it: it cost a few times the whole conversion's time.
        int cause = 0;
        if (output_commit(&pending, true, &cause) != output_outcome::committed) {
            report(report_prefix, cause);
            _exit(1);
        }
        _exit(0);
    }
    output_abandon(&pending);
    if (caught_signal != 0)
        end_as(caught_signal, 1);
    end_as(WIFSIGNALED(status) ? WTERMSIG(status) : 0, WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
#endif
