// End-to-end: the built command on small fixtures, its streams wired as a
// user's shell would wire them.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

using run::Input;
using run::Options;
using run::Output;

std::string file_arg(const std::string& name, const std::string& content)
{
    return run::write_scratch_file(name, content);
}

void expect_failure(const run::Result& result, const std::string& message)
{
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out_size, 0u) << "nothing may reach standard output";
}

// A brush image and the PBM image it must become.
struct Picture {
    int width;
    int height;
    std::string data;
    std::string brush() const { return fixture::brush(width, height, data); }
    std::string pbm() const { return fixture::expected_pbm(width, height, data); }
};

Picture random_picture(int width, int height, std::mt19937& rng)
{
    return {width, height, fixture::random_bytes(fixture::row_bytes(width) * static_cast<std::size_t>(height), rng)};
}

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
        expect_failure(result, "usage: brushconv [brushfile]\n");
        EXPECT_EQ(result.stdin_offset, 0) << "standard input is not read";
    }
}

TEST(Errors, BadHeaders)
{
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"", "bad magic number 1"},
        {std::string("\x02\x00\x00\x01\x00\x01", 6), "bad magic number 1"},
        {std::string("\x00\x00", 2), "bad magic number 1"},
        {"\x01", "bad magic number 2"},
        {"\x01\x01", "bad magic number 2"},
        {std::string("\x01\x00", 2), "truncated header: input ends inside the width or height"},
        {std::string("\x01\x00\x00\x01\x00", 5), "truncated header: input ends inside the width or height"},
    };
    for (const auto& c : cases) {
        for (Input input : {Input::File, Input::Pipe}) {
            SCOPED_TRACE(testing::PrintToString(c.input));
            expect_failure(run::brushconv({.input = input, .stdin_data = c.input}), "brushconv: " + c.message + "\n");
        }
    }
}

TEST(Errors, InputThatCannotBeRead)
{
    expect_failure(run::brushconv({.args = {"/no/such/file.brush"}}),
                   "brushconv: /no/such/file.brush: No such file or directory\n");
    expect_failure(run::brushconv({.args = {run::scratch_dir()}}),
                   "brushconv: " + run::scratch_dir() + ": Is a directory\n");
    expect_failure(run::brushconv({.input = Input::Directory}), "brushconv: read error: Is a directory\n");
    expect_failure(run::brushconv({.input = Input::Closed}), "brushconv: read error: Bad file descriptor\n");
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

}  // namespace
