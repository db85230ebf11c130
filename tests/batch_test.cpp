// End-to-end: the command's batch mode over generated trees of brush files.
// Each image is checked against what a single run makes of the same file,
// and each failure against the single run's own report. And what others
// can do to a batch while it runs, and what its inputs' names hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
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

// A fresh, empty folder in the scratch directory.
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

// A random picture of width x height, put at path as a brush file.
Picture put_picture(const std::string& path, int width, int height, std::mt19937& rng)
{
    const Picture picture = random_picture(width, height, rng);
    put(path, picture.brush());
    return picture;
}

// Every file below root (links included, folders not), by its path below
// root, with its content.
std::map<std::string, std::string> files_below(const std::string& root)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            found[fs::relative(entry.path(), root).string()] = run::read_file(entry.path().string());
    return found;
}

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What a single run writes for source, given the format's options.
run::Result single_run(const std::vector<std::string>& format, const std::string& source)
{
    std::vector<std::string> args = format;
    args.push_back(source);
    return run::brushconv({.args = args});
}

run::Result batch(std::vector<std::string> args, const std::vector<std::string>& format = {})
{
    args.insert(args.begin(), format.begin(), format.end());
    return run::brushconv({.args = args});
}

struct format_case {
    std::vector<std::string> options;
    std::string suffix;
};

std::vector<format_case> formats()
{
    std::vector<format_case> all = {{{}, ".pbm"}, {{"--plain"}, ".pbm"}};
#if defined(BRUSHCONV_PNG)
    all.push_back({{"--png"}, ".png"});
#endif
    return all;
}

std::string clash_line(const std::string& source, const std::string& output)
{
    return "brushconv: " + source + ": " + output + ": already written from another file in this run";
}

TEST(Batch, ATreeOfEveryKindOfFile)
{
    std::mt19937 rng(31);
    const std::string root = fresh("tree");
    const std::string in = root + "/in";
    // Files that convert, each to the image of its path below in/.
    const std::map<std::string, std::string> converting = {
        {"a.brush", random_picture(17, 5, rng).brush()},
        {"sub/deep/b.BRUSH", random_picture(40, 3, rng).brush()},
        {"sub/c.Brush", random_picture(1, 1, rng).brush()},
        // Cut inside its rows: the rest is white, as in a single run.
        {"cut.brush", random_picture(33, 9, rng).brush().substr(0, 30)},
    };
    for (const auto& [name, content] : converting)
        put(in + "/" + name, content);
    // Pairs of files with one image name, of different pictures: a folder
    // may list either first, and several pairs make it likely that it
    // lists some of them out of the order of their bytes.
    const std::vector<std::string> clashing = {"d", "e", "f", "g"};
    for (const std::string& stem : clashing) {
        put(in + "/clash/" + stem + ".brUSH", random_picture(8, 2, rng).brush());
        put(in + "/clash/" + stem + ".brush", random_picture(9, 9, rng).brush());
    }
    // A folder whose name would give the same image, first by its bytes, is
    // no file: it neither is written nor keeps the files from it.
    put(in + "/clash/d.BRUSH/inside.txt", "not a picture\n");
    // Not brush files at all, and an image of no columns.
    put(in + "/sub/bad.brush", "hello\n");
    put(in + "/zero.brush", fixture::brush(0, 5, ""));
    // Passed over: a text file, a name that only contains .brush, and a link
    // to a folder (not followed); taken: a link to a file, and one to nothing.
    put(in + "/notes.txt", "not a picture\n");
    put(in + "/old.brush.txt", random_picture(3, 3, rng).brush());
    put(root + "/elsewhere/e.data", random_picture(5, 5, rng).brush());
    put(root + "/elsewhere/f.brush", random_picture(5, 5, rng).brush());
    fs::create_symlink("../elsewhere/e.data", in + "/link.brush");
    fs::create_symlink("../elsewhere", in + "/linkdir");
    // A name whose last bytes differ from ".brush" by the case bit alone,
    // but are no letters: passed over.
    put(in + "/odd\x0e" "brush", random_picture(3, 3, rng).brush());
    // A link to nothing: taken, and fails as a single run fails to open it.
    fs::create_symlink("../elsewhere/gone.brush", in + "/gone.brush");

    for (const format_case& format : formats()) {
        SCOPED_TRACE(format.suffix + (format.options.empty() ? "" : " " + format.options[0]));
        const std::string out = fresh("tree-out");
        const run::Result result = batch({"--output-dir=" + out, in}, format.options);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out_size, 0u);

        std::map<std::string, std::string> expected;
        std::vector<std::string> expected_err;
        const auto image_of = [&](const std::string& name) {
            return name.substr(0, name.rfind('.')) + format.suffix;
        };
        std::vector<std::string> sources;
        for (const auto& entry : converting)
            sources.push_back(entry.first);
        sources.push_back("link.brush");
        sources.push_back("zero.brush");
        sources.push_back("sub/bad.brush");
        sources.push_back("gone.brush");
        for (const std::string& name : sources) {
            const run::Result alone = single_run(format.options, in + "/" + name);
            if (alone.exit_code == 0)
                expected[image_of(name)] = alone.out;
            else
                expected_err.push_back(alone.err.substr(0, alone.err.size() - 1));
        }
        // Of each clashing pair, the first in the order of their bytes is
        // written, whatever order the folder lists them in, as convert_tree
        // chooses.
        for (const std::string& stem : clashing) {
            const std::string written = "clash/" + stem + ".brUSH";
            const std::string refused = "clash/" + stem + ".brush";
            expected["clash/" + stem + format.suffix] = single_run(format.options, in + "/" + written).out;
            expected_err.push_back(clash_line(in + "/" + refused, out + "/clash/" + stem + format.suffix));
        }
        std::sort(expected_err.begin(), expected_err.end());

        EXPECT_EQ(files_below(out), expected);
        EXPECT_EQ(sorted_lines(result.err), expected_err);
    }
}

TEST(Batch, FilesGivenByName)
{
    std::mt19937 rng(32);
    const std::string root = fresh("named");
    const Picture plain = random_picture(12, 4, rng);
    const Picture upper = random_picture(20, 2, rng);
    const Picture nameless = random_picture(7, 7, rng);
    put(root + "/one/p.brush", plain.brush());
    put(root + "/two/p.BRUSH", upper.brush());
    put(root + "/three/picture", nameless.brush());
    put(root + "/tree/q.brush", upper.brush());
    const std::string out = root + "/out";
    const std::string missing = root + "/missing.brush";

    const run::Result result = batch({"--output-dir", out, root + "/one/p.brush", root + "/three/picture", missing,
                                      root + "/two/p.BRUSH", root + "/tree", root + "/tree/q.brush"});
    EXPECT_EQ(result.exit_code, 1);
    const std::map<std::string, std::string> expected = {
        {"p.pbm", plain.pbm()}, {"picture.pbm", nameless.pbm()}, {"q.pbm", upper.pbm()}};
    EXPECT_EQ(files_below(out), expected);
    // The missing file is reported as a single run reports it; the second
    // p and the second q are refused, the first kept.
    const std::string missing_err = single_run({}, missing).err;
    std::vector<std::string> expected_err = {missing_err.substr(0, missing_err.size() - 1),
                                             clash_line(root + "/two/p.BRUSH", out + "/p.pbm"),
                                             clash_line(root + "/tree/q.brush", out + "/q.pbm")};
    std::sort(expected_err.begin(), expected_err.end());
    EXPECT_EQ(sorted_lines(result.err), expected_err);
}

TEST(Batch, ASecondRunKeepsWhatIsThereAndForceReplacesIt)
{
    std::mt19937 rng(33);
    const std::string root = fresh("resume");
    std::map<std::string, std::string> expected;
    for (const char* name : {"a", "sub/b", "sub/deeper/c"}) {
        const Picture picture = random_picture(10, 10, rng);
        put(root + "/in/" + std::string(name) + ".brush", picture.brush());
        expected[std::string(name) + ".pbm"] = picture.pbm();
    }
    const std::string out = root + "/out";
    const std::vector<std::string> args = {"--output-dir=" + out, root + "/in"};

    run::Result result = batch(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "") << "silence on success";
    EXPECT_EQ(files_below(out), expected);

    // An image already there is neither read nor touched; a missing one is
    // made again.
    put(out + "/a.pbm", "kept as it is");
    fs::remove(out + "/sub/b.pbm");
    result = batch(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::map<std::string, std::string> kept = expected;
    kept["a.pbm"] = "kept as it is";
    EXPECT_EQ(files_below(out), kept);

    // Replaced, each keeping its permissions: a private image stays
    // private once made again.
    fs::permissions(out + "/a.pbm", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(out + "/sub/b.pbm", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::vector<std::string> forced = args;
    forced.insert(forced.begin(), "--force");
    result = batch(forced);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(files_below(out), expected);
    EXPECT_EQ(fs::status(out + "/a.pbm").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(out + "/sub/b.pbm").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // An image's name taken by a folder: that file fails, with or without
    // --force, and the rest is done.
    fs::remove(out + "/a.pbm");
    fs::create_directories(out + "/a.pbm/inside");
    fs::remove(out + "/sub/deeper/c.pbm");
    result = batch(forced);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "brushconv: " + root + "/in/a.brush: " + out + "/a.pbm: " + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(run::read_file(out + "/sub/deeper/c.pbm"), expected["sub/deeper/c.pbm"]);

    // A file where an image's folder would go: the folder is at fault, and
    // is named as a single run with -o names it.
    fs::remove_all(out + "/sub");
    put(out + "/sub", "a file where a folder would go");
    result = batch(forced);
    EXPECT_EQ(result.exit_code, 1);
    const std::string alone_err =
        run::brushconv({.args = {"-o", out + "/sub/b.pbm", root + "/in/sub/b.brush"}}).err;
    EXPECT_EQ(alone_err, "brushconv: " + out + "/sub/b.pbm: cannot write in the folder '" + out +
                             "/sub': " + std::strerror(ENOTDIR) + "\n");
    // The batch's line: the same words after the file's name.
    EXPECT_NE(result.err.find("brushconv: " + root + "/in/sub/b.brush: " + alone_err.substr(11)), std::string::npos)
        << result.err;
}

TEST(Batch, OneWorkerAndTwoMakeTheSameTree)
{
    std::mt19937 rng(34);
    const std::string root = fresh("workers");
    for (int i = 0; i < 60; ++i)
        put(root + "/in/f" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".brush",
            random_picture(1 + static_cast<int>(rng() % 70), 1 + static_cast<int>(rng() % 30), rng).brush());
    put(root + "/in/f1/broken.brush", "\x01\x01");
    for (const format_case& format : formats()) {
        SCOPED_TRACE(format.suffix);
        const run::Result one = batch({"-j", "1", "--output-dir=" + root + "/one", root + "/in"}, format.options);
        const run::Result two = batch({"-j2", "--output-dir=" + root + "/two", root + "/in"}, format.options);
        EXPECT_EQ(one.exit_code, 1);
        EXPECT_EQ(two.exit_code, 1);
        EXPECT_EQ(one.err, two.err);
        const auto made = files_below(root + "/one");
        EXPECT_EQ(made.size(), 60u);
        EXPECT_EQ(made, files_below(root + "/two"));
        fs::remove_all(root + "/one");
        fs::remove_all(root + "/two");
    }
}

// Whether any file below root is a worker's temporary file.
bool temporary_left(const std::string& root)
{
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".brushconv-", 0) == 0)
            return true;
    return false;
}

TEST(Batch, AStopSignalLeavesOnlyWholeImagesAndARerunCompletesTheTree)
{
    std::mt19937 rng(35);
    const std::string root = fresh("stopped");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const Picture picture = random_picture(64, 64, rng);
        char name_text[32];
        std::snprintf(name_text, sizeof name_text, "f%d/p%d", i % 10, i);
        const std::string name = name_text;
        put(root + "/in/" + name + ".brush", picture.brush());
        expected[name + ".pbm"] = picture.pbm();
    }
    // The three a user sends, and others that end a process unless caught.
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE, SIGALRM}) {
        SCOPED_TRACE(strsignal(stop));
        const std::string out = root + "/out";
        fs::remove_all(out);
        const std::vector<std::string> args = {"-j2", "--output-dir=" + out, root + "/in"};
        const run::Result stopped = run::brushconv({.args = args, .before_feeding = [&](pid_t batch_id) {
            // Stopped once some images are done, well before the end.
            for (int waited = 0; waited < 10000; ++waited) {
                std::error_code ignored;
                std::size_t done = 0;
                for (auto it = fs::recursive_directory_iterator(out, ignored);
                     it != fs::recursive_directory_iterator(); it.increment(ignored))
                    done += it->path().extension() == ".pbm";
                if (done >= 20)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            kill(batch_id, stop);
        }});
        EXPECT_EQ(stopped.signal, stop) << stopped.err;
        EXPECT_FALSE(temporary_left(out));
        const auto made = files_below(out);
        EXPECT_GE(made.size(), 20u);
        EXPECT_LT(made.size(), expected.size());
        for (const auto& [name, image] : made)
            EXPECT_EQ(image, expected[name]) << name << " is not whole";

        const run::Result rerun = run::brushconv({.args = args});
        EXPECT_EQ(rerun.exit_code, 0);
        EXPECT_EQ(rerun.err, "");
        EXPECT_TRUE(files_below(out) == expected) << "the rerun did not complete the tree";
    }
}

TEST(Batch, CommandLinesThatAreNotABatch)
{
    const std::string file = run::write_scratch_file("lone.brush", fixture::brush(1, 1, "\x80\x00"));
    const std::vector<std::vector<std::string>> wrong = {
        {"--force", file},
        {"-j", "2", file},
        {"--quiet", file},
        {"--output-dir=" + run::scratch_dir() + "/x", "-o", "a.pbm", file},
        {"--output-dir=" + run::scratch_dir() + "/x", "--output=a.pbm", file},
        {"--output-dir=" + run::scratch_dir() + "/x", "--output", "a.pbm", file},
        {"--output-dir=" + run::scratch_dir() + "/x"},
        {"--output-dir=" + run::scratch_dir() + "/x", "-"},
        {"--output-dir=" + run::scratch_dir() + "/x", "-j", "0", file},
        {"--output-dir=" + run::scratch_dir() + "/x", "-jmany", file},
        {"--output-dir=", file},
        {"--output-dir"},
    };
    // A batch never reads standard input, so a terminal there changes
    // nothing: a batch with no file is told it names none, not to
    // redirect standard input.
    for (const run::Input input : {run::Input::File, run::Input::Terminal})
        for (const std::vector<std::string>& args : wrong) {
            std::string shown = input == run::Input::Terminal ? "(a terminal as input) " : "";
            for (const std::string& arg : args)
                shown += arg + " ";
            SCOPED_TRACE(shown);
            const run::Result result = run::brushconv({.args = args, .input = input, .time_limit_seconds = 10});
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.out_size, 0u);
            EXPECT_NE(result.err.find("Try 'brushconv --help'"), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(run::scratch_dir() + "/x"));
        }
}


// --- what others and the inputs' names can do to a batch while it runs ------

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
    // Names no other tree holds: written, whichever tree they are in.
    const Picture alone = random_picture(3, 6, rng);
    const Picture deep_alone = random_picture(6, 3, rng);
    put(root + "/t2/only.BRUSH", alone.brush());
    put(root + "/t3/s/z.brush", deep_alone.brush());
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
        EXPECT_EQ(run::read_file(out + "/only.pbm"), alone.pbm());
        EXPECT_EQ(run::read_file(out + "/s/z.pbm"), deep_alone.pbm());
        std::vector<std::string> refused = {clash_line(root + "/t2/x.Brush", out + "/x.pbm"),
                                            clash_line(root + "/t2/s/y.BRUSH", out + "/s/y.pbm"),
                                            clash_line(root + "/t3/x.bRUSH", out + "/x.pbm"),
                                            clash_line(root + "/n/x.brush", out + "/x.pbm")};
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(sorted_lines(result.err), refused);
    }
}

// The folders an output is committed in: as this machine's, and, where the
// shim is built, as a file system without links, unnamed files or a rename
// that never replaces makes them (vfat, some network file systems), whose
// commit takes another path.
struct folder_kind {
    const char* name;
    std::vector<std::string> environment;
};

std::vector<folder_kind> folder_kinds()
{
    std::vector<folder_kind> kinds = {{"this machine's folders", {}}};
#if defined(LINKLESS_SHIM_PATH)
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer's runtime would refuse to come after the shim.
    kinds.push_back({"folders without links",
                     {"LD_PRELOAD=" LINKLESS_SHIM_PATH,
                      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}});
#endif
    return kinds;
}

// The batch looks for an image before converting its file, but what appears
// there meanwhile is kept all the same: only --force replaces. A file whose
// image is not there is placed and counted converted.
TEST(BatchKeep, AnImageThatAppearsWhileItsFileConvertsIsKept)
{
    std::mt19937 rng(72);
    const Picture picture = random_picture(12, 3, rng);
    const Picture other = random_picture(5, 4, rng);
    for (const folder_kind& kind : folder_kinds()) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (force ? ", --force" : ", without --force"));
            const std::string root = fresh("appears");
            const std::string gate = root + "/gate.brush";
            ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
            put(root + "/other.brush", other.brush());
            const std::string out = root + "/out";
            std::vector<std::string> args = {"-j1", "--output-dir=" + out, gate, root + "/other.brush"};
            if (force)
                args.insert(args.begin(), "--force");
            const run::Options options = {
                .args = args, .error_terminal = true, .environment = kind.environment, .time_limit_seconds = 20};
            const run::Result result = batch_while(options, [&] {
                // Open once the worker reads: the batch has looked by then.
                const int fd = open(gate.c_str(), O_WRONLY);
                put(out + "/gate.pbm", "someone else's");
                const std::string bytes = picture.brush();
                EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                close(fd);
            });
            EXPECT_EQ(result.exit_code, 0) << result.err;
            const std::string summary = force ? "2 files: 2 converted, 0 kept" : "2 files: 1 converted, 1 kept";
            EXPECT_NE(result.err.find("brushconv: " + summary + ", 0 failed, in "), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "a report beside the summary";
            const std::map<std::string, std::string> expected = {
                {"gate.pbm", force ? picture.pbm() : "someone else's"}, {"other.pbm", other.pbm()}};
            EXPECT_EQ(files_below(out), expected) << "an image lost, or a file left beside the images";
        }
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

// What a single run says of a file that fails, without the program's name.
std::string single_run_reason(const std::string& source)
{
    const std::string err = single_run({}, source).err;
    const std::string prefix = "brushconv: " + source + ": ";
    EXPECT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    return err.substr(prefix.size(), err.size() - prefix.size() - 1);
}

// The progress line, with the count of files done, the files found (" found
// so far" while the walk goes on) and the failures; the rate and the time left
// are not looked at.
std::string progress(const std::string& done, const std::string& failed)
{
    return "\rbrushconv: " + done + " of [0-9]+ files( found so far)?, " + failed + " failed, [^\r\n]*";
}

const std::string cleared = "\r +\r";

// Regular-expression text that matches text as it stands.
std::string literal(const std::string& text)
{
    std::string quoted;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c))
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// On a terminal the batch keeps one progress line, drawn over itself; a
// failure clears it, takes a line of its own and has it drawn again at
// once below; the summary takes its place at the end. One worker at a
// time, so that the files end in the order given.
TEST(Batch, ATerminalShowsOneProgressLineAndASummary)
{
    std::mt19937 rng(40);
    const std::string root = fresh("terminal");
    std::vector<std::string> args = {"-j1", "--output-dir=" + root + "/out"};
    for (const char* name : {"a", "b", "c", "d"}) {
        const std::string path = root + "/" + name + ".brush";
        put(path, std::string(name) == "b" ? "not a brush file" : random_picture(9, 3, rng).brush());
        args.push_back(path);
    }
    const std::string failure = "brushconv: " + root + "/b.brush: " + single_run_reason(root + "/b.brush") + "\n";
    const run::Result result = run::brushconv({.args = args, .error_terminal = true});
    EXPECT_EQ(result.exit_code, 1);
    const std::regex shown("^" + progress("1", "0") + cleared + literal(failure) + progress("2", "1") + "(" +
                           progress("[34]", "1") + ")*" + cleared +
                           "brushconv: 4 files: 3 converted, 0 kept, 1 failed, in [0-9]+:[0-9][0-9]\n$");
    EXPECT_TRUE(std::regex_match(result.err, shown)) << testing::PrintToString(result.err);
    EXPECT_EQ(files_below(root + "/out").size(), 3u);

    // Not on a terminal, or with --quiet: the failure alone.
    args.insert(args.begin(), "--force");
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "--quiet on a terminal" : "a file as standard error");
        std::vector<std::string> quiet = args;
        if (terminal)
            quiet.insert(quiet.begin(), "--quiet");
        const run::Result plain = run::brushconv({.args = quiet, .error_terminal = terminal});
        EXPECT_EQ(plain.exit_code, 1);
        EXPECT_EQ(plain.err, failure);
    }
}

// The shell's words that start the command under an open-file limit.
std::vector<std::string> with_open_files(int limit)
{
    return {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh"};
}

// Run short of descriptors, a file whose worker cannot be started is
// reported with the reason, leaves no image, and holds nothing that would
// fail the files after it for another reason. A worker takes its pending
// image and its message pipe's two ends at once, and the batch keeps one
// /dev/null for them all, above the three streams; -j is cut to what the
// limit allows, so that with room for one worker every file converts.
TEST(Batch, FilesThatCannotBeStartedForWantOfDescriptorsSayWhy)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper needs descriptors of its own";
    std::mt19937 rng(41);
    const std::string root = fresh("descriptors");
    std::vector<std::string> sources;
    std::map<std::string, std::string> images;
    for (const char* name : {"a", "b", "c", "d"}) {
        sources.push_back(root + "/" + name + ".brush");
        const Picture picture = put_picture(sources.back(), 11, 2, rng);
        images[std::string(name) + ".pbm"] = picture.pbm();
    }
    const struct {
        int limit;
        std::vector<std::string> converted;  // the others fail
    } cases[] = {
        // No room for the worker's message pipe: the parent says so.
        {5, {}},
        // Room for one worker: -j4 is cut to what the limit allows, and the
        // files convert one at a time.
        {7, {"a.pbm", "b.pbm", "c.pbm", "d.pbm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("open-file limit " + std::to_string(c.limit));
        const std::string out = root + "/out-" + std::to_string(c.limit);
        std::vector<std::string> args = {"-j4", "--output-dir=" + out};
        args.insert(args.end(), sources.begin(), sources.end());
        const run::Result result =
            run::brushconv({.args = args, .streams_only = true, .launcher = with_open_files(c.limit)});
        EXPECT_EQ(result.exit_code, c.converted.size() == sources.size() ? 0 : 1);
        std::map<std::string, std::string> expected;
        std::vector<std::string> expected_err;
        for (const std::string& source : sources) {
            const std::string image = fs::path(source).stem().string() + ".pbm";
            if (std::count(c.converted.begin(), c.converted.end(), image))
                expected[image] = images[image];
            else
                expected_err.push_back("brushconv: " + source + ": Too many open files");
        }
        EXPECT_EQ(sorted_lines(result.err), expected_err);
        EXPECT_EQ((fs::exists(out) ? files_below(out) : std::map<std::string, std::string>{}), expected);
    }
}

// With no -j, as many workers as the processors the batch may run on: on
// one, the four files go one at a time, under an open-file limit that
// fails a second worker at once (see above; the walk holds one more, its
// folder's).
TEST(Batch, TheDefaultWorkersAreAsManyAsTheProcessorsAllowed)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper needs descriptors of its own";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    std::mt19937 rng(42);
    const std::string root = fresh("one-processor");
    std::map<std::string, std::string> expected;
    for (const char* name : {"a", "b", "c", "d"}) {
        const Picture picture = put_picture(root + "/in/" + name + ".brush", 5, 5, rng);
        expected[std::string(name) + ".pbm"] = picture.pbm();
    }
    std::vector<std::string> launcher = {"taskset", "-c", std::to_string(first)};
    const std::vector<std::string> limited = with_open_files(8);
    launcher.insert(launcher.end(), limited.begin(), limited.end());
    const run::Result result =
        run::brushconv({.args = {"--output-dir=" + root + "/out", root + "/in"}, .streams_only = true, .launcher = launcher});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(files_below(root + "/out"), expected);
}

// After "--" every word is a file, though it looks like an option.
TEST(Batch, WordsAfterTheEndOfOptionsAreFiles)
{
    std::mt19937 rng(43);
    const std::string root = fresh("dashes");
    const Picture first = put_picture(root + "/-j2.brush", 6, 2, rng);
    const Picture second = put_picture(root + "/--force", 3, 4, rng);
    const run::Result result =
        run::brushconv({.args = {"--output-dir=out", "--", "-j2.brush", "--force"}, .cwd = root});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::map<std::string, std::string> expected = {{"-j2.pbm", first.pbm()}, {"--force.pbm", second.pbm()}};
    EXPECT_EQ(files_below(root + "/out"), expected);
}

// A tree's file whose image a file named before it, or the same tree given
// before, has written is refused; the first is kept.
TEST(Batch, ATreeAfterAFileOrItselfWritesNoImageTwice)
{
    std::mt19937 rng(44);
    const std::string root = fresh("twice");
    const Picture in_tree = put_picture(root + "/tree/x.brush", 8, 3, rng);
    const Picture named = put_picture(root + "/named/x.brush", 4, 6, rng);
    const struct {
        std::string name;
        std::vector<std::string> sources;
        std::string kept;
    } cases[] = {
        {"a named file, then a tree", {root + "/named/x.brush", root + "/tree"}, named.pbm()},
        {"one tree twice", {root + "/tree", root + "/tree"}, in_tree.pbm()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = root + "/out";
        fs::remove_all(out);
        std::vector<std::string> args = {"--output-dir=" + out};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        const run::Result result = run::brushconv({.args = args});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, clash_line(root + "/tree/x.brush", out + "/x.pbm") + "\n");
        EXPECT_EQ(files_below(out), (std::map<std::string, std::string>{{"x.pbm", c.kept}}));
    }
}

// The command called by another name says so in every line, its workers'
// included.
TEST(Batch, ReportsNameTheCommandAsItWasCalled)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper names the command itself";
    const std::string root = fresh("called");
    put(root + "/bad.brush", "not a brush file");
    const run::Result result =
        run::brushconv({.args = {"--output-dir=" + root + "/out", root + "/bad.brush"}, .argv0 = "bc"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "bc: " + root + "/bad.brush: " + single_run_reason(root + "/bad.brush") + "\n");
}

// The folders made for the images are a user's own folders, as mkdir makes
// them; one that cannot be made is reported with the reason mkdir gives.
TEST(Batch, FoldersMadeForImages)
{
    std::mt19937 rng(45);
    const std::string root = fresh("folders");
    const Picture picture = put_picture(root + "/in/deeper/a.brush", 7, 1, rng);
    const mode_t mask = umask(022);
    umask(mask);
    const std::string out = root + "/made/new";
    const run::Result made = run::brushconv({.args = {"--output-dir=" + out, root + "/in"}});
    EXPECT_EQ(made.exit_code, 0);
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(run::read_file(out + "/deeper/a.pbm"), picture.pbm());
    for (const std::string& folder : {root + "/made", out, out + "/deeper"}) {
        SCOPED_TRACE(folder);
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask);
    }

    // Below a folder the user may not write in.
    fs::create_directories(root + "/read-only");
    chmod(root.c_str(), 0755);
    chmod((root + "/read-only").c_str(), 0555);
    const std::string refused = root + "/read-only/new/sub";
    const run::Result result = run::brushconv(
        {.args = {"--output-dir=" + refused, root + "/in/deeper/a.brush"}, .launcher = run::as_unprivileged()});
    chmod((root + "/read-only").c_str(), 0755);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "brushconv: " + root + "/in/deeper/a.brush: " + refused + "/a.pbm: cannot write in the folder '" +
                              refused + "': Permission denied\n");
    EXPECT_FALSE(fs::exists(root + "/read-only/new"));
}

}  // namespace
