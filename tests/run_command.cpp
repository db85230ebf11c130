#include "run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace run {
namespace {

[[noreturn]] void fail(const std::string& what, int error = errno)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("BRUSHCONV_WRAPPER")) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;)
            words.push_back(word);
    }
    return words;
}

// The scratch directory, made on first use and removed with everything in
// it when the test process ends.
struct scratch {
    std::string path;
    scratch()
    {
        path = (std::filesystem::temp_directory_path() / "brushconv-test-XXXXXX").string();
        if (!mkdtemp(path.data()))
            fail("mkdtemp");
    }
    ~scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A descriptor that is closed when it goes out of scope, and not inherited
// by the child unless a file action says so.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int opened) : fd(opened) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

void make_pipe(fd_guard& read_end, fd_guard& write_end)
{
    int ends[2];
    if (pipe(ends) != 0)
        fail("pipe");
    read_end.fd = ends[0];
    write_end.fd = ends[1];
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

// A pseudo-terminal: our end, and the other opened with flags (O_RDONLY or
// O_RDWR) for the child.
void make_terminal(fd_guard& ours, fd_guard& childs, int flags)
{
    ours.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ours.fd < 0 || grantpt(ours.fd) != 0 || unlockpt(ours.fd) != 0)
        fail("a pseudo-terminal");
    childs.fd = open(ptsname(ours.fd), flags | O_NOCTTY | O_CLOEXEC);
    if (childs.fd < 0)
        fail("the pseudo-terminal's other end");
}

// What waits on our end of a terminal whose child has ended.
std::string read_terminal(const fd_guard& ours)
{
    std::string text;
    char buffer[1 << 16];
    fcntl(ours.fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(ours.fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

using clock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll: at least 0.
int milliseconds_until(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Ends a child that has outlived its time limit, and the run with it.
[[noreturn]] void kill_overdue(pid_t child, int seconds)
{
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("the command did not end within " + std::to_string(seconds) +
                             " seconds and was killed");
}

}  // namespace

bool wrapped() { return !wrapper_words().empty(); }

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string scratch_dir()
{
    static const scratch dir;
    return dir.path;
}

std::vector<std::string> as_unprivileged()
{
    if (geteuid() != 0)
        return {};
    chmod(scratch_dir().c_str(), 0711);
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::string write_scratch_file(const std::string& name, const std::string& content)
{
    const std::string path = scratch_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush())
        fail("writing " + path);
    return path;
}

Result brushconv(const Options& options)
{
    static int serial = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    Result result;

    // The child's three streams, as descriptors of ours; -1 leaves one closed.
    fd_guard stdin_fd;
    fd_guard stdin_feed;      // our end of an input pipe
    fd_guard stdin_terminal;  // the keyboard's end of an input terminal
    switch (options.input) {
    case Input::File:
        stdin_fd.fd = open(write_scratch_file("stdin-" + tag, options.stdin_data).c_str(), O_RDONLY | O_CLOEXEC);
        break;
    case Input::Pipe:
        make_pipe(stdin_fd, stdin_feed);
        break;
    case Input::Stalled:
        make_pipe(stdin_fd, stdin_feed);
        fcntl(stdin_fd.fd, F_SETFL, O_NONBLOCK);
        if (write(stdin_feed.fd, options.stdin_data.data(), options.stdin_data.size()) !=
            static_cast<ssize_t>(options.stdin_data.size()))
            fail("filling the stalled pipe");
        break;
    case Input::Directory:
        stdin_fd.fd = open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        break;
    case Input::Closed:
        break;
    case Input::Terminal:
        make_terminal(stdin_terminal, stdin_fd, O_RDONLY);
        break;
    }

    const std::string out_path = scratch_dir() + "/stdout-" + tag;
    const std::string err_path = scratch_dir() + "/stderr-" + tag;
    fd_guard stdout_fd;
    fd_guard stdout_drain;  // our end of an output pipe
    switch (options.output) {
    case Output::Capture:
        stdout_fd.fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        break;
    case Output::DevFull:
        stdout_fd.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
    case Output::Stream:
    case Output::HangUp:
        make_pipe(stdout_drain, stdout_fd);
        break;
    case Output::Terminal:
        make_terminal(stdout_drain, stdout_fd, O_RDWR);
        break;
    case Output::Closed:
        break;
    }
    // Read once the child has ended: a terminal's reader does not see the
    // end of a child's output.
    fd_guard terminal;
    if (options.output == Output::Terminal)
        std::swap(terminal.fd, stdout_drain.fd);
    fd_guard stderr_fd;
    fd_guard error_terminal;  // our end of a terminal as standard error
    if (options.error_terminal) {
        make_terminal(error_terminal, stderr_fd, O_RDWR);
        termios settings{};
        if (tcgetattr(stderr_fd.fd, &settings) != 0)
            fail("the pseudo-terminal's settings");
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (tcsetattr(stderr_fd.fd, TCSANOW, &settings) != 0)
            fail("the pseudo-terminal's settings");
    } else {
        stderr_fd.fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }

    const std::string command = options.program.empty() ? BRUSHCONV_PATH : options.program;
    std::vector<std::string> words = options.program.empty() ? wrapper_words() : std::vector<std::string>{};
    words.insert(words.begin(), options.launcher.begin(), options.launcher.end());
    const std::string program = words.empty() ? command : words.front();
    if (words.empty() && options.argv0)
        words.push_back(*options.argv0);
    else
        words.push_back(command);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    if (!options.no_argv0)
        for (std::string& word : words)
            argv.push_back(word.data());
    argv.push_back(nullptr);

    // Writing to a pipe the child has stopped reading fails with EPIPE
    // rather than ending the test. The child starts with every signal's
    // default action, as from a shell, whatever the tests were started
    // with (nohup ignores SIGHUP, a shell's background job SIGINT and
    // SIGQUIT), since the tests that send one expect that action; SIGPIPE
    // stays ignored only when the test asks, and a launcher's trap can
    // ignore others.
    signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (options.ignore_sigpipe)
        sigdelset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int wiring[3] = {stdin_fd.fd, stdout_fd.fd, stderr_fd.fd};
    for (int target = 0; target < 3; ++target) {
        if (wiring[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, wiring[target], target);
        else
            posix_spawn_file_actions_addclose(&actions, target);
    }
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (options.streams_only) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
        fail("closing the child's other descriptors", ENOSYS);
#endif
    }

    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp;
    // Ahead of ours, so that they win over an entry of the same name.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    for (char** entry = environ; *entry; ++entry)
        envp.push_back(*entry);
    envp.push_back(nullptr);

    const int time_limit =
        options.time_limit_seconds > 0 ? options.time_limit_seconds : wrapper_words().empty() ? 30 : 600;
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    const clock::time_point deadline = clock::now() + std::chrono::seconds(time_limit);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        fail("posix_spawn " + program, spawned);

    // Only the child holds these now: the pipes see end of file and hang-up
    // when it ends.
    if (!options.error_terminal)
        stderr_fd.reset();
    if (options.output != Output::Capture && options.output != Output::DevFull &&
        options.output != Output::Terminal)
        stdout_fd.reset();
    if (options.input == Input::Pipe || options.input == Input::Stalled)
        stdin_fd.reset();
    // A stalled pipe's writer stays open, unused, until the child has ended.
    fd_guard held_open;
    if (options.input == Input::Stalled)
        std::swap(held_open.fd, stdin_feed.fd);
    if (options.before_feeding)
        options.before_feeding(child);

    // Feed standard input and read standard output at once: a child that
    // streams its output may not take more input until it has been read.
    const char* feed = options.stdin_data.data();
    std::size_t feed_left = options.input == Input::Pipe ? options.stdin_data.size() : 0;
    if (feed_left == 0)
        stdin_feed.reset();
    else
        fcntl(stdin_feed.fd, F_SETFL, O_NONBLOCK);
    char buffer[1 << 16];
    while (stdin_feed.fd >= 0 || stdout_drain.fd >= 0) {
        pollfd watched[2] = {{stdin_feed.fd, POLLOUT, 0}, {stdout_drain.fd, POLLIN, 0}};
        const int ready = poll(watched, 2, milliseconds_until(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (ready == 0)
            kill_overdue(child, time_limit);
        if (watched[0].revents) {
            const ssize_t n = write(stdin_feed.fd, feed, std::min<std::size_t>(feed_left, 1 << 16));
            if (n > 0) {
                feed += n;
                feed_left -= static_cast<std::size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN) || feed_left == 0)
                stdin_feed.reset();
        }
        if (watched[1].revents) {
            std::size_t want = sizeof buffer;
            if (options.output == Output::HangUp)
                want = std::min(want, options.hangup_after - result.out_size);
            const ssize_t n = read(stdout_drain.fd, buffer, want);
            if (n <= 0) {
#if defined(F_GETPIPE_SZ)
                result.out_pipe_size = fcntl(stdout_drain.fd, F_GETPIPE_SZ);
#endif
                stdout_drain.reset();
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (result.out.size() < options.keep_bytes)
                    result.out += buffer[i];
                else if (buffer[i] != 0)
                    ++result.out_nonzero_dropped;
            }
            result.out_size += static_cast<std::size_t>(n);
            if (options.output == Output::HangUp && result.out_size >= options.hangup_after)
                stdout_drain.reset();
        }
    }

    int status = 0;
    struct rusage usage {};
    // Looked for in ever longer steps, up to 5 ms: most runs are over in
    // the first few.
    for (long step = 50000;; step = std::min(step * 2, 5000000L)) {
        const pid_t ended = wait4(child, &status, WNOHANG, &usage);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            fail("wait4");
        if (clock::now() >= deadline)
            kill_overdue(child, time_limit);
        const timespec pause{0, step};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.core_dumped = WCOREDUMP(status);
    }
    result.max_rss_kib = usage.ru_maxrss;

    if (options.output == Output::Terminal) {
        stdout_fd.reset();
        result.out = read_terminal(terminal);
        result.out_size = result.out.size();
    }
    if (options.output == Output::Capture) {
        result.out = read_file(out_path);
        result.out_size = result.out.size();
    }
    if (options.error_terminal) {
        stderr_fd.reset();
        result.err = read_terminal(error_terminal);
    } else {
        result.err = read_file(err_path);
    }
    if (options.input == Input::File && stdin_fd.fd >= 0)
        result.stdin_offset = lseek(stdin_fd.fd, 0, SEEK_CUR);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

}  // namespace run
