// End-to-end: the batch against what others can do to it while it runs and
// what its inputs' names hold: images of one name from several trees, an
// image that appears while its file converts, a file swapped after the walk
// found it, names that speak to the terminal, and more conversions asked
// for than descriptors allow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

namespace fs = std::filesystem;
using fixture::Picture;
using fixture::random_picture;

std::string fresh(const std::string& name)
{
    const std::string path = run::scratch_dir() + "/" + name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

void put(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string clash_line(const std::string& source, const std::string& output)
{
    return "brushconv: " + source + ": " + output + ": already written from another file in this run";
}

// The lines of text, in order: a folder may list its entries in any.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Runs the batch on another thread while act runs on this one; a batch that
// outlives its time limit is a failure, not a test held for ever.
run::Result batch_while(const run::Options& options, const std::function<void()>& act)
{
    run::Result result;
    std::string lost;
    std::thread running([&] {
        try {
            result = run::brushconv(options);
        } catch (const std::exception& error) {
            lost = error.what();
        }
    });
    act();
    running.join();
    if (!lost.empty())
        ADD_FAILURE() << "the batch did not end: " << lost;
    return result;
}

// Whatever their case, one image's name from three trees is written once,
// from the first, with or without --force; the others are refused.
TEST(BatchClash, OneFoldOfTheNameAcrossTreesAndFiles)
{
    std::mt19937 rng(71);
    const std::string root = fresh("fold");
    const Picture first = random_picture(9, 3, rng);
    const Picture deep = random_picture(5, 5, rng);
    put(root + "/t1/x.BRUSH", first.brush());
    put(root + "/t2/x.Brush", random_picture(9, 3, rng).brush());
    put(root + "/t3/x.bRUSH", random_picture(9, 3, rng).brush());
    put(root + "/t1/s/y.brush", deep.brush());
    put(root + "/t2/s/y.BRUSH", random_picture(4, 4, rng).brush());
    put(root + "/n/x.brush", random_picture(2, 2, rng).brush());
    const std::string out = root + "/out";
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "without --force");
        fs::remove_all(out);
        std::vector<std::string> args = {"-j1", "--output-dir=" + out, root + "/t1", root + "/t2", root + "/t3",
                                         root + "/n/x.brush"};
        if (force)
            args.insert(args.begin(), "--force");
        const run::Result result = run::brushconv({.args = args});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(run::read_file(out + "/x.pbm"), first.pbm());
        EXPECT_EQ(run::read_file(out + "/s/y.pbm"), deep.pbm());
        std::vector<std::string> refused = {clash_line(root + "/t2/x.Brush", out + "/x.pbm"),
                                            clash_line(root + "/t2/s/y.BRUSH", out + "/s/y.pbm"),
                                            clash_line(root + "/t3/x.bRUSH", out + "/x.pbm"),
                                            clash_line(root + "/n/x.brush", out + "/x.pbm")};
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(sorted_lines(result.err), refused);
    }
}

// The batch looks for an image before converting its file, but what appears
// there meanwhile is kept all the same: only --force replaces.
TEST(BatchKeep, AnImageThatAppearsWhileItsFileConvertsIsKept)
{
    std::mt19937 rng(72);
    const Picture picture = random_picture(12, 3, rng);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "without --force");
        const std::string root = fresh("appears");
        const std::string gate = root + "/gate.brush";
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        const std::string out = root + "/out";
        std::vector<std::string> args = {"--output-dir=" + out, gate};
        if (force)
            args.insert(args.begin(), "--force");
        const run::Result result = batch_while({.args = args, .time_limit_seconds = 20}, [&] {
            // Open once the worker reads: the batch has looked by then.
            const int fd = open(gate.c_str(), O_WRONLY);
            put(out + "/gate.pbm", "someone else's");
            const std::string bytes = picture.brush();
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        });
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(run::read_file(out + "/gate.pbm"), force ? picture.pbm() : "someone else's");
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(out))
            files += entry.is_regular_file() || entry.is_symlink();
        EXPECT_EQ(files, 1u) << "a file left beside the image";
    }
}

// A file the walk found that is something else by the time its worker
// opens it (a pipe nobody writes, a device) is reported and passed over:
// the batch neither waits for ever nor reads it.
TEST(BatchInputs, AFileSwappedAfterTheWalkIsNotRead)
{
    std::mt19937 rng(73);
    const Picture gated = random_picture(8, 8, rng);
    const struct {
        const char* what;
        std::function<void(const std::string&)> swap;
    } swaps[] = {
        {"a pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.what);
        const std::string root = fresh("swapped");
        const std::string gate = root + "/gate.brush";
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        const std::string swapped = root + "/tree/a.brush";
        put(swapped, random_picture(3, 3, rng).brush());
        const std::string out = root + "/out";
        // One conversion at a time: the tree's file waits for the gate's.
        const run::Result result =
            batch_while({.args = {"-j1", "--output-dir=" + out, gate, root + "/tree"}, .time_limit_seconds = 20}, [&] {
                const int fd = open(gate.c_str(), O_WRONLY);
                // Time for the walk to find the tree's file.
                std::this_thread::sleep_for(std::chrono::milliseconds(run::wrapped() ? 3000 : 300));
                fs::remove(swapped);
                swap.swap(swapped);
                const std::string bytes = gated.brush();
                EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                close(fd);
            });
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "brushconv: " + swapped + ": not a regular file\n");
        EXPECT_EQ(run::read_file(out + "/gate.pbm"), gated.pbm());
        EXPECT_FALSE(fs::exists(out + "/tree/a.pbm"));
    }
}

// A name's bytes reach the terminal as text: each failure is one line that
// names its file escaped, and cut once when long, and keeps its reason.
TEST(BatchNames, NamesAreShownAsTextInOneLineEach)
{
    const std::string root = fresh("names");
    const std::string in = root + "/in";
    const std::string out = root + "/out";
    const std::string hostile = "a\x1b]0;title\x07\nb\rc.brush";
    put(in + "/" + hostile, "hello\n");
    // Over 1,024 bytes of path, in folders of 200.
    std::string deep = in;
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(200, static_cast<char>('k' + i));
    put(deep + "/long.brush", "hello\n");
    put(root + "/plain.brush", "hello\n");
    const std::string alone = run::brushconv({.args = {root + "/plain.brush"}}).err;
    const std::string reason = alone.substr(alone.rfind(": ") + 2);

    const run::Result result = run::brushconv({.args = {"--output-dir=" + out, in}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
    EXPECT_NE(result.err.find("brushconv: " + in + "/a\\033]0;title\\a\\nb\\rc.brush: " + reason),
              std::string::npos)
        << result.err;
    // The long name: cut once, the reason after it, no line near its length.
    const std::string cut = (in + std::string(deep.substr(in.size()))).substr(0, 1024) + "...: " + reason;
    EXPECT_NE(result.err.find("brushconv: " + cut), std::string::npos) << result.err;
    std::size_t longest = 0;
    for (std::size_t start = 0, end; (end = result.err.find('\n', start)) != std::string::npos; start = end + 1)
        longest = std::max(longest, end - start);
    EXPECT_LT(longest, 1200u);
}

// More conversions at once than the open-file limit allows: the batch
// runs as many as fit, and every file converts.
TEST(BatchLimits, JobsFitTheOpenFileLimit)
{
    std::mt19937 rng(74);
    const std::string root = fresh("limit");
    std::vector<Picture> pictures;
    for (int i = 0; i < 150; ++i) {
        pictures.push_back(random_picture(6, 2, rng));
        put(root + "/in/p" + std::to_string(i) + ".brush", pictures.back().brush());
    }
    const run::Result result =
        run::brushconv({.args = {"-j", "1024", "--output-dir=" + root + "/out", root + "/in"},
                        .launcher = {"/bin/sh", "-c", "ulimit -n 100 && exec \"$@\"", "sh"}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (std::size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(run::read_file(root + "/out/p" + std::to_string(i) + ".pbm"), pictures[i].pbm()) << i;
}

}  // namespace
