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

int output_start_single(const char* name, const char*, bool* folder_at_fault, bool* forked)
{
    *folder_at_fault = false;
    *forked = false;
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
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "pbm.h"  // pm_png_output
#include "supervisor.h"

namespace {

// The parent's own failure, in one line: prefix, then its words.
void report(const char* prefix, const char* words)
{
    const std::string line = std::string(prefix) + words + "\n";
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

int output_start_single(const char* name, const char* report_prefix, bool* folder_at_fault, bool* forked)
{
    *folder_at_fault = false;
    *forked = false;
    if (const int cause = not_a_file(name))
        return cause;
    const std::string target = name;

    supervisor held;
    supervisor_hold(&held);
    output_pending pending;
    if (const int cause = output_create(target, true, &pending, true)) {
        *folder_at_fault = true;
        supervisor_release(held);
        return cause;
    }

    const long child = supervisor_start(held, child_signals::as_started);
    if (child < 0) {
        const int cause = errno;
        output_abandon(&pending);
        supervisor_release(held);
        return cause;
    }
    if (child == 0) {
        *forked = true;
        if (dup2(pending.fd, 1) < 0) {
            report(report_prefix, std::strerror(errno));
            _exit(1);
        }
        close(pending.fd);
        return 0;
    }

    // The parent; the child kept the handlers it was started with. A fault
    // of the parent's own that repeats takes its default action.
    supervisor_catch_stop(held);
    // Until the child's status is known, the run failed.
    int status = 1 << 8;
    for (;;) {
        int ended_with = 0;
        const long ended = supervisor_reap(child, &ended_with);
        if (ended == child)
            status = ended_with;
        if (ended != 0)
            break;
        if (supervisor_stop_signal() != 0) {
            supervisor_drop({{child, &pending}});
            break;
        }
        supervisor_sleep(held, {}, -1);
    }
    // A signal sent while the child was ending may still be held, unseen
    // when its end was found first: it is let in before the file is put
    // in place, so that a run signalled before it ended never ends well.
    supervisor_look(held);
    const int stop = supervisor_stop_signal();

    if (stop == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The child's status is its own word, as a batch worker's is: the
        // image must bear it out, or the old file stays as it was.
        if (!output_looks_whole(pending, pm_png_output())) {
            output_abandon(&pending);
            report(report_prefix, output_incomplete_words());
            _exit(1);
        }
        // No fsync first, as with the usual tools that write a file beside
        // and rename it: it cost a few times the whole conversion's time.
        int cause = 0;
        if (output_commit(&pending, true, &cause) != output_outcome::committed) {
            report(report_prefix, std::strerror(cause));
            _exit(1);
        }
        _exit(0);
    }
    output_abandon(&pending);
    if (stop != 0)
        end_as(stop, 1);
    end_as(WIFSIGNALED(status) ? WTERMSIG(status) : 0, WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
#endif
