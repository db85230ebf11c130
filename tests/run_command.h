// Runs the built brushconv as a child process with its three standard
// streams wired as a test needs: files, pipes, /dev/full, or closed.
#ifndef TESTS_RUN_COMMAND_H
#define TESTS_RUN_COMMAND_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace run {

enum class Input {
    File,       // stdin reads a file holding stdin_data
    Pipe,       // stdin reads a pipe that is fed stdin_data
    Closed,     // stdin is not open
    Directory,  // stdin is a directory
    Stalled,    // stdin is a non-blocking pipe holding stdin_data whose writer
                // stays open: a read after the data fails with EAGAIN
    Terminal,   // stdin is a pseudo-terminal on which nothing is typed
};

enum class Output {
    Capture,  // stdout goes to a file, read back into Result::out
    Stream,   // stdout goes to a pipe, read as it comes (see keep_bytes)
    DevFull,  // stdout is /dev/full
    Closed,   // stdout is not open
    HangUp,   // stdout is a pipe whose reader closes it after hangup_after bytes
    Terminal, // stdout is a pseudo-terminal; what reaches it is read back into out
};

struct Options {
    std::vector<std::string> args{};
    Input input = Input::File;
    std::string stdin_data{};
    Output output = Output::Capture;
    // Standard error is a pseudo-terminal instead of a file, its bytes read
    // back into Result::err as the program wrote them (the terminal adds no
    // carriage return to a newline).
    bool error_terminal = false;
    std::size_t keep_bytes = static_cast<std::size_t>(-1);  // Stream: bytes kept in out
    std::size_t hangup_after = 10;
    bool ignore_sigpipe = false;  // start the child with SIGPIPE ignored
    std::string cwd{};            // the child's working directory, if not ours
    // The child gets no descriptor but its three streams, whatever the
    // test driver left open in this process.
    bool streams_only = false;
    // The child's argv[0]: the command's path unless set; "no argv0"
    // starts it with an empty argument vector.
    std::optional<std::string> argv0{};
    bool no_argv0 = false;
    // Words put in front of the command: a program that starts it with
    // the rest of the words. And NAME=VALUE entries added to its
    // environment.
    std::vector<std::string> launcher{};
    std::vector<std::string> environment{};
    // Another program run in the command's place, looked up on the PATH,
    // with args as its arguments and no wrapper: a host that brushconv's
    // plugins load into.
    std::string program{};
    // Input::Pipe: called with the child's process id once it runs, before
    // any of stdin_data is fed.
    std::function<void(pid_t)> before_feeding{};
    // How long the child may take, from its start, before it is killed and
    // the run fails (brushconv throws): a command that hangs fails its test
    // instead of holding it until the test driver gives up. 0: 30 seconds,
    // twenty times that under a wrapper.
    int time_limit_seconds = 0;
};

struct Result {
    int exit_code = -1;        // -1 when a signal ended the child
    int signal = 0;            // the signal that ended it, if any
    bool core_dumped = false;  // and whether it dumped a core
    std::string out;           // standard output (the kept part for Stream)
    std::size_t out_size = 0;  // every byte written to standard output
    std::size_t out_nonzero_dropped = 0;  // Stream: non-zero bytes past keep_bytes
    std::string err;           // standard error
    off_t stdin_offset = -1;   // Input::File: where the child left the file
    long out_pipe_size = -1;   // Stream: the output pipe's size once the child closed it
    long max_rss_kib = 0;      // the child's peak resident memory
};

// The command under test, with any wrapper (such as a memory checker) named
// in the environment variable BRUSHCONV_WRAPPER placed in front of it.
// Throws std::runtime_error when the run cannot be set up, or when the
// child outlives its time limit.
bool wrapped();
Result brushconv(const Options& options);

// The words that run the command as an unprivileged user when the tests run
// as root (who may write in any folder); none otherwise. The scratch
// directory is opened to that user for it.
std::vector<std::string> as_unprivileged();

// A scratch directory for this test process, removed at exit.
std::string scratch_dir();
std::string write_scratch_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace run

#endif
