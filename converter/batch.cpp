// The command's batch mode; see batch.h.
//
// The parent walks, names, keeps the count and the screen, and is the only
// process that creates, renames or removes a file. It never reads a byte of
// an input. Each input is read by a worker process of its own, which holds
// nothing but that input, its image's temporary file and a pipe for its
// message, and is under the system-call filter before its first read: a
// file that takes over its reader can write its own image and nothing else.
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert.h"
#include "internal.h"  // pm_png_name_beside, pm_open_found
#include "output.h"
#include "shown.h"
#include "pbm.h"
#include "platform.h"
#if !defined(_WIN32)
#include "supervisor.h"
#endif

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr std::string_view brush_suffix = ".brush";

std::string program_name = "brushconv";

// One report, written in one call so that it never mixes with another's.
void say(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

struct settings {
    std::string output_dir;
    bool force = false;
    bool quiet = false;
    int jobs = 0;
    bool jobs_given = false;
    // How long a worker's image may go without growing before the worker is
    // ended; 0: for ever.
    long stall_seconds = 60;
    bool png = false;
    std::vector<std::string> sources;
};

// --- what the screen shows -------------------------------------------------

using clock_type = std::chrono::steady_clock;

std::string duration_text(double seconds)
{
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

struct tally {
    long found = 0;
    long converted = 0;
    long kept = 0;
    long failed = 0;
    bool walk_done = false;

    bool on_screen = false;  // a terminal, and not --quiet
    clock_type::time_point start = clock_type::now();
    clock_type::time_point drawn{};
    std::size_t drawn_length = 0;

    double elapsed() const { return std::chrono::duration<double>(clock_type::now() - start).count(); }

    // The one progress line, drawn over itself at most ten times a second.
    void draw(bool now = false)
    {
        if (!on_screen)
            return;
        const clock_type::time_point time = clock_type::now();
        if (!now && time - drawn < std::chrono::milliseconds(100))
            return;
        drawn = time;
        const long done = converted + kept + failed;
        const double seconds = elapsed();
        const double rate = seconds > 0 ? done / seconds : 0;
        char line[200];
        // While the walk goes on the total is what it has found so far, and
        // no time left can be told.
        int length = std::snprintf(line, sizeof line, "%ld of %ld files%s, %ld failed, %.0f files/s", done, found,
                                   walk_done ? "" : " found so far", failed, rate);
        if (walk_done && rate > 0 && length > 0 && static_cast<std::size_t>(length) < sizeof line)
            length += std::snprintf(line + length, sizeof line - length, ", %s left",
                                    duration_text((found - done) / rate).c_str());
        std::string text = "\r" + program_name + ": " + line;
        const std::size_t shown = text.size();
        if (shown < drawn_length)
            text.append(drawn_length - shown, ' ');
        drawn_length = shown;
        say(text);
    }

    // The line wiped, and room for what the terminal may have echoed after
    // it: "^C", when Ctrl+C ends the batch.
    void clear(std::size_t echoed = 0)
    {
        if (!on_screen || drawn_length + echoed == 0)
            return;
        std::string blank(drawn_length + echoed + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        say(blank);
        drawn_length = 0;
    }

    // Ended by a signal (Ctrl+C, say): what is there is whole, and the same
    // command finishes the rest.
    void interrupted()
    {
        clear(2);
        say(program_name + ": interrupted: run the same command again to convert the rest\n");
    }

    // A file that failed: one line naming it, whatever the screen is.
    void fail(const std::string& source, const std::string& message)
    {
        ++failed;
        clear();
        say(program_name + ": " + pm_shown(source) + ": " + message + "\n");
        draw(true);
    }

    void summary()
    {
        if (!on_screen)
            return;
        clear();
        char line[200];
        std::snprintf(line, sizeof line, "%ld files: %ld converted, %ld kept, %ld failed, in %s\n",
                      converted + kept + failed, converted, kept, failed, duration_text(elapsed()).c_str());
        say(program_name + ": " + line);
    }
};

// --- names -------------------------------------------------------------------

// Whether name ends in ".brush" exactly, or only in another case.
bool ends_in_exact_brush(std::string_view name)
{
    return name.size() >= brush_suffix.size() && name.substr(name.size() - brush_suffix.size()) == brush_suffix;
}

bool oddly_cased(std::string_view name) { return output_is_brush_name(name) && !ends_in_exact_brush(name); }

// Trailing separators go: "pictures/" and "pictures" are one folder.
std::string trimmed(std::string path)
{
    while (path.size() > 1 && platform_name_start(path) == path.size() && path.back() != ':')
        path.pop_back();
    return path;
}

// The outputs of two inputs can be one only when the inputs' names differ in
// the case of ".brush" alone (or the same tree is given twice). So a folder's
// state, held only while it is walked, is, for each stem of its oddly cased
// brush files (which a first listing finds), the name that is written: the
// first of the files with that stem in the order of their bytes, as
// convert_tree takes them, whatever order the system lists them in. Room
// for the rare odd names, not for every file.
struct folder_state {
    std::string path;
    std::map<std::string, std::string> written;
    // For each tree given before this one, the folds of the oddly cased
    // brush files in its folder at the same place.
    std::vector<std::set<std::string>> earlier_odd;
};

// Taken as the walk takes files: a folder, or a link to one, is none.
bool taken_as_file(const std::string& path) { return platform_is_file(path.c_str()) || platform_points_nowhere(path); }

std::string entry_prefix(const std::string& folder) { return folder == "." ? "" : folder == "/" ? folder : folder + "/"; }

// The names of folder's files that share an image with another, each stem
// with the name written; a second listing only where a first finds one.
std::map<std::string, std::string> written_of_shared(const std::string& folder)
{
    std::map<std::string, std::string> written;
    platform_folder_names(folder, [&](const char* entry) {
        if (oddly_cased(entry))
            written.emplace(output_fold(entry), std::string());
    });
    if (written.empty())
        return written;
    const std::string prefix = entry_prefix(folder);
    platform_folder_names(folder, [&](const char* entry) {
        if (!output_is_brush_name(entry))
            return;
        const auto shared = written.find(output_fold(entry));
        if (shared == written.end() || (!shared->second.empty() && shared->second <= entry))
            return;
        if (taken_as_file(prefix + entry))
            shared->second = entry;
    });
    return written;
}

// The folds of folder's oddly cased brush files: with the exact spelling,
// which is asked for by name, every file of the folder whose image a file
// of another tree could share.
std::set<std::string> odd_folds(const std::string& folder)
{
    std::set<std::string> folds;
    const std::string prefix = entry_prefix(folder);
    platform_folder_names(folder, [&](const char* entry) {
        if (oddly_cased(entry) && taken_as_file(prefix + entry))
            folds.insert(output_fold(entry));
    });
    return folds;
}

// How many of folder's files share name's image and sort before it.
int brush_files_before(const std::string& folder, const std::string& name)
{
    const std::string fold = output_fold(name);
    const std::string prefix = entry_prefix(folder.empty() ? "." : folder);
    int before = 0;
    platform_folder_names(folder.empty() ? "." : folder, [&](const char* entry) {
        if (entry < name && output_is_brush_name(entry) && output_fold(entry) == fold)
            before += taken_as_file(prefix + entry);
    });
    return before;
}

// --- workers -------------------------------------------------------------------

struct worker {
    long id = 0;
    std::string source;
    std::string output;
    bool found = false;  // by a walk, so that it must be a regular file
    int messages = -1;   // the read end of the worker's standard error
#if defined(_WIN32)
    void* process = nullptr;
#else
    output_pending pending;
    std::string said;  // what it has written to its standard error, capped
    long long grown = -1;
    clock_type::time_point progressed{};
    bool stalled = false;
#endif
};

#if defined(_WIN32)
// Nothing tells a batch to stop: a console's Ctrl+C reaches every worker.
int stop_signal() { return 0; }
#else
// The signal that stops the batch, once one has come; see batch::hold_signals.
int stop_signal() { return supervisor_stop_signal(); }

// A worker that cannot set up its streams: the reason goes straight down its
// message pipe, which is all the parent hears, and the image is not kept.
[[noreturn]] void cannot_start(int messages, int cause)
{
    const char* reason = std::strerror(cause);
    if (write(messages, reason, std::strlen(reason)) < 0) {
        // The parent then reports the conversion failed, without the reason.
    }
    _exit(1);
}
#endif

// What a worker said about its file, without the name the parent puts in
// front anyway: "brushconv: FILE: MESSAGE" becomes MESSAGE. Only the first
// line counts, so a worker cannot speak for another file, and it is shown
// as text whatever bytes it holds (the worker shows names so already).
std::string worker_message(std::string text, const std::string& source)
{
    text = text.substr(0, text.find('\n'));
    for (const std::string& prefix : {program_name + ": ", pm_shown(source) + ": "})
        if (text.compare(0, prefix.size(), prefix) == 0)
            text.erase(0, prefix.size());
    return pm_shown(text, false);
}

// The most a worker's standard error is kept of: its report is one line of
// a few hundred bytes, and a hijacked one may write more, which is read and
// dropped so that it never waits on a full pipe.
constexpr std::size_t said_most = 8192;

class batch {
public:
    batch(const settings& given, tally& count) : given_(given), count_(count), slots_(given.jobs) {}

    // One input and its image's name; found: by a walk.
    void convert(const std::string& source, const std::string& output, bool found);
    // Waits for every worker; on a stop signal, ends them and their files.
    void finish();
    // Takes in a stop signal held back since the last look.
    void look_for_signals();

private:
    void start(worker& slot);
    bool wait_one();
    void ended(worker& slot, bool exited, int status, const std::string& said);
    void drop_all();

    const settings& given_;
    tally& count_;
    std::vector<worker> slots_;
    int running_ = 0;
#if defined(_WIN32)
    long started_ = 0;
#else
    void take_messages();
    void end_stalled();
    int nothing_ = -1;
    supervisor supervisor_{};

public:
    void hold_signals();
#endif
};

#if !defined(_WIN32)
// The stop signals and the end of a worker are held from here on and taken
// in at set places (a file's start, a wait), so that none arrives between a
// look and a wait, or while a worker is being forked. A stop signal is any
// that would end the batch, not only the three a user sends: each one
// drops the conversions under way, so that no temporary file is left, as
// a single run with -o does. Each handler is for once, so that a second
// signal of the same kind ends the batch at once.
void batch::hold_signals()
{
    supervisor_hold(&supervisor_);
    supervisor_catch_stop(supervisor_);
}

void batch::look_for_signals() { supervisor_look(supervisor_); }
#else
void batch::look_for_signals() {}
#endif

void batch::convert(const std::string& source, const std::string& output, bool found)
{
    look_for_signals();
    if (stop_signal())
        return;
    // Looked at first only to spare a conversion: what is there is kept
    // however the image is put in place.
    if (!given_.force && platform_exists(output.c_str())) {
        ++count_.kept;
        count_.draw();
        return;
    }
    while (running_ == static_cast<int>(slots_.size()) && !stop_signal())
        wait_one();
    if (stop_signal())
        return;
    for (worker& slot : slots_) {
        if (slot.id != 0)
            continue;
        slot.source = source;
        slot.output = output;
        slot.found = found;
        start(slot);
        return;
    }
}

void batch::finish()
{
    while (running_ > 0 && !stop_signal())
        wait_one();
    if (stop_signal())
        drop_all();
}

#if !defined(_WIN32)

void batch::start(worker& slot)
{
    if (const int cause = output_create(slot.output, given_.force, &slot.pending)) {
        count_.fail(slot.source, output_folder_words(slot.output, cause));
        return;
    }
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        const int cause = errno;
        output_abandon(&slot.pending);
        count_.fail(slot.source, std::strerror(cause));
        return;
    }
    // Where the worker's standard input goes: nothing, open once.
    if (nothing_ < 0)
        nothing_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const long child = supervisor_start(supervisor_, child_signals::held);
    if (child == 0) {
        // The worker. It ends with its parent and keeps only its image, its
        // message pipe and, once opened, its input. The stop signals stay
        // held, as they were at the fork: the parent takes them and ends
        // every worker, and a fault of the worker's own is never held.
        if (nothing_ < 0 || dup2(slot.pending.fd, 1) < 0 || dup2(said[1], 2) < 0 || dup2(nothing_, 0) < 0)
            cannot_start(said[1], nothing_ < 0 ? EBADF : errno);
        platform_close_from(3);
        // The input is descriptor 3, the one the prepared filter lets it
        // read; one a walk found must still be a regular file.
        FILE* in = slot.found ? pm_open_found(slot.source.c_str()) : pm_openr(slot.source.c_str());
        pm_confine_worker(in);
        if (given_.png)
            brush_to_png(in, stdout);
        else
            brush_to_pbm(in, stdout);
        pm_close(in);
        pm_close(stdout);
        // Everything is written and checked: the exit handlers, which
        // would touch pages only the parent needs, are skipped.
        _exit(0);
    }
    const int cause = errno;
    close(said[1]);
    if (child < 0) {
        close(said[0]);
        output_abandon(&slot.pending);
        count_.fail(slot.source, std::strerror(cause));
        return;
    }
    fcntl(said[0], F_SETFL, O_NONBLOCK);
    slot.id = child;
    slot.messages = said[0];
    slot.said.clear();
    slot.grown = -1;
    slot.progressed = clock_type::now();
    slot.stalled = false;
    ++running_;
}

void close_messages(worker& slot)
{
    if (slot.messages >= 0)
        close(slot.messages);
    slot.messages = -1;
}

// Reads what the workers have written to their standard error, so that
// none waits on a full pipe; past said_most bytes it is dropped.
void batch::take_messages()
{
    char text[4096];
    for (worker& slot : slots_) {
        if (slot.id == 0 || slot.messages < 0)
            continue;
        for (;;) {
            const ssize_t got = read(slot.messages, text, sizeof text);
            // Its end: not watched again, which would wake the wait at once
            // until the worker can be waited for.
            if (got == 0)
                close_messages(slot);
            if (got <= 0)
                break;
            const std::size_t room = said_most - std::min(said_most, slot.said.size());
            slot.said.append(text, std::min(room, static_cast<std::size_t>(got)));
        }
    }
}

// A worker whose image has not grown for the time allowed is ended, and its
// file reported once its end is waited for: one file holds up neither its
// slot nor the batch for ever.
void batch::end_stalled()
{
    if (given_.stall_seconds <= 0)
        return;
    const clock_type::time_point now = clock_type::now();
    for (worker& slot : slots_) {
        if (slot.id == 0 || slot.stalled)
            continue;
        const long long length = platform_file_length(slot.pending.fd);
        if (length != slot.grown) {
            slot.grown = length;
            slot.progressed = now;
        } else if (now - slot.progressed >= std::chrono::seconds(given_.stall_seconds)) {
            slot.stalled = true;
            supervisor_end(slot.id);
        }
    }
}

bool batch::wait_one()
{
    int status = 0;
    const long ended_id = supervisor_reap(-1, &status);
    if (ended_id <= 0) {
        if (ended_id < 0) {
            // No worker left to wait for, whatever the count says.
            for (worker& slot : slots_)
                if (slot.id != 0) {
                    close_messages(slot);
                    output_abandon(&slot.pending);
                    count_.fail(slot.source, "the conversion was lost");
                    slot.id = 0;
                }
            running_ = 0;
            return false;
        }
        // Nothing ended yet: sleep until a worker ends or writes, a stop
        // signal comes, or it is time to look for stalled workers.
        std::vector<int> pipes;
        for (const worker& slot : slots_)
            if (slot.id != 0 && slot.messages >= 0)
                pipes.push_back(slot.messages);
        supervisor_sleep(supervisor_, pipes, 1000);
        take_messages();
        end_stalled();
        return false;
    }
    for (worker& slot : slots_) {
        if (slot.id != ended_id)
            continue;
        take_messages();
        close_messages(slot);
        --running_;
        if (WIFEXITED(status))
            ended(slot, true, WEXITSTATUS(status), slot.said);
        else
            ended(slot, false, WIFSIGNALED(status) ? WTERMSIG(status) : 0, slot.said);
        slot.id = 0;
        return true;
    }
    return false;
}

void batch::ended(worker& slot, bool exited, int status, const std::string& said)
{
    if (stop_signal()) {
        output_abandon(&slot.pending);
        return;
    }
    if (slot.stalled) {
        output_abandon(&slot.pending);
        count_.fail(slot.source, "ended after " + std::to_string(given_.stall_seconds) +
                                     " s in which its image did not grow (see --stall)");
        return;
    }
    const std::string message = worker_message(said, slot.source);
    if (exited && status == 0) {
        // A worker's status is its own word: the image must bear it out.
        if (!output_looks_whole(slot.pending, given_.png)) {
            output_abandon(&slot.pending);
            count_.fail(slot.source, output_incomplete_words());
            return;
        }
        int cause = 0;
        const output_outcome outcome = output_commit(&slot.pending, given_.force, &cause);
        if (outcome == output_outcome::failed) {
            count_.fail(slot.source, output_failure_words(slot.output, cause));
            return;
        }
        ++(outcome == output_outcome::kept ? count_.kept : count_.converted);
        // Converted, but with something to say (running unconfined).
        if (!message.empty()) {
            count_.clear();
            say(program_name + ": " + pm_shown(slot.source) + ": " + message + "\n");
        }
        count_.draw();
        return;
    }
    output_abandon(&slot.pending);
    if (!message.empty())
        count_.fail(slot.source, message);
    else if (!exited)
        count_.fail(slot.source, "the conversion was ended by signal " + std::to_string(status) + " (" +
                                     strsignal(status) + ")");
    else
        count_.fail(slot.source, "the conversion failed");
}

void batch::drop_all()
{
    std::vector<supervised_child> running;
    for (worker& slot : slots_)
        if (slot.id != 0)
            running.push_back({slot.id, &slot.pending});
    supervisor_drop(running);
    for (worker& slot : slots_) {
        close_messages(slot);
        slot.id = 0;
    }
    running_ = 0;
}

#endif

#if defined(_WIN32)

// Windows forks no process and has no system-call filter: a worker is this
// program started again on one file, writing its image with -o, which
// makes it whole or absent as in any single run. A console's Ctrl+C
// reaches every worker, and each removes its own temporary file.
void batch::start(worker& slot)
{
    const std::size_t name_start = platform_name_start(slot.output);
    if (name_start > 1) {
        const std::string folder = slot.output.substr(0, name_start - 1);
        if (!platform_is_directory(folder.c_str()))
            if (const int cause = platform_make_folders(folder)) {
                count_.fail(slot.source, output_folder_words(slot.output, cause));
                return;
            }
    }
    std::vector<std::string> args;
    if (given_.png)
        args.push_back("--png");
    else if (pm_plain_output)
        args.push_back("--plain");
    for (const std::string& arg : {std::string("-o"), slot.output, std::string("--"), slot.source})
        args.push_back(arg);
    int messages = -1;
    void* process = platform_start_self(args, &messages);
    if (!process) {
        count_.fail(slot.source, std::strerror(errno));
        return;
    }
    slot.process = process;
    slot.messages = messages;
    slot.id = ++started_;
    ++running_;
}

bool batch::wait_one()
{
    std::vector<void*> processes;
    std::vector<worker*> running;
    for (worker& slot : slots_)
        if (slot.id != 0) {
            processes.push_back(slot.process);
            running.push_back(&slot);
        }
    if (processes.empty()) {
        running_ = 0;
        return false;
    }
    int status = 1;
    const int index = platform_wait_any(processes.data(), static_cast<int>(processes.size()), &status);
    if (index < 0) {
        // Nothing can be waited for: every worker counts as failed.
        for (worker* slot : running) {
            _close(slot->messages);
            count_.fail(slot->source, "the conversion was lost");
            slot->id = 0;
        }
        running_ = 0;
        return false;
    }
    worker& slot = *running[static_cast<std::size_t>(index)];
    char text[8192];
    std::size_t length = 0;
    for (;;) {
        const int got = _read(slot.messages, text + length, static_cast<unsigned>(sizeof text - 1 - length));
        if (got <= 0 || (length += static_cast<std::size_t>(got)) == sizeof text - 1)
            break;
    }
    _close(slot.messages);
    --running_;
    ended(slot, true, status, std::string(text, length));
    slot.id = 0;
    return true;
}

void batch::ended(worker& slot, bool, int status, const std::string& said)
{
    std::string message = worker_message(said, slot.source);
    if (!message.empty() && message.back() == '\r')
        message.pop_back();
    if (status == 0) {
        ++count_.converted;
        count_.draw();
        return;
    }
    if (message.empty()) {
        char code[32];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(status));
        message = std::string("the conversion ended with status ") + code;
    }
    count_.fail(slot.source, message);
}

void batch::drop_all()
{
    while (running_ > 0 && wait_one()) {
    }
}

#endif

// --- the command line --------------------------------------------------------

// The batch's options, as pbm_init took them with the library's.
settings given_options()
{
    settings given;
    if (pm_option_count("--output-dir") > 1)
        pm_misused("more than one output folder named");
    if (pm_option_count("--output-dir") == 0)
        pm_misused("--force, -j, --stall and --quiet go with --output-dir=DIR, the folder the images go to");
    if (pm_option_count("-o") > 0)
        pm_misused("-o names the image of a single run; with --output-dir every image is named for its file");
    given.output_dir = pm_option_value("--output-dir");
    given.force = pm_option_count("--force") > 0;
    given.quiet = pm_option_count("--quiet") > 0;
    if (const char* count = pm_option_value("-j")) {
        char* end = nullptr;
        const long jobs = std::strtol(count, &end, 10);
        if (*end != '\0' || jobs < 1 || jobs > 1024)
            pm_option_misused("-j");
        given.jobs = static_cast<int>(jobs);
        given.jobs_given = true;
    }
    if (const char* seconds = pm_option_value("--stall")) {
        char* end = nullptr;
        const long stall = std::strtol(seconds, &end, 10);
        if (*seconds == '\0' || *end != '\0' || stall < 0 || stall > 86400)
            pm_option_misused("--stall");
        given.stall_seconds = stall;
    }
    given.png = pm_png_output();
    return given;
}

// --- the run -------------------------------------------------------------------

// The descriptors the parent keeps beside its workers': the standard
// streams, the walk's open folders, a folder listed for its names, and
// room for what the system library opens.
constexpr long descriptors_kept = 64;

[[noreturn]] void run(settings& given, tally& count, const std::vector<std::string>& sources, bool beside)
{
    if (given.jobs == 0)
        given.jobs = platform_processors();
    count.on_screen = !given.quiet && platform_is_terminal(stderr);
    // Each worker holds two of the parent's descriptors (its message pipe
    // and its image), and the walk one a level: the workers fit in what
    // the limit leaves.
    if (const long limit = platform_descriptor_limit(); limit > 0) {
        const int most = static_cast<int>(std::max(1L, (limit - descriptors_kept) / 2));
        if (given.jobs > most) {
            if (given.jobs_given && count.on_screen)
                say(program_name + ": " + std::to_string(most) + " conversions at once, not " +
                    std::to_string(given.jobs) + ": the limit of open files (" + std::to_string(limit) +
                    ", ulimit -n) allows no more\n");
            given.jobs = most;
        }
    }
#if !defined(_WIN32)
    // Every worker's input is its descriptor 3 (see batch::start).
    const platform_confinement prepared = platform_prepare_confinement(3);
    if (prepared.cause)
        say(program_name + ": running unconfined: " + prepared.cause +
            (prepared.error ? std::string(" (") + std::strerror(prepared.error) + ")" : "") + "\n");
#endif
    batch work(given, count);
#if !defined(_WIN32)
    work.hold_signals();
    pm_fill_error_texts();
#endif

    const std::string output_dir = trimmed(given.output_dir);
    const auto in_output_dir = [&](const std::string& below) {
        return output_dir.empty() ? below : output_dir + "/" + below;
    };
    std::set<std::string> named_outputs;     // the images of files given by name
    std::vector<std::string> earlier_trees;  // folders given before
    // Whether a file of an earlier tree, in its folder below_folder, has
    // the image a file named name there would have: one of the fold's exact
    // spelling, or of an odd one (odd: the folds of those, tree by tree).
    const auto in_earlier_tree = [&](const std::string& below_folder, const std::string& name,
                                     const std::vector<std::set<std::string>>& odd) {
        const std::string fold = output_fold(name);
        for (std::size_t i = 0; i < earlier_trees.size(); ++i)
            if (platform_is_file((earlier_trees[i] + "/" + below_folder + fold + std::string(brush_suffix)).c_str()) ||
                (i < odd.size() && odd[i].count(fold)))
                return true;
        return false;
    };
    const auto earlier_odd = [&](const std::string& below_folder) {
        std::vector<std::set<std::string>> odd;
        for (const std::string& tree : earlier_trees)
            odd.push_back(odd_folds(below_folder.empty() ? tree : tree + "/" + below_folder));
        return odd;
    };
    const auto clash = [&](const std::string& source, const std::string& output) {
        count.fail(source, output_clash_words(output));
    };

    for (const std::string& source : sources) {
        if (stop_signal())
            break;
        if (!platform_is_directory(source.c_str())) {
            ++count.found;
            const std::string name = source.substr(platform_name_start(source));
            std::string output;
            if (beside) {
                // Beside the folder's file, under the first name not taken.
                for (int attempt = 1; output.empty() || platform_exists(output.c_str()); ++attempt)
                    output = pm_png_name_beside(source, attempt);
            } else {
                output = in_output_dir(output_image_name(name, given.png));
            }
            if (!named_outputs.insert(output).second || in_earlier_tree("", name, earlier_odd("")))
                clash(source, output);
            else
                work.convert(source, output, false);
            continue;
        }
        const std::string root = trimmed(source);
        const std::size_t below = root.size() + (platform_name_start(root) == root.size() ? 0 : 1);
        std::vector<folder_state> folders;
        const bool walked = platform_walk(root, [&](platform_walk_event event, const std::string& path, int error) {
            if (event == platform_walk_event::failed) {
                // Counted in the total, as in the summary.
                ++count.found;
                count.fail(path, std::strerror(error));
                return !stop_signal();
            }
            if (event == platform_walk_event::folder_done) {
                if (!folders.empty() && folders.back().path == path)
                    folders.pop_back();
                return !stop_signal();
            }
            const std::size_t name_start = platform_name_start(path);
            const std::string name = path.substr(name_start);
            if (!output_is_brush_name(name))
                return !stop_signal();
            ++count.found;
            const std::string below_folder = path.substr(below, name_start - below);
            // The folder as the walk names it: no separator after it, but
            // the root's own.
            const std::string folder = path.substr(0, name_start > 1 ? name_start - 1 : name_start);
            if (folders.empty() || folders.back().path != folder)
                folders.push_back({folder, written_of_shared(folder.empty() ? "." : folder),
                                   earlier_odd(below_folder.empty() ? "" : below_folder.substr(0, below_folder.size() - 1))});
            const folder_state& state = folders.back();
            const auto shared = state.written.find(output_fold(name));
            if (beside) {
                // Named as the batch names, whatever is there already, so
                // that an image made before is kept and a second drop
                // finishes the folder: files whose names differ in the case
                // of ".brush" alone are numbered in the order of their names.
                const int attempt = shared == state.written.end() ? 1 : 1 + brush_files_before(folder, name);
                work.convert(path, pm_png_name_beside(path, attempt), true);
                return !stop_signal();
            }
            const std::string output = in_output_dir(below_folder + output_image_name(name, given.png));
            if ((shared != state.written.end() && shared->second != name) || named_outputs.count(output) ||
                in_earlier_tree(below_folder, name, state.earlier_odd))
                clash(path, output);
            else
                work.convert(path, output, true);
            return !stop_signal();
        });
        (void)walked;
        earlier_trees.push_back(root);
    }
    count.walk_done = true;
    work.finish();
    if (stop_signal()) {
        count.interrupted();
#if !defined(_WIN32)
        // Ended as a single run ends on the same signal.
        platform_end_on_signal(stop_signal());
#endif
        std::exit(1);
    }
    count.summary();
    if (beside) {
        // Started from Explorer: the window stays until what it says is read.
        say("Press Enter to close this window.\n");
        for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
        }
    }
    std::exit(count.failed == 0 ? 0 : 1);
}

}  // namespace

void batch_main(int argc, char* argv[])
{
    if (argc > 0 && argv[0] && !platform_short_name(argv[0]).empty())
        program_name = std::string(platform_short_name(argv[0]));
    settings given = given_options();
    std::vector<std::string> sources;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-") == 0)
            pm_misused("standard input cannot be part of a batch: name the files");
        sources.emplace_back(argv[i]);
    }
    if (sources.empty())
        pm_misused("no file or folder named: --output-dir=DIR takes the files and folders to convert");
    tally count;
    run(given, count, sources, false);
}

void batch_dropped_folder(int argc, char* argv[])
{
    if (argc > 0 && argv[0] && !platform_short_name(argv[0]).empty())
        program_name = std::string(platform_short_name(argv[0]));
    settings given;
    given.png = true;
    // One at a time, as a drop always went: a folder dropped is a person's
    // few files, and a window that shows one at a time.
    given.jobs = 1;
    tally count;
    run(given, count, {argv[1]}, true);
}
