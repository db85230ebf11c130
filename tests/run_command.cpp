#include "run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace run {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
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

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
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

}  // namespace

bool wrapped() { return !wrapper_words().empty(); }

std::string scratch_dir()
{
    static const scratch dir;
    return dir.path;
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

    int stdin_fd = -1;
    int stdin_pipe[2] = {-1, -1};
    switch (options.input) {
    case Input::File:
        stdin_fd = open(write_scratch_file("stdin-" + tag, options.stdin_data).c_str(), O_RDONLY);
        break;
    case Input::Pipe:
        if (pipe(stdin_pipe) != 0)
            fail("pipe");
        break;
    case Input::Directory:
        stdin_fd = open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY);
        break;
    case Input::Closed:
        break;
    }

    const std::string out_path = scratch_dir() + "/stdout-" + tag;
    const std::string err_path = scratch_dir() + "/stderr-" + tag;
    int stdout_fd = -1;
    int stdout_pipe[2] = {-1, -1};
    switch (options.output) {
    case Output::Capture:
        stdout_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case Output::DevFull:
        stdout_fd = open("/dev/full", O_WRONLY);
        break;
    case Output::Stream:
    case Output::HangUp:
        if (pipe(stdout_pipe) != 0)
            fail("pipe");
        break;
    case Output::Closed:
        break;
    }
    const int stderr_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> words = wrapper_words();
    words.push_back(BRUSHCONV_PATH);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (stdin_pipe[0] >= 0)
            stdin_fd = stdin_pipe[0];
        if (stdout_pipe[1] >= 0)
            stdout_fd = stdout_pipe[1];
        if (stdin_fd >= 0)
            dup2(stdin_fd, 0);
        else
            close(0);
        if (stdout_fd >= 0)
            dup2(stdout_fd, 1);
        else
            close(1);
        dup2(stderr_fd, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }

    close(stderr_fd);
    if (stdout_fd >= 0)
        close(stdout_fd);
    if (stdout_pipe[1] >= 0)
        close(stdout_pipe[1]);

    if (stdin_pipe[0] >= 0) {
        close(stdin_pipe[0]);
        // The child may stop reading early; a write to the abandoned pipe
        // then fails with EPIPE instead of ending the test.
        signal(SIGPIPE, SIG_IGN);
        const char* data = options.stdin_data.data();
        std::size_t left = options.stdin_data.size();
        while (left > 0) {
            const ssize_t n = write(stdin_pipe[1], data, left);
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        close(stdin_pipe[1]);
    }

    if (stdout_pipe[0] >= 0) {
        char buffer[1 << 16];
        for (;;) {
            std::size_t want = sizeof buffer;
            if (options.output == Output::HangUp) {
                if (result.out_size >= options.hangup_after)
                    break;
                want = std::min(want, options.hangup_after - result.out_size);
            }
            const ssize_t n = read(stdout_pipe[0], buffer, want);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (result.out.size() < options.keep_bytes)
                    result.out += buffer[i];
                else if (buffer[i] != 0)
                    ++result.out_nonzero_dropped;
            }
            result.out_size += static_cast<std::size_t>(n);
        }
        close(stdout_pipe[0]);
    }

    int status = 0;
    struct rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR)
            fail("wait4");
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.max_rss_kib = usage.ru_maxrss;

    if (options.output == Output::Capture) {
        result.out = read_file(out_path);
        result.out_size = result.out.size();
    }
    result.err = read_file(err_path);
    if (stdin_fd >= 0) {
        if (options.input == Input::File)
            result.stdin_offset = lseek(stdin_fd, 0, SEEK_CUR);
        close(stdin_fd);
    }
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

}  // namespace run
