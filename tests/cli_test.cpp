// End-to-end: the built command on small fixtures, its streams wired as a
// user's shell would wire them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "brush_fixture.h"
#include "run_command.h"

#if defined(BRUSHCONV_SECCOMP)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using run::Input;
using run::Options;
using run::Output;

std::string file_arg(const std::string& name, const std::string& content)
{
    return run::write_scratch_file(name, content);
}

// What every report of a wrong command line ends with.
const std::string usage_tail =
    "usage: brushconv [--plain] [--png] [-o FILE] [--] [brushfile]\nTry 'brushconv --help' for more information.\n";
// The batch mode's command, which a run meant for one file points to when
// it is given many, or a folder.
const std::string many_files = "for many files or folders: brushconv --png --output-dir=DIR FILE|FOLDER...";
const std::string too_many = "brushconv: more than one file named; " + many_files + "\n" + usage_tail;
const std::string batch_usage_tail = "usage: brushconv [--png | --plain] [--force] [-j N] [--stall=S] [--quiet] "
                                     "--output-dir=DIR FILE|FOLDER...\nTry 'brushconv --help' for more information.\n";

void expect_failure(const run::Result& result, const std::string& message)
{
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out_size, 0u) << "nothing may reach standard output";
}

using fixture::Picture;
using fixture::random_picture;

TEST(Convert, HandMadeImage)
{
    // Row 0: 0x5F = 0101 1111, pixels 0 1 0 then pad; row 1: 0x0F, three
    // clear bits. Clear bits are black.
    const std::string brush = fixture::brush(3, 2, std::string("\x5f\xff\x0f\x00", 4));
    const run::Result result = run::brushconv({.args = {file_arg("hand.brush", brush)}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string("P4\n3 2\n\xa0\xe0", 9));
}

TEST(Convert, WidthsAndHeights)
{
    std::mt19937 rng(7);
    const struct {
        int width, height;
    } sizes[] = {{0, 3}, {1, 3}, {7, 2}, {8, 2}, {15, 2}, {16, 3}, {17, 3},
                 {32, 2}, {33, 2}, {40, 20}, {100, 5}, {5, 0}, {0, 0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const Picture picture = random_picture(size.width, size.height, rng);
        const run::Result result = run::brushconv({.args = {file_arg("size.brush", picture.brush())}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, picture.pbm());
    }
}

TEST(Convert, EveryWayInGivesTheSameImage)
{
    std::mt19937 rng(11);
    const Picture picture = random_picture(33, 9, rng);
    const std::string path = file_arg("ways.brush", picture.brush());

    const run::Result named = run::brushconv({.args = {path}, .stdin_data = "not a brush file"});
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_EQ(named.out, picture.pbm());
    EXPECT_EQ(named.stdin_offset, 0) << "a named file leaves standard input untouched";

    const run::Result redirected = run::brushconv({.input = Input::File, .stdin_data = picture.brush()});
    EXPECT_EQ(redirected.exit_code, 0);
    EXPECT_EQ(redirected.out, picture.pbm());

    const run::Result piped = run::brushconv({.input = Input::Pipe, .stdin_data = picture.brush()});
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.out, picture.pbm());

    const run::Result streamed = run::brushconv({.args = {path}, .output = Output::Stream});
    EXPECT_EQ(streamed.exit_code, 0);
    EXPECT_EQ(streamed.out, picture.pbm());
}

TEST(Convert, LargeInputAndOutputThroughPipes)
{
    // More than any pipe holds in either direction, fed and drained at once.
    std::mt19937 rng(23);
    const Picture picture = random_picture(4096, 4096, rng);
    const run::Result result =
        run::brushconv({.input = Input::Pipe, .stdin_data = picture.brush(), .output = Output::Stream});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == picture.pbm()) << "the streamed image differs";
#if defined(F_GETPIPE_SZ)
    // The output pipe was enlarged to hold one of the writer's blocks.
    EXPECT_GE(result.out_pipe_size, 256 * 1024);
#endif
}

TEST(Convert, SeekableInputIsLeftJustAfterWhatWasConsumed)
{
    // The stream reads ahead far past these images; every run, a failed one
    // too, leaves the file just after the bytes it consumed.
    std::mt19937 rng(29);
    const Picture first = random_picture(33, 5, rng);
    const Picture second = random_picture(16, 3, rng);
    const std::string rest = "what follows";
    const std::string long_rest(5000, 'r');
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string pbm;
        off_t offset;
        Output output = Output::Capture;
        std::string err = "";
    } cases[] = {
        {"whole image", {}, first.brush() + second.brush() + rest, first.pbm(),
         static_cast<off_t>(first.brush().size())},
        {"plain", {"--plain"}, first.brush() + rest, "", static_cast<off_t>(first.brush().size())},
        {"data that ends early", {}, first.brush().substr(0, 30), fixture::expected_pbm(33, 5, first.data.substr(0, 14)),
         30},
        {"header cut among the unused bytes", {}, first.brush().substr(0, 9), fixture::expected_pbm(33, 5, ""), 9},
        {"empty image", {}, fixture::brush(0, 7, "") + rest, fixture::expected_pbm(0, 7, ""), 16},
        {"bad magic number 1", {}, "\x02" + long_rest, "", 1, Output::Capture,
         "not a brush file (bad magic number 1)"},
        {"bad magic number 2", {}, "\x01\x01" + long_rest, "", 2, Output::Capture,
         "not a brush file (bad magic number 2)"},
        {"write error after the last row", {}, second.brush() + long_rest, "",
         static_cast<off_t>(second.brush().size()), Output::DevFull, "write error: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run::Result result =
            run::brushconv({.args = c.args, .input = Input::File, .stdin_data = c.input, .output = c.output});
        EXPECT_EQ(result.exit_code, c.err.empty() ? 0 : 1);
        EXPECT_EQ(result.err, c.err.empty() ? "" : "brushconv: " + c.err + "\n");
        if (!c.pbm.empty()) {
            EXPECT_EQ(result.out, c.pbm);
        }
        EXPECT_EQ(result.stdin_offset, c.offset);
    }
}

TEST(Convert, ImagesStoredOneAfterAnotherConvertInSequence)
{
    if (run::wrapped())
        GTEST_SKIP() << "runs the command from a shell";
    std::mt19937 rng(31);
    const Picture first = random_picture(40, 6, rng);
    const Picture second = random_picture(17, 9, rng);
    const std::string dir = run::scratch_dir();
    const std::string two = run::write_scratch_file("two.brush", first.brush() + second.brush() + "rest");
    const std::string script = "cd '" + dir + "' && { '" BRUSHCONV_PATH "' > a.pbm && '" BRUSHCONV_PATH
                               "' > b.pbm && cat > rest; } < two.brush";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    EXPECT_EQ(run::read_file(dir + "/a.pbm"), first.pbm());
    EXPECT_EQ(run::read_file(dir + "/b.pbm"), second.pbm());
    EXPECT_EQ(run::read_file(dir + "/rest"), "rest");
}

TEST(Convert, FileNameBeginningWithDash)
{
    std::mt19937 rng(3);
    const Picture picture = random_picture(17, 4, rng);
    file_arg("-x.brush", picture.brush());
    const run::Result result = run::brushconv({.args = {"./-x.brush"}, .cwd = run::scratch_dir()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, picture.pbm());
}

TEST(Convert, DataThatStopsEarlyComesOutWhite)
{
    std::mt19937 rng(5);
    const Picture whole = random_picture(40, 6, rng);
    // Cut inside the ten unused header bytes, at the start of the data, in
    // the middle of a row, and inside the pad of the last row.
    for (std::size_t cut : {std::size_t{8}, std::size_t{16}, std::size_t{16 + 13}, whole.brush().size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string brush = whole.brush().substr(0, cut);
        const std::string data = cut > 16 ? brush.substr(16) : "";
        const run::Result result = run::brushconv({.input = Input::Pipe, .stdin_data = brush});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, fixture::expected_pbm(40, 6, data));
    }
}

TEST(Convert, BytesAfterTheLastRowChangeNothing)
{
    std::mt19937 rng(9);
    const Picture picture = random_picture(20, 3, rng);
    const run::Result result = run::brushconv(
        {.args = {file_arg("trailing.brush", picture.brush() + fixture::random_bytes(100, rng))}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, picture.pbm());
}

TEST(Convert, UnusedHeaderBytesAreIgnored)
{
    const std::string data(8, '\x0f');
    const run::Result result = run::brushconv(
        {.args = {file_arg("unused.brush", fixture::brush(16, 4, data, std::string(10, '\xff')))}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, fixture::expected_pbm(16, 4, data));
}

TEST(Usage, MoreThanOneArgument)
{
    const std::string real = file_arg("real.brush", fixture::brush(1, 1, "\xff\xff"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{real, real}, {"/no/such/a", "/no/such/b", "/no/such/c"}}) {
        const run::Result result = run::brushconv({.args = args, .stdin_data = fixture::brush(1, 1, "")});
        expect_failure(result, too_many);
        EXPECT_EQ(result.stdin_offset, 0) << "standard input is not read";
    }
}

// Whichever way a person asks a single run for many files, the one line
// says which command does it, and nothing is written anywhere.
TEST(Usage, ManyFilesOrAFolderPointToTheBatch)
{
    const std::string folder = run::scratch_dir() + "/pictures";
    mkdir(folder.c_str(), 0700);
    const std::string a = file_arg("pictures/a.brush", fixture::brush(1, 1, "\xff\xff"));
    const std::string b = file_arg("pictures/b.brush", fixture::brush(1, 1, "\xff\xff"));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{a, b}, too_many},  // a.brush b.brush, or *.brush as the shell expands it
        {{"--png", a, b, a}, too_many},
        {{folder}, "brushconv: " + folder + ": Is a directory; " + many_files + "\n"},
        {{"--png", folder}, "brushconv: " + folder + ": Is a directory; " + many_files + "\n"},
        {{"-r", folder}, "brushconv: unknown option '-r'; " + many_files + "\n" + usage_tail},
        {{"-R", folder}, "brushconv: unknown option '-R'; " + many_files + "\n" + usage_tail},
        {{"--recursive", folder}, "brushconv: unknown option '--recursive'; " + many_files + "\n" + usage_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run::Result result = run::brushconv({.args = c.args, .cwd = folder});
        expect_failure(result, c.message);
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            entries += entry.is_regular_file() || entry.is_directory();
        EXPECT_EQ(entries, 2u) << "something was written beside the files";
    }
}

// The command line is read whole before the mode is chosen: a wrong one is
// answered with the usage of the mode it was meant for, whatever comes
// first, and nothing is read or written.
TEST(Usage, EachMisuseGivesTheUsageOfItsMode)
{
    const std::string folder = run::scratch_dir() + "/misused";
    mkdir(folder.c_str(), 0700);
    const std::string file = file_arg("misused/lone.brush", fixture::brush(1, 1, "\x80\x00"));
    const std::string out = "--output-dir=" + folder + "/out";
    const struct {
        std::vector<std::string> args;
        std::string message;
        bool batch;
    } cases[] = {
        {{out, "--bogus", file}, "unknown option '--bogus'", true},
        {{"--bogus", out, file}, "unknown option '--bogus'", true},
        {{out, "-r", file}, "unknown option '-r'", true},
        {{out, "-j0", file}, "option '-j' needs a number of conversions at once, from 1 to 1024", true},
        {{out, "-j", "1025", file}, "option '-j' needs a number of conversions at once, from 1 to 1024", true},
        {{out, "-jmany", file}, "option '-j' needs a number of conversions at once, from 1 to 1024", true},
        {{file, "-j"}, "option '-j' needs a number of conversions at once, from 1 to 1024", true},
        {{"--output-dir"}, "option '--output-dir' needs the folder to write the images in", true},
        {{"--output-dir=", file}, "option '--output-dir=' needs the folder to write the images in", true},
        {{out, "--output-dir=x", file}, "more than one output folder named", true},
        {{"--force", file}, "--force, -j, --stall and --quiet go with --output-dir=DIR, the folder the images go to", true},
        {{"--quiet", "-j2", file}, "--force, -j, --stall and --quiet go with --output-dir=DIR, the folder the images go to",
         true},
        {{out, "-o", "a.pbm", file},
         "-o names the image of a single run; with --output-dir every image is named for its file", true},
        {{out, "-"}, "standard input cannot be part of a batch: name the files", true},
        {{out}, "no file or folder named: --output-dir=DIR takes the files and folders to convert", true},
#if defined(BRUSHCONV_PNG)
        {{out, "--png", "--plain", file}, "--plain is a variant of PBM, and a PNG has none", true},
        {{"--png", "--plain", file}, "--plain is a variant of PBM, and a PNG has none", false},
#endif
        {{"--bogus", file}, "unknown option '--bogus'", false},
        {{"-o", "a.jpg", file},
         "cannot tell the image format from the name 'a.jpg': name the output NAME.png or NAME.pbm", false},
        // After "--" an option's name is a file's.
        {{file, "--", "-j2"}, "more than one file named; " + many_files, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run::Result result =
            run::brushconv({.args = c.args, .stdin_data = fixture::brush(1, 1, ""), .cwd = folder});
        expect_failure(result, "brushconv: " + c.message + "\n" + (c.batch ? batch_usage_tail : usage_tail));
        EXPECT_EQ(result.stdin_offset, 0);
        EXPECT_FALSE(std::filesystem::exists(folder + "/out"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/a.pbm"));
    }
}

// The manuals' text as a reader sees it: the manual page's dashes
// unescaped and its font changes dropped.
std::string manual_text(const std::string& name)
{
    std::string text = run::read_file(BRUSHCONV_DOC_DIR "/" + name);
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\-") == 0) {
            plain += '-';
            ++i;
        } else if (text.compare(i, 2, "\\f") == 0 && i + 2 < text.size()) {
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Every wrong use of the command line that the program reports has its
// line in the manual page and in the Windows manual, word for word.
TEST(Usage, TheManualsListEveryMisuse)
{
    const std::string folder = run::scratch_dir() + "/listed";
    mkdir(folder.c_str(), 0700);
    const std::string file = file_arg("listed/lone.brush", fixture::brush(1, 1, "\x80\x00"));
    const std::string out = "--output-dir=" + folder + "/out";
    const std::vector<std::string> misuses[] = {
        {file, file},
        {out, "-j0", file},
        {out, "--stall=soon", file},
        {"--output-dir"},
        {out, "--output-dir=x", file},
        {"--force", file},
        {out, "-o", "a.pbm", file},
        {out, "-"},
        {out},
    };
    const std::string manuals[] = {"brushconv.1", "brushconv-windows.txt"};
    for (const auto& args : misuses) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run::Result result = run::brushconv({.args = args, .cwd = folder});
        ASSERT_EQ(result.exit_code, 1);
        const std::string prefix = "brushconv: ";
        ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
        const std::string message = result.err.substr(prefix.size(), result.err.find('\n') - prefix.size());
        for (const std::string& manual : manuals)
            EXPECT_NE(manual_text(manual).find(message), std::string::npos) << manual << " lacks: " << message;
    }
    // Printed when a signal ends a batch (the progress tests hold the
    // program to it).
    for (const std::string& manual : manuals)
        EXPECT_NE(manual_text(manual).find("interrupted: run the same command again to convert the rest"),
                  std::string::npos)
            << manual;
}

// --help's first lines show both forms of the command.
TEST(Usage, HelpShowsASingleRunAndABatch)
{
    const run::Result help = run::brushconv({.args = {"--help"}});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: brushconv [--plain] [--png] [-o FILE] [--] [brushfile]\n"
                             "       brushconv [--png | --plain] [--force] [-j N] [--stall=S] [--quiet] --output-dir=DIR "
                             "FILE|FOLDER...\n\n",
                             0),
              0u)
        << help.out;
    for (const char* option : {"--output-dir=DIR", "--force", "-j N", "--quiet"})
        EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos) << option;
    // Asked for in the batch's command line, it is the same help.
    EXPECT_EQ(run::brushconv({.args = {"--output-dir=x", "--help"}}).out, help.out);
}

TEST(Runner, ACommandThatHangsFailsItsTest)
{
    // A command that never ends is killed at its time limit, and the run
    // fails, rather than holding every later test until the driver gives
    // up.
    EXPECT_THROW(run::brushconv({.launcher = {"/bin/sh", "-c", "exec sleep 300", "sh"}, .time_limit_seconds = 1}),
                 std::runtime_error);
}

TEST(Errors, BadHeaders)
{
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"", "not a brush file (bad magic number 1)"},
        {std::string("\x02\x00\x00\x01\x00\x01", 6), "not a brush file (bad magic number 1)"},
        {std::string("\x00\x00", 2), "not a brush file (bad magic number 1)"},
        {"\x01", "not a brush file (bad magic number 2)"},
        {"\x01\x01", "not a brush file (bad magic number 2)"},
        {std::string("\x01\x00", 2), "truncated header: input ends inside the width or height"},
        {std::string("\x01\x00\x00\x01\x00", 5), "truncated header: input ends inside the width or height"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        // Standard input has no name to give.
        for (Input input : {Input::File, Input::Pipe})
            expect_failure(run::brushconv({.input = input, .stdin_data = c.input}), "brushconv: " + c.message + "\n");
        // A named file is named, so that in a batch the report says which.
        const std::string path = file_arg("notes.txt", c.input);
        expect_failure(run::brushconv({.args = {path}}), "brushconv: " + path + ": " + c.message + "\n");
    }
}

TEST(Errors, TheProgramAlwaysHasAName)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper chooses the command's argv[0] itself";
    const struct {
        std::optional<std::string> argv0;
        bool none;
        std::string name;
    } cases[] = {
        {"", false, "brushconv"},
        {"some/dir/", false, "brushconv"},
        {std::nullopt, true, "brushconv"},
        {"/elsewhere/other-name", false, "other-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0.value_or("(none)"));
        expect_failure(run::brushconv({.stdin_data = "", .argv0 = c.argv0, .no_argv0 = c.none}),
                       c.name + ": not a brush file (bad magic number 1)\n");
        // The version line carries the product's own name, however started.
        const run::Result version = run::brushconv({.args = {"--version"}, .argv0 = c.argv0});
        EXPECT_EQ(version.out, "brushconv " BRUSHCONV_VERSION "\n");
    }
}

TEST(Errors, EachReportIsOneWrite)
{
    if (run::wrapped() || std::system("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace, and no wrapper";
    const std::string dir = run::scratch_dir();
    const std::string notes = file_arg("notes.txt", "hello");
    const std::string usage = "usage: brushconv [--plain] [--png] [-o FILE] [--] [brushfile]\\nTry 'brushconv --help' for more information.\\n";
    const struct {
        std::string args;
        std::string text;
    } cases[] = {
        {"< /dev/null", "brushconv: not a brush file (bad magic number 1)\\n"},
        {"'" + notes + "'", "brushconv: " + notes + ": not a brush file (bad magic number 1)\\n"},
        {"-x < /dev/null", "brushconv: unknown option '-x'\\n" + usage},
        {"a b < /dev/null", "brushconv: more than one file named; " + many_files + "\\n" + usage},
        {"--output-dir=x -j0 a", "brushconv: option '-j' needs a number of conversions at once, from 1 to 1024\\n"
                                 "usage: brushconv [--png | --plain] [--force] [-j N] [--stall=S] [--quiet] --output-dir=DIR "
                                 "FILE|FOLDER...\\nTry 'brushconv --help' for more information.\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string trace = dir + "/trace";
        // The leak checker of a sanitizer build cannot run under strace.
        const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -qq -s 256 -e trace=write -e signal=none -o '" + trace + "' '" BRUSHCONV_PATH "' " +
                                    c.args + " 2> /dev/null";
        ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
        std::istringstream lines(run::read_file(trace));
        std::vector<std::string> writes;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("write(2,", 0) == 0)
                writes.push_back(line);
        ASSERT_EQ(writes.size(), 1u) << run::read_file(trace);
        EXPECT_NE(writes[0].find("\"" + c.text + "\""), std::string::npos) << writes[0];
    }
}

TEST(Errors, InputThatCannotBeRead)
{
    expect_failure(run::brushconv({.args = {"/no/such/file.brush"}}),
                   "brushconv: /no/such/file.brush: No such file or directory\n");
    // A long name is cut where a character begins: "/" and 1023 bytes of
    // two-byte letters would end inside one.
    std::string long_name = "/";
    while (long_name.size() < 9000)
        long_name += "\xd0\xb6";
    expect_failure(run::brushconv({.args = {long_name}}),
                   "brushconv: " + long_name.substr(0, 1023) + "...: File name too long\n");
    // One of exactly the most shown is shown whole.
    const std::string longest_shown = "/" + std::string(1023, 'n');
    expect_failure(run::brushconv({.args = {longest_shown}}), "brushconv: " + longest_shown + ": File name too long\n");
    // A name of nothing but continuation bytes is cut before its first.
    expect_failure(run::brushconv({.args = {std::string(2000, '\x80')}}), "brushconv: ...: File name too long\n");
    expect_failure(run::brushconv({.input = Input::Directory}), "brushconv: read error: Is a directory\n");
    expect_failure(run::brushconv({.input = Input::Closed}), "brushconv: read error: Bad file descriptor\n");
#if defined(__linux__)
    // A named file that opens but cannot be read is named too: reading the
    // process's own memory at address 0 fails.
    expect_failure(run::brushconv({.args = {"/proc/self/mem"}}),
                   "brushconv: /proc/self/mem: read error: Input/output error\n");
#endif
}

// Nobody types a brush image: with no file named and a terminal as standard
// input, the command says so at once instead of waiting.
TEST(Errors, NoFileNamedAndATerminalAsInput)
{
    std::mt19937 rng(17);
    const Picture picture = random_picture(8, 2, rng);
    const std::string path = file_arg("terminal.brush", picture.brush());
    const run::Result refused = run::brushconv({.input = Input::Terminal, .time_limit_seconds = 10});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "brushconv: not reading a brush image from a terminal: name a brush file, or redirect "
                           "standard input from one\n");
    EXPECT_EQ(refused.out_size, 0u);
    const run::Result named = run::brushconv({.args = {path}, .input = Input::Terminal, .time_limit_seconds = 10});
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_EQ(named.out, picture.pbm());
}

TEST(Errors, AReadThatFailsAmongTheRowsIsReportedAtTheEnd)
{
    // A pipe that stays open but has nothing more to give, without waiting:
    // the read after the header fails. The rows come out white, and the
    // failure is reported when the input is closed.
    const run::Result result = run::brushconv({.input = Input::Stalled, .stdin_data = fixture::brush(16, 3, "")});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "brushconv: read error: Resource temporarily unavailable\n");
    EXPECT_EQ(result.out, fixture::expected_pbm(16, 3, ""));
}

TEST(Errors, OutputThatCannotBeWritten)
{
    std::mt19937 rng(13);
    const std::string small = file_arg("small.brush", random_picture(16, 16, rng).brush());
    // Far more than any stream buffer, so the failure shows during the rows.
    const std::string big = file_arg("big.brush", fixture::brush(4096, 1024, ""));
    for (const std::string& path : {small, big}) {
        SCOPED_TRACE(path);
        const run::Result full = run::brushconv({.args = {path}, .output = Output::DevFull});
        EXPECT_EQ(full.exit_code, 1);
        EXPECT_EQ(full.err, "brushconv: write error: No space left on device\n");

        const run::Result closed = run::brushconv({.args = {path}, .output = Output::Closed});
        EXPECT_EQ(closed.exit_code, 1);
        EXPECT_EQ(closed.err, "brushconv: write error: Bad file descriptor\n");
    }
}

TEST(Errors, ReaderThatHangsUp)
{
    const std::string big = file_arg("hangup.brush", fixture::brush(4096, 4096, ""));
    // As in a pipeline: the default action of SIGPIPE ends the command quietly.
    const run::Result killed = run::brushconv({.args = {big}, .output = Output::HangUp});
    EXPECT_EQ(killed.signal, SIGPIPE);
    EXPECT_EQ(killed.err, "");
    // With SIGPIPE ignored the failed write is one message, not one per row.
    const run::Result ignored = run::brushconv({.args = {big}, .output = Output::HangUp, .ignore_sigpipe = true});
    EXPECT_EQ(ignored.exit_code, 1);
    EXPECT_EQ(ignored.err, "brushconv: write error: Broken pipe\n");
}

TEST(Limits, LargestHeaderWithNoData)
{
    if (run::wrapped())
        GTEST_SKIP() << "half a gigabyte of output is too slow under a wrapper";
    const std::string header = fixture::brush(65535, 65535, "");
    const std::string pbm_header = "P4\n65535 65535\n";
    const run::Result result = run::brushconv(
        {.input = Input::Pipe, .stdin_data = header, .output = Output::Stream, .keep_bytes = pbm_header.size()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, pbm_header);
    EXPECT_EQ(result.out_size, pbm_header.size() + std::size_t{8192} * 65535);
    EXPECT_EQ(result.out_nonzero_dropped, 0u) << "every pixel is white";
    // One row is 64 KiB; a whole image would be 512 MiB. The bound leaves
    // room for a sanitizer's own memory.
    EXPECT_LT(result.max_rss_kib, 100 * 1024);
}

// The pixels of a raw PBM image as digits, row after row, "1" for black.
std::string raw_pixels_as_digits(const std::string& pbm, int width, int height)
{
    const std::string header = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::string digits;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const unsigned char byte = static_cast<unsigned char>(
                pbm[header.size() + static_cast<std::size_t>(row) * row_bytes + static_cast<std::size_t>(col / 8)]);
            digits += ((byte >> (7 - col % 8)) & 1) ? '1' : '0';
        }
    return digits;
}

// Checks a plain PBM image: its header, that no line is longer than 70
// characters, and its digits (whitespace between them ignored).
void expect_plain(const std::string& text, const Picture& picture)
{
    const std::string header = "P1\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    std::string digits;
    std::size_t line = 0;
    for (char c : text.substr(header.size())) {
        if (c == '\n') {
            line = 0;
            continue;
        }
        EXPECT_LE(++line, 70u) << "a line longer than 70 characters";
        if (c != ' ')
            digits += c;
    }
    EXPECT_EQ(digits, raw_pixels_as_digits(picture.pbm(), picture.width, picture.height));
}

TEST(Options, Plain)
{
    std::mt19937 rng(17);
    // The last is more digits than the writer's block holds.
    for (const Picture& picture : {random_picture(75, 3, rng), random_picture(140, 2, rng), random_picture(1, 2, rng),
                                   random_picture(700, 400, rng)}) {
        SCOPED_TRACE(std::to_string(picture.width) + " x " + std::to_string(picture.height));
        const std::string path = file_arg("plain.brush", picture.brush());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--plain", path}, {path, "--plain"}}) {
            const run::Result result = run::brushconv({.args = args});
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            expect_plain(result.out, picture);
        }
    }
}

TEST(Options, HelpAndVersion)
{
    const run::Result help = run::brushconv({.args = {"--help"}});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: brushconv [--plain] [--png] [-o FILE] [--] [brushfile]\n", 0), 0u) << help.out;
    for (const char* option : {"--plain", "-h, --help", "--version", "--"})
        EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    EXPECT_NE(help.out.find("brushconv(1)"), std::string::npos) << "--help points to the manual page";
    // -h is what many try first.
    EXPECT_EQ(run::brushconv({.args = {"-h"}}).out, help.out);

    const run::Result version = run::brushconv({.args = {"--version"}});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "brushconv " BRUSHCONV_VERSION "\n");

    // They win over a file name and read nothing.
    const run::Result first = run::brushconv({.args = {"/no/such/file", "--version"}, .stdin_data = "x"});
    EXPECT_EQ(first.out, version.out);
    EXPECT_EQ(first.stdin_offset, 0);

    const run::Result full = run::brushconv({.args = {"--help"}, .output = Output::DevFull});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err, "brushconv: write error: No space left on device\n");
}

TEST(Options, DashesAndFileNames)
{
    std::mt19937 rng(19);
    const Picture picture = random_picture(21, 3, rng);
    file_arg("--plain", picture.brush());
    file_arg("-", "not a brush file");
    const struct {
        std::vector<std::string> args;
        Input input;
    } cases[] = {
        {{"--", "--plain"}, Input::File},  // a file named --plain
        {{"-"}, Input::Pipe},              // standard input
        {{"--", "-"}, Input::File},        // still standard input
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run::Result result = run::brushconv(
            {.args = c.args, .input = c.input, .stdin_data = picture.brush(), .cwd = run::scratch_dir()});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, picture.pbm());
    }
}

TEST(Options, UnknownOptionsAndTooManyArguments)
{
    // An argument longer than any report is shown cut, so that the report
    // keeps its usage line and newline.
    const std::string long_option = "-" + std::string(9000, 'x');
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-x"}, "brushconv: unknown option '-x'\n" + usage_tail},
        {{long_option}, "brushconv: unknown option '" + long_option.substr(0, 1024) + "...'\n" + usage_tail},
        {{"--plainer", "file"}, "brushconv: unknown option '--plainer'\n" + usage_tail},
        // Sorts before --help, which must not match it.
        {{"--foo"}, "brushconv: unknown option '--foo'\n" + usage_tail},
        {{"-x.brush"}, "brushconv: unknown option '-x.brush'\n" + usage_tail},
        {{"--plain", "a", "b"}, too_many},
        {{"--", "a", "--plain"}, too_many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run::Result result = run::brushconv({.args = c.args, .stdin_data = fixture::brush(1, 1, "")});
        expect_failure(result, c.message);
        EXPECT_EQ(result.stdin_offset, 0);
    }
}

#if defined(BRUSHCONV_SECCOMP)
// The command's /proc status once it waits in its first read of standard
// input, or "" if it never gets there.
std::string status_while_reading(pid_t child)
{
    const std::string proc = "/proc/" + std::to_string(child);
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    for (int tries = 0; tries < 10000; ++tries) {
        if (run::read_file(proc + "/syscall").rfind(reading, 0) == 0)
            return run::read_file(proc + "/status");
        usleep(1000);
    }
    return "";
}

TEST(Confinement, TheFilterIsInPlaceBeforeTheFirstByteIsRead)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(37);
    const Picture picture = random_picture(33, 9, rng);
    std::string status;
    const run::Result result =
        run::brushconv({.input = Input::Pipe,
                        .stdin_data = picture.brush(),
                        .before_feeding = [&](pid_t child) { status = status_while_reading(child); }});
    ASSERT_NE(status, "") << "the command never waited for its input";
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, picture.pbm());
}
#endif

}  // namespace
