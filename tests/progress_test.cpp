// End-to-end: what a person sees of a batch on a terminal, with the batch
// started as a shell starts it there: on a pseudo-terminal that is its
// controlling terminal, so that Ctrl+C typed on it is the kernel's SIGINT,
// with the "^C" the terminal echoes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

namespace fs = std::filesystem;

struct terminal_run {
    int status = -1;
    std::string shown;  // every byte the terminal showed, echoes included
};

// Runs the command on a terminal of its own; once the terminal shows
// type_after, types typed on it.
terminal_run on_terminal(const std::vector<std::string>& args, const std::string& type_after = "",
                         const std::string& typed = "")
{
    int ours = -1;
    const pid_t child = forkpty(&ours, nullptr, nullptr, nullptr);
    if (child < 0)
        throw std::runtime_error("forkpty failed");
    if (child == 0) {
        // Root reads any folder; without these two rights, a folder without
        // permissions cannot be read by root either. Nothing else changes.
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        std::vector<char*> argv{const_cast<char*>(BRUSHCONV_PATH)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(BRUSHCONV_PATH, argv.data());
        _exit(127);
    }
    terminal_run result;
    bool typing = !typed.empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            break;
        }
        pollfd ready{ours, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(ours, buffer, sizeof buffer);
        if (got <= 0)
            break;  // EIO: the command and its workers have closed the terminal
        result.shown.append(buffer, static_cast<std::size_t>(got));
        if (typing && result.shown.find(type_after) != std::string::npos) {
            typing = false;
            if (write(ours, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
                ADD_FAILURE() << "could not type on the terminal";
        }
    }
    close(ours);
    while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// The lines the screen is left with, as a terminal draws the bytes: a
// carriage return goes back to the line's start and what follows is drawn
// over it; trailing blanks are dropped.
std::vector<std::string> screen(const std::string& shown)
{
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : shown) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

std::string fresh_tree(const std::string& name, int files)
{
    const std::string root = run::scratch_dir() + "/" + name;
    fs::remove_all(root);
    fs::create_directories(root + "/in");
    for (int i = 0; i < files; ++i)
        std::ofstream(root + "/in/p" + std::to_string(i) + ".brush", std::ios::binary)
            << fixture::brush(1, 1, std::string(2, '\0'));
    return root;
}

TEST(Progress, CountsNeverPassTheirTotalAndTimesAreWhole)
{
    if (run::wrapped())
        GTEST_SKIP() << "runs the command on a terminal of its own";
    const std::string root = fresh_tree("progress", 40);
    // A folder that cannot be read, walked first: it is failed before any
    // file is found.
    fs::create_directories(root + "/locked/inside");
    chmod((root + "/locked").c_str(), 0);
    const terminal_run result =
        on_terminal({"-j1", "--output-dir=" + root + "/out", root + "/locked", root + "/in"});
    chmod((root + "/locked").c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1) << "a folder failed";
    EXPECT_EQ(result.shown.find('+'), std::string::npos) << result.shown;
    // Every drawing of the progress line, as it went over the one before.
    const std::regex progress("(\\d+) of (\\d+) files");
    int drawings = 0;
    for (auto it = std::sregex_iterator(result.shown.begin(), result.shown.end(), progress);
         it != std::sregex_iterator(); ++it, ++drawings)
        EXPECT_LE(std::stol((*it)[1]), std::stol((*it)[2])) << it->str();
    EXPECT_GE(drawings, 1);
    const std::vector<std::string> lines = screen(result.shown);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "brushconv: " + root + "/locked: Permission denied");
    EXPECT_EQ(lines.back().rfind("brushconv: 41 files: 40 converted, 0 kept, 1 failed, in ", 0), 0u) << lines.back();
}

TEST(Progress, CtrlCEndsTheLineAndSaysHowToFinish)
{
    if (run::wrapped())
        GTEST_SKIP() << "runs the command on a terminal of its own";
    const std::string root = fresh_tree("interrupted", 3000);
    const std::vector<std::string> args = {"-j1", "--output-dir=" + root + "/out", root + "/in"};
    const terminal_run result = on_terminal(args, " files", "\x03");
    ASSERT_TRUE(WIFSIGNALED(result.status)) << result.shown;
    EXPECT_EQ(WTERMSIG(result.status), SIGINT);
    ASSERT_NE(result.shown.find("^C"), std::string::npos) << "the terminal did not echo ^C: " << result.shown;
    // The progress line and the echo are gone; one line says what to do.
    const std::vector<std::string> lines = screen(result.shown);
    EXPECT_EQ(lines, std::vector<std::string>{"brushconv: interrupted: run the same command again to convert the rest"})
        << result.shown;
    // And it is so.
    const run::Result rerun = run::brushconv({.args = args});
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    std::size_t images = 0;
    for (const auto& entry : fs::directory_iterator(root + "/out"))
        images += entry.path().extension() == ".pbm";
    EXPECT_EQ(images, 3000u);
}

// More conversions asked for than the open-file limit holds: the terminal
// is told how many run at once, and every file converts.
TEST(Progress, AJobCountPastTheOpenFileLimitIsSaid)
{
    if (run::wrapped())
        GTEST_SKIP() << "runs the command on a terminal of its own";
    const std::string root = fresh_tree("limited", 30);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    const terminal_run result = on_terminal({"-j", "1024", "--output-dir=" + root + "/out", root + "/in"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.shown;
    const std::vector<std::string> lines = screen(result.shown);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "brushconv: 18 conversions at once, not 1024: the limit of open files (100, ulimit -n) allows no more");
    EXPECT_EQ(lines.back().rfind("brushconv: 30 files: 30 converted, 0 kept, 0 failed, in ", 0), 0u) << lines.back();
}

}  // namespace
