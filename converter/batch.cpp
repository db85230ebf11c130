// The command's batch mode; see batch.h.
//
// The parent walks, names, keeps the count and the screen, and is the only
// process that creates, renames or removes a file. It never reads a byte of
// an input. Each input is read by a worker process of its own, which holds
// nothing but that input, its image's temporary file and a pipe for its
// message, and is under the system-call filter before its first read: a
// file that takes over its reader can write its own image and nothing else.
#include "batch.h"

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
#include "internal.h"  // pm_png_name_beside, pm_folder_fault: a single run's words
#include "pbm.h"
#include "platform.h"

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
        say(program_name + ": " + source + ": " + message + "\n");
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

bool ends_in_brush(std::string_view name, bool exactly)
{
    if (name.size() < brush_suffix.size())
        return false;
    name.remove_prefix(name.size() - brush_suffix.size());
    if (exactly)
        return name == brush_suffix;
    // ASCII letters alone fold: or-ing in the case bit would fold other
    // bytes too, and take "a\x0ebrush" for "a.brush".
    for (std::size_t i = 0; i < brush_suffix.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != brush_suffix[i])
            return false;
    }
    return true;
}

std::string stem_of(std::string_view name)
{
    if (ends_in_brush(name, false))
        name.remove_suffix(brush_suffix.size());
    return std::string(name);
}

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
};

// The names of folder's files that share an image with another, each stem
// with the name written; a second listing only where a first finds one.
std::map<std::string, std::string> written_of_shared(const std::string& folder)
{
    std::map<std::string, std::string> written;
    platform_folder_names(folder, [&](const char* entry) {
        if (ends_in_brush(entry, false) && !ends_in_brush(entry, true))
            written.emplace(stem_of(entry), std::string());
    });
    if (written.empty())
        return written;
    const std::string prefix = folder == "." ? "" : folder == "/" ? folder : folder + "/";
    platform_folder_names(folder, [&](const char* entry) {
        if (!ends_in_brush(entry, false))
            return;
        const auto shared = written.find(stem_of(entry));
        if (shared == written.end() || (!shared->second.empty() && shared->second <= entry))
            return;
        // Taken as the walk takes files: a folder, or a link to one, is none.
        const std::string path = prefix + entry;
        if (platform_is_file(path.c_str()) || platform_points_nowhere(path))
            shared->second = entry;
    });
    return written;
}

// How many of folder's files share name's image and sort before it.
int brush_files_before(const std::string& folder, const std::string& name)
{
    const std::string stem = stem_of(name);
    const std::string prefix = folder.empty() ? "" : folder == "/" ? folder : folder + "/";
    int before = 0;
    platform_folder_names(folder.empty() ? "." : folder, [&](const char* entry) {
        if (entry < name && ends_in_brush(entry, false) && stem_of(entry) == stem) {
            const std::string path = prefix + entry;
            before += platform_is_file(path.c_str()) || platform_points_nowhere(path);
        }
    });
    return before;
}

// --- workers -------------------------------------------------------------------

struct worker {
    long id = 0;
    std::string source;
    std::string output;
    std::string temporary;
    int messages = -1;  // the read end of the worker's standard error
#if defined(_WIN32)
    void* process = nullptr;
#endif
};

volatile std::sig_atomic_t stop_signal = 0;

#if !defined(_WIN32)
void catch_stop(int signal_number) { stop_signal = signal_number; }
void note_child(int) {}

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
// line counts, so a worker cannot speak for another file.
std::string worker_message(std::string text, const std::string& source)
{
    text = text.substr(0, text.find('\n'));
    for (const std::string& prefix : {program_name + ": ", source + ": "})
        if (text.compare(0, prefix.size(), prefix) == 0)
            text.erase(0, prefix.size());
    return text;
}

class batch {
public:
    batch(const settings& given, tally& count) : given_(given), count_(count), slots_(given.jobs) {}

    // One input and its image's name.
    void convert(const std::string& source, const std::string& output);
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
    long started_ = 0;
#if !defined(_WIN32)
    sigset_t ending_{};
    sigset_t held_{};
    sigset_t open_{};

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
    ending_ = platform_ending_signals();
    held_ = ending_;
    sigaddset(&held_, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held_, &open_);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&ending_, signal_number) != 1)
            continue;
        struct sigaction action {};
        // A signal the batch was started with ignored stays ignored.
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = catch_stop;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
    // A worker's end is waited for, never reaped unseen.
    struct sigaction child {};
    child.sa_handler = note_child;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&held_, signal_number) == 1)
            sigdelset(&open_, signal_number);
}

void batch::look_for_signals()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&ending_, signal_number) == 1 && sigismember(&pending, signal_number) == 1) {
            sigprocmask(SIG_SETMASK, &open_, nullptr);
            sigprocmask(SIG_BLOCK, &held_, nullptr);
            return;
        }
}
#else
void batch::look_for_signals() {}
#endif

void batch::convert(const std::string& source, const std::string& output)
{
    look_for_signals();
    if (stop_signal)
        return;
    if (!given_.force && platform_exists(output.c_str())) {
        ++count_.kept;
        count_.draw();
        return;
    }
    while (running_ == static_cast<int>(slots_.size()) && !stop_signal)
        wait_one();
    if (stop_signal)
        return;
    for (worker& slot : slots_) {
        if (slot.id != 0)
            continue;
        slot.source = source;
        slot.output = output;
        start(slot);
        return;
    }
}

void batch::finish()
{
    while (running_ > 0 && !stop_signal)
        wait_one();
    if (stop_signal)
        drop_all();
}

#if !defined(_WIN32)

void batch::start(worker& slot)
{
    // The temporary file sits in the image's folder, so that renaming it
    // is the whole of putting it in place.
    const std::string folder = slot.output.substr(0, platform_name_start(slot.output));
    int image = -1;
    bool folder_made = false;
    for (long attempt = 0; image < 0; ++attempt) {
        slot.temporary = folder + ".brushconv-" + std::to_string(getpid()) + "-" + std::to_string(++started_) + ".tmp";
        // An image made again under --force keeps the old one's permissions.
        image = platform_create_replacement(slot.temporary.c_str(), slot.output.c_str());
        if (image >= 0)
            break;
        int cause = errno;
        if (cause == ENOENT && !folder_made && !folder.empty()) {
            folder_made = true;
            cause = platform_make_folders(folder.substr(0, folder.size() - 1));
            if (cause == 0)
                continue;
        }
        if (cause != EEXIST || attempt >= 100) {
            // The folder is at fault, as a single run with -o says.
            count_.fail(slot.source, slot.output + ": " + pm_folder_fault(slot.output, cause));
            return;
        }
    }
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        const int cause = errno;
        unlink(slot.temporary.c_str());
        close(image);
        count_.fail(slot.source, std::strerror(cause));
        return;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The worker. It ends with its parent, takes the stop signals as a
        // single run does, and keeps only its image, its message pipe and,
        // once opened, its input.
        platform_end_with_parent(parent);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (sigismember(&held_, signal_number) != 1)
                continue;
            struct sigaction action {};
            sigaction(signal_number, nullptr, &action);
            if (action.sa_handler != SIG_IGN)
                signal(signal_number, SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &open_, nullptr);
        sigprocmask(SIG_UNBLOCK, &held_, nullptr);
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing < 0 || dup2(image, 1) < 0 || dup2(said[1], 2) < 0 || (nothing != 0 && dup2(nothing, 0) < 0))
            cannot_start(said[1], errno);
        platform_close_from(3);
        // The input is descriptor 3, the one the prepared filter lets it read.
        FILE* in = pm_openr(slot.source.c_str());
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
    close(image);
    close(said[1]);
    if (child < 0) {
        close(said[0]);
        unlink(slot.temporary.c_str());
        count_.fail(slot.source, std::strerror(cause));
        return;
    }
    slot.id = child;
    slot.messages = said[0];
    ++running_;
}

bool batch::wait_one()
{
    int status = 0;
    const pid_t ended_id = waitpid(-1, &status, WNOHANG);
    if (ended_id <= 0) {
        if (ended_id < 0 && errno == ECHILD) {
            // No worker left to wait for, whatever the count says.
            for (worker& slot : slots_)
                if (slot.id != 0) {
                    close(slot.messages);
                    unlink(slot.temporary.c_str());
                    count_.fail(slot.source, "the conversion was lost");
                    slot.id = 0;
                }
            running_ = 0;
            return false;
        }
        // Nothing ended yet: sleep until a worker ends or a stop signal comes.
        sigsuspend(&open_);
        return false;
    }
    for (worker& slot : slots_) {
        if (slot.id != ended_id)
            continue;
        // A worker's report is one line of a few hundred bytes; a hijacked
        // one may write more, and what passes this is dropped.
        char text[8192];
        std::size_t length = 0;
        for (;;) {
            const ssize_t got = read(slot.messages, text + length, sizeof text - 1 - length);
            if (got <= 0 || (length += static_cast<std::size_t>(got)) == sizeof text - 1)
                break;
        }
        close(slot.messages);
        slot.messages = -1;
        --running_;
        const std::string said(text, length);
        if (WIFEXITED(status))
            ended(slot, true, WEXITSTATUS(status), said);
        else
            ended(slot, false, WIFSIGNALED(status) ? WTERMSIG(status) : 0, said);
        slot.id = 0;
        return true;
    }
    return false;
}

void batch::ended(worker& slot, bool exited, int status, const std::string& said)
{
    if (stop_signal) {
        unlink(slot.temporary.c_str());
        return;
    }
    const std::string message = worker_message(said, slot.source);
    if (exited && status == 0) {
        if (rename(slot.temporary.c_str(), slot.output.c_str()) != 0) {
            const int cause = errno;
            unlink(slot.temporary.c_str());
            count_.fail(slot.source, slot.output + ": " + std::strerror(cause));
            return;
        }
        ++count_.converted;
        // Converted, but with something to say (running unconfined).
        if (!message.empty()) {
            count_.clear();
            say(program_name + ": " + slot.source + ": " + message + "\n");
        }
        count_.draw();
        return;
    }
    unlink(slot.temporary.c_str());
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
    for (worker& slot : slots_)
        if (slot.id != 0)
            kill(static_cast<pid_t>(slot.id), SIGKILL);
    for (worker& slot : slots_) {
        if (slot.id == 0)
            continue;
        while (waitpid(static_cast<pid_t>(slot.id), nullptr, 0) < 0 && errno == EINTR) {
        }
        close(slot.messages);
        unlink(slot.temporary.c_str());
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
                count_.fail(slot.source, slot.output + ": " + pm_folder_fault(slot.output, cause));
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
        pm_misused("--force, -j and --quiet go with --output-dir=DIR, the folder the images go to");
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
    }
    given.png = pm_png_output();
    return given;
}

// --- the run -------------------------------------------------------------------

[[noreturn]] void run(settings& given, tally& count, const std::vector<std::string>& sources, bool beside)
{
    if (given.jobs == 0)
        given.jobs = platform_processors();
    count.on_screen = !given.quiet && platform_is_terminal(stderr);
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
#endif

    const std::string output_dir = trimmed(given.output_dir);
    const auto in_output_dir = [&](const std::string& below) {
        return output_dir.empty() ? below : output_dir + "/" + below;
    };
    std::set<std::string> named_outputs;     // the images of files given by name
    std::vector<std::string> earlier_trees;  // folders given before
    const auto in_earlier_tree = [&](const std::string& below_folder, const std::string& name) {
        for (const std::string& tree : earlier_trees)
            for (const std::string& candidate : {name, stem_of(name) + std::string(brush_suffix)})
                if (platform_is_file((tree + "/" + below_folder + candidate).c_str()))
                    return true;
        return false;
    };
    const auto clash = [&](const std::string& source, const std::string& output) {
        count.fail(source, output + ": already written from another file in this run");
    };

    for (const std::string& source : sources) {
        if (stop_signal)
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
                output = in_output_dir(batch_image_name(name, given.png));
            }
            if (!named_outputs.insert(output).second || in_earlier_tree("", name))
                clash(source, output);
            else
                work.convert(source, output);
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
                return !stop_signal;
            }
            if (event == platform_walk_event::folder_done) {
                if (!folders.empty() && folders.back().path == path)
                    folders.pop_back();
                return !stop_signal;
            }
            const std::size_t name_start = platform_name_start(path);
            const std::string name = path.substr(name_start);
            if (!batch_is_brush_name(name))
                return !stop_signal;
            ++count.found;
            // The folder as the walk names it: no separator after it, but
            // the root's own.
            const std::string folder = path.substr(0, name_start > 1 ? name_start - 1 : name_start);
            if (folders.empty() || folders.back().path != folder)
                folders.push_back({folder, written_of_shared(folder.empty() ? "." : folder)});
            folder_state& state = folders.back();
            const std::string stem = stem_of(name);
            const std::string below_folder = path.substr(below, name_start - below);
            std::string output;
            if (beside) {
                // Named as the batch names, whatever is there already, so
                // that an image made before is kept and a second drop
                // finishes the folder: files whose names differ in the case
                // of ".brush" alone are numbered in the order of their names.
                const auto shared = state.written.find(stem);
                const int attempt = shared == state.written.end() ? 1 : 1 + brush_files_before(folder, name);
                work.convert(path, pm_png_name_beside(path, attempt));
                return !stop_signal;
            }
            output = in_output_dir(below_folder + batch_image_name(name, given.png));
            const auto shared = state.written.find(stem);
            if ((shared != state.written.end() && shared->second != name) || named_outputs.count(output) ||
                in_earlier_tree(below_folder, name))
                clash(path, output);
            else
                work.convert(path, output);
            return !stop_signal;
        });
        (void)walked;
        earlier_trees.push_back(root);
    }
    count.walk_done = true;
    work.finish();
    if (stop_signal) {
        count.interrupted();
#if !defined(_WIN32)
        // Ended as a single run ends on the same signal.
        platform_end_on_signal(stop_signal);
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

bool batch_is_brush_name(std::string_view name) { return ends_in_brush(name, false); }

std::string batch_image_name(std::string_view name, bool png)
{
    std::string image = stem_of(name);
    return image + (png ? ".png" : ".pbm");
}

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
