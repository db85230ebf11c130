// End-to-end: PNG output, a named output that is whole or absent, and no
// binary image on a terminal.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

using fixture::Picture;
using fixture::random_picture;
using run::Input;
using run::Output;

namespace fs = std::filesystem;

// A folder of its own for each case, so that a stray file shows.
std::string fresh_folder(const std::string& name)
{
    const std::string path = run::scratch_dir() + "/" + name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

std::set<std::string> files_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

#if defined(BRUSHCONV_PNG)
// The output of a command, or "" if it fails.
std::string output_of(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[1 << 16];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        if (pclose(pipe) != 0)
            return "";
    }
    return out;
}

// The PNG at path as a raw PBM, read by Pillow, a decoder of its own: a
// one-bit greyscale image, 1 white, turned into PBM's 1 black with the
// unused bits of each row's last byte clear.
std::string pbm_by_pillow(const std::string& path)
{
    static const char* script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "im.load()\n"
        "assert im.mode == '1', im.mode\n"
        "w, h = im.size\n"
        "raw = im.tobytes()\n"
        "stride = (w + 7) // 8\n"
        "last = (0xff00 >> (w % 8 or 8)) & 0xff\n"
        "rows = bytearray()\n"
        "for y in range(h):\n"
        "    row = bytearray(b ^ 0xff for b in raw[y * stride:(y + 1) * stride])\n"
        "    row[-1] &= last\n"
        "    rows += row\n"
        "sys.stdout.buffer.write(b'P4\\n%d %d\\n' % (w, h) + bytes(rows))\n";
    const std::string script_path = run::write_scratch_file("pbm_by_pillow.py", script);
    return output_of("/usr/bin/python3 '" + script_path + "' '" + path + "'");
}

// A one-bit drawing whose rows the writer stores both ways, as they are
// and as differences from the row above: white with a slanting line
// (changing rows at their ends and inside), a black bar, a band of
// dithering and white rows, then rows each like the one above, at a width
// that leaves part of each row's last byte unused.
Picture drawing_picture()
{
    Picture picture{203, 90, std::string(fixture::row_bytes(203) * 90, '\xff')};
    const auto black = [&](int x, int y) {
        auto& byte = picture.data[static_cast<std::size_t>(y) * fixture::row_bytes(203) + x / 8];
        byte = static_cast<char>(byte & ~(0x80 >> (x % 8)));
    };
    for (int y = 0; y < 90; ++y) {
        if (y < 50)
            black(y * 4, y);
        if (y >= 10 && y < 40)
            for (int x = 100; x < 112; ++x)
                black(x, y);
        if (y >= 50 && y < 60)
            for (int x = y % 2; x < 203; x += 2)
                black(x, y);
        if (y >= 70)
            black(150, y);
    }
    return picture;
}

bool pngcheck_passes(const std::string& path) { return std::system(("pngcheck -q '" + path + "'").c_str()) == 0; }

TEST(Png, EveryPixelIsThePbms)
{
    std::mt19937 rng(61);
    const Picture odd = random_picture(17, 5, rng);
    Picture pads_set = random_picture(33, 4, rng);
    for (std::size_t i = 0; i < pads_set.data.size(); i += 6)  // three bytes a row hold 33 pixels
        pads_set.data[i + 4] = pads_set.data[i + 5] = '\xff';
    const Picture truncated = random_picture(40, 6, rng);
    const Picture trailing = random_picture(20, 3, rng);
    const Picture widest = random_picture(65535, 3, rng);
    const Picture tall = random_picture(100, 2000, rng);
    const Picture drawing = drawing_picture();
    // Kept per row, with rows as differences from the row above and rows as
    // they are (see PngFilters in the unit tests).
    const Picture lines = fixture::line_drawing(400, 2000, 100, {200, 600, 1000, 1400, 1800}, rng);
    // The writer compresses the first rows two ways at once and keeps one.
    // Noise comes out the same both ways, which keeps the rows per row:
    // after the first 128 KiB of rows when the image is larger than twice
    // that, else at its end, where this one fills a whole chunk first.
    const Picture noise_long = random_picture(4096, 1000, rng);
    const Picture noise_chunk = random_picture(4096, 511, rng);
    // Rows drawn from five, which each row as it is repeats far better.
    Picture five{1600, 3000, ""};
    const Picture patterns = random_picture(1600, 5, rng);
    const std::size_t row = fixture::row_bytes(1600);
    for (int y = 0; y < five.height; ++y)
        five.data += patterns.data.substr(rng() % 5 * row, row);
    const struct {
        std::string name;
        std::string brush;
        std::string pbm;
    } cases[] = {
        {"1 x 1", fixture::brush(1, 1, "\x7f\xff"), fixture::expected_pbm(1, 1, "\x7f\xff")},
        {"odd width", odd.brush(), odd.pbm()},
        {"7 wide", fixture::brush(7, 2, "\x55\x00\xaa\x00"), fixture::expected_pbm(7, 2, "\x55\x00\xaa\x00")},
        {"every pad bit set", pads_set.brush(), pads_set.pbm()},
        {"truncated: white from the cut", truncated.brush().substr(0, 16 + 13),
         fixture::expected_pbm(40, 6, truncated.data.substr(0, 13))},
        {"header only", fixture::brush(9, 3, ""), fixture::expected_pbm(9, 3, "")},
        {"bytes after the image", trailing.brush() + fixture::random_bytes(100, rng), trailing.pbm()},
        {"65535 wide", widest.brush(), widest.pbm()},
        {"more than one IDAT chunk", tall.brush(), tall.pbm()},
        {"a drawing, rows as they are and as differences", drawing.brush(), drawing.pbm()},
        {"a drawing of lines, kept per row", lines.brush(), lines.pbm()},
        {"both ways tried, then one kept", noise_long.brush(), noise_long.pbm()},
        {"both ways tried, a chunk full before the end", noise_chunk.brush(), noise_chunk.pbm()},
        {"both ways tried, then rows as they are kept", five.brush(), five.pbm()},
    };
    const std::string folder = fresh_folder("png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = run::write_scratch_file("png.brush", c.brush);
        // To standard output with --png, and to a file named .png.
        const run::Result streamed = run::brushconv({.args = {"--png", input}});
        EXPECT_EQ(streamed.exit_code, 0);
        EXPECT_EQ(streamed.err, "");
        const std::string path = folder + "/picture.png";
        const run::Result named = run::brushconv({.args = {"-o", path, input}});
        EXPECT_EQ(named.exit_code, 0);
        EXPECT_EQ(named.err, "");
        EXPECT_EQ(named.out_size, 0u);
        EXPECT_TRUE(run::read_file(path) == streamed.out) << "the two ways differ";
        EXPECT_TRUE(pngcheck_passes(path));
        EXPECT_TRUE(pbm_by_pillow(path) == c.pbm) << "the pixels differ";
    }
}

TEST(Png, AnImageWithoutRowsOrColumnsIsNoPng)
{
    const std::string folder = fresh_folder("empty");
    for (const auto& [width, height] : {std::pair{0, 3}, {5, 0}, {0, 0}}) {
        const std::string size = std::to_string(width) + " x " + std::to_string(height);
        SCOPED_TRACE(size);
        const std::string message =
            "brushconv: an image of " + size + " pixels cannot be a PNG, which needs at least one row and one column\n";
        const run::Result streamed = run::brushconv({.args = {"--png"}, .stdin_data = fixture::brush(width, height, "")});
        EXPECT_EQ(streamed.exit_code, 1);
        EXPECT_EQ(streamed.err, message);
        EXPECT_EQ(streamed.out_size, 0u);
        const run::Result named =
            run::brushconv({.args = {"-o", folder + "/empty.png"}, .stdin_data = fixture::brush(width, height, "")});
        EXPECT_EQ(named.exit_code, 1);
        EXPECT_EQ(named.err, message);
        EXPECT_EQ(files_in(folder), std::set<std::string>{});
    }
}
#else
TEST(Png, ABuildWithoutZlibSaysSo)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--png"}, {"-o", "picture.png"}}) {
        const run::Result result = run::brushconv({.args = args, .stdin_data = fixture::brush(1, 1, "")});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "brushconv: PNG output is not built into this brushconv (it was built without zlib)\n");
        EXPECT_EQ(result.out_size, 0u);
    }
}
#endif

// The output's format follows its name, and -o - is standard output.
TEST(Output, TheNameGivesTheFormat)
{
    std::mt19937 rng(67);
    const Picture picture = random_picture(21, 3, rng);
    const std::string input = run::write_scratch_file("named.brush", picture.brush());
    const std::string folder = fresh_folder("names");
    for (const char* name : {"a.pbm", "b.PBM", "c.Pbm"}) {
        SCOPED_TRACE(name);
        // Apart, joined as getopt joins a short option's value, and long.
        for (const std::string& option : {std::string("-o"), std::string("-oFILE"), std::string("--output=")}) {
            const std::string path = folder + "/" + name;
            std::vector<std::string> args = option == "-o"       ? std::vector<std::string>{"-o", path}
                                            : option == "-oFILE" ? std::vector<std::string>{"-o" + path}
                                                                 : std::vector<std::string>{"--output=" + path};
            args.push_back(input);
            const run::Result result = run::brushconv({.args = args});
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out_size, 0u);
            EXPECT_EQ(run::read_file(path), picture.pbm());
        }
    }
    const run::Result plain = run::brushconv({.args = {"--plain", "-o", folder + "/plain.pbm", input}});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(run::read_file(folder + "/plain.pbm").rfind("P1\n21 3\n", 0), 0u);
    const run::Result dash = run::brushconv({.args = {"-o", "-", input}});
    EXPECT_EQ(dash.exit_code, 0);
    EXPECT_EQ(dash.out, picture.pbm());
#if defined(BRUSHCONV_PNG)
    const run::Result png = run::brushconv({.args = {"-o", folder + "/UPPER.PNG", input}});
    EXPECT_EQ(png.exit_code, 0);
    EXPECT_EQ(run::read_file(folder + "/UPPER.PNG").substr(0, 8), "\x89PNG\r\n\x1a\n");
#endif
    std::set<std::string> expected{"a.pbm", "b.PBM", "c.Pbm", "plain.pbm"};
#if defined(BRUSHCONV_PNG)
    expected.insert("UPPER.PNG");
#endif
    EXPECT_EQ(files_in(folder), expected);
}

TEST(Output, OptionsThatDoNotFitTogether)
{
    const std::string usage =
        "usage: brushconv [--plain] [--png] [-o FILE] [--] [brushfile]\nTry 'brushconv --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-o", "picture.jpg"},
         "cannot tell the image format from the name 'picture.jpg': name the output NAME.png or NAME.pbm"},
        {{"-o", "png"}, "cannot tell the image format from the name 'png': name the output NAME.png or NAME.pbm"},
        {{"-o"}, "option '-o' needs the output's file name"},
        {{"--output="}, "option '--output=' needs the output's file name"},
        {{"-o", "a.pbm", "-o", "b.pbm"}, "more than one output named: 'b.pbm' is the second"},
#if defined(BRUSHCONV_PNG)
        {{"--png", "-o", "a.pbm"}, "--png asks for a PNG, but 'a.pbm' names a PBM file"},
        {{"--png", "--plain"}, "--plain is a variant of PBM, and a PNG has none"},
        {{"--plain", "-o", "a.png"}, "--plain is a variant of PBM, and a PNG has none"},
#endif
    };
    const std::string folder = fresh_folder("misused");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run::Result result =
            run::brushconv({.args = c.args, .stdin_data = fixture::brush(1, 1, ""), .cwd = folder});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "brushconv: " + c.message + "\n" + usage);
        EXPECT_EQ(result.out_size, 0u);
        EXPECT_EQ(result.stdin_offset, 0);
    }
    EXPECT_EQ(files_in(folder), std::set<std::string>{});
}

// Every way a run can fail leaves nothing at the output's name, or the file
// that was there as it was, and no temporary file.
TEST(Output, TheNamedFileIsWholeOrAbsent)
{
    std::mt19937 rng(71);
    const Picture picture = random_picture(300, 200, rng);
    const std::string old_content = "the file that was there";
    // Writes beyond a few blocks fail (the limit counts 512-byte blocks in
    // dash, 1024 in bash): a full disk, as far as the run can tell.
    const std::vector<std::string> small_disk = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "sh"};
    const struct {
        std::string name;
        std::string input;
        Input way_in;
        std::vector<std::string> launcher;
        std::string err;
    } cases[] = {
        {"bad header", "\x02" + picture.brush(), Input::File, {}, "not a brush file (bad magic number 1)"},
        {"truncated header", picture.brush().substr(0, 5), Input::File, {},
         "truncated header: input ends inside the width or height"},
        {"read error", picture.brush().substr(0, 500), Input::Stalled, {}, "read error: Resource temporarily unavailable"},
        {"full disk", picture.brush(), Input::File, small_disk, "write error: File too large"},
    };
    for (const char* format : {"pbm", "png"}) {
#if !defined(BRUSHCONV_PNG)
        if (std::string(format) == "png")
            continue;
#endif
        for (const auto& c : cases) {
            for (bool existing : {false, true}) {
                SCOPED_TRACE(c.name + std::string(" to ") + format + (existing ? ", over a file" : ""));
                const std::string folder = fresh_folder("failures");
                const std::string path = folder + "/out." + format;
                if (existing)
                    run::write_scratch_file("failures/out." + std::string(format), old_content);
                const run::Result result = run::brushconv(
                    {.args = {"-o", path}, .input = c.way_in, .stdin_data = c.input, .launcher = c.launcher});
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_EQ(result.err, "brushconv: " + c.err + "\n");
                EXPECT_EQ(result.out_size, 0u);
                if (existing) {
                    EXPECT_EQ(files_in(folder), std::set<std::string>{"out." + std::string(format)});
                    EXPECT_EQ(run::read_file(path), old_content);
                } else {
                    EXPECT_EQ(files_in(folder), std::set<std::string>{});
                }
            }
        }
    }
}

// Success replaces the file that was there: the name gets a new file, which
// keeps the old one's permission bits, owner and group where the process
// may set them, and no link to the old file sees the new content.
TEST(Output, AReplacedFileKeepsItsPermissions)
{
    std::mt19937 rng(83);
    const Picture picture = random_picture(30, 7, rng);
    const std::string input = run::write_scratch_file("replaced.brush", picture.brush());
    const bool root = geteuid() == 0;
    const struct {
        std::string name;
        mode_t mode;
        bool other_owner;   // the old file belongs to user and group 65534
        bool unprivileged;  // the command runs as user 65534, in no group 0
        gid_t group;        // the old file's group when other_owner
        mode_t expected;
    } cases[] = {
        {"private", 0600, false, false, 0, 0600},
        {"group readable", 0640, false, false, 0, 0640},
        {"executable", 0755, false, false, 0, 0755},
        {"read-only", 0444, false, false, 0, 0444},
        {"another user's, by root", 0640, true, false, 65534, 0640},
        // The owner may not give the file a group it is not in: the group's
        // bits would go to its own group, and are dropped.
        {"a group the user is not in", 0660, true, true, 0, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.other_owner || c.unprivileged) && !root) {
            std::printf("skipped '%s': needs root to set the old file's owner\n", c.name.c_str());
            continue;
        }
        const std::string folder = fresh_folder("replaced");
        chmod(folder.c_str(), 0777);
        const std::string path = folder + "/out.pbm";
        run::write_scratch_file("replaced/out.pbm", "old");
        ASSERT_EQ(link(path.c_str(), (folder + "/hard-link").c_str()), 0);
        if (c.other_owner) {
            ASSERT_EQ(chown(path.c_str(), 65534, c.group), 0);
        }
        chmod(path.c_str(), c.mode);
        const run::Result result = run::brushconv(
            {.args = {"-o", path, input}, .launcher = c.unprivileged ? run::as_unprivileged() : std::vector<std::string>{}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(run::read_file(path), picture.pbm());
        EXPECT_EQ(run::read_file(folder + "/hard-link"), "old");
        EXPECT_EQ(files_in(folder), (std::set<std::string>{"hard-link", "out.pbm"}));
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.expected);
        EXPECT_EQ(info.st_nlink, 1u);
        if (c.other_owner) {
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(info.st_gid, c.unprivileged ? 65534u : c.group);
        }
    }

    // A new file gets the mode of any new file, and a symbolic link is
    // replaced, not followed.
    const std::string folder = fresh_folder("new");
    const mode_t mask = umask(022);
    umask(mask);
    run::write_scratch_file("new/target.pbm", "old");
    fs::create_symlink("target.pbm", folder + "/link.pbm");
    for (const char* name : {"fresh.pbm", "link.pbm"}) {
        SCOPED_TRACE(name);
        const run::Result result = run::brushconv({.args = {"-o", folder + "/" + name, input}});
        EXPECT_EQ(result.exit_code, 0);
        struct stat info {};
        ASSERT_EQ(lstat((folder + "/" + name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }
    EXPECT_EQ(run::read_file(folder + "/target.pbm"), "old");
}

// Whatever the run was started with closed among its standard streams, the
// named output is made, and nothing else.
TEST(Output, ClosedStandardStreams)
{
    std::mt19937 rng(89);
    const Picture picture = random_picture(40, 9, rng);
    const std::string input = run::write_scratch_file("streams.brush", picture.brush());
    for (const std::string closing : {"<&-", ">&-", "2>&-", "<&- >&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        // A wrapper (a memory checker) reports on standard error: its own
        // closed is the wrapper's failure, not the command's.
        if (run::wrapped() && closing.find("2>&-") != std::string::npos)
            continue;
        const std::string folder = fresh_folder("streams");
        const run::Result result =
            run::brushconv({.args = {"-o", folder + "/out.pbm", input},
                            .launcher = {"/bin/sh", "-c", "exec \"$@\" " + closing, "sh"}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(run::read_file(folder + "/out.pbm"), picture.pbm());
        EXPECT_EQ(files_in(folder), std::set<std::string>{"out.pbm"});
    }
}

// Started with SIGCHLD ignored, which would let the system reap a child
// unseen: the process that puts the files in place still waits for each
// child and takes its status, in a single run and in a batch.
TEST(Output, ChildrenAreWaitedForWithSigchldIgnoredAtStart)
{
    std::mt19937 rng(97);
    const Picture picture = random_picture(24, 7, rng);
    const std::string good = run::write_scratch_file("reaped.brush", picture.brush());
    const std::string bad = run::write_scratch_file("reaped-bad.brush", "\x02" + picture.brush());
    const struct {
        const char* name;
        std::vector<std::string> args;  // after the output, which is FOLDER
        int exit_code;
        std::string err;
        std::set<std::string> files;
    } cases[] = {
        {"-o, converted", {"-o", "FOLDER/out.pbm", good}, 0, "", {"out.pbm"}},
        {"-o, failed", {"-o", "FOLDER/out.pbm", bad}, 1,
         "brushconv: " + bad + ": not a brush file (bad magic number 1)\n", {}},
        {"a batch", {"--quiet", "--output-dir=FOLDER", good}, 0, "", {"reaped.pbm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = fresh_folder("reaped");
        std::vector<std::string> args;
        for (std::string arg : c.args) {
            if (const std::size_t at = arg.find("FOLDER"); at != std::string::npos)
                arg.replace(at, 6, folder);
            args.push_back(arg);
        }
        const run::Result result =
            run::brushconv({.args = args, .launcher = {"/bin/bash", "-c", "trap '' CHLD; exec \"$@\"", "bash"}});
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files_in(folder), c.files);
        for (const std::string& file : c.files)
            EXPECT_EQ(run::read_file(folder + "/" + file), picture.pbm());
    }
}

TEST(Output, ASignalMidRunLeavesNothing)
{
    std::mt19937 rng(73);
    const Picture picture = random_picture(64, 64, rng);
    // Every signal that ends a process by default and can be caught. A
    // wrapper (a memory checker) keeps the fault signals, SIGSYS, SIGSTKFLT
    // and the last real-time one for itself.
    std::vector<int> signals = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
                                SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT};
#if defined(__linux__)
    signals.insert(signals.end(), {SIGIO, SIGPWR, SIGRTMIN});
#endif
    if (!run::wrapped()) {
        signals.insert(signals.end(), {SIGSYS, SIGTRAP, SIGBUS, SIGSEGV, SIGFPE, SIGILL});
#if defined(__linux__)
        signals.insert(signals.end(), {SIGSTKFLT, SIGRTMAX});
#endif
    }
    for (int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        const std::string folder = fresh_folder("signalled");
        run::write_scratch_file("signalled/out.pbm", "kept");
        // Half the input, then the signal while the run waits for the rest:
        // its temporary file exists by then.
        const run::Result result = run::brushconv(
            {.args = {"-o", folder + "/out.pbm"},
             .input = Input::Pipe,
             .stdin_data = picture.brush(),
             .before_feeding = [&](pid_t child) {
                 for (int tries = 0; tries < 5000 && files_in(folder).size() < 2; ++tries)
                     usleep(1000);
                 EXPECT_EQ(files_in(folder).size(), 2u) << "no temporary file appeared";
                 kill(child, signal_number);
             }});
        EXPECT_EQ(result.signal, signal_number);
        EXPECT_FALSE(result.core_dumped);
        EXPECT_EQ(files_in(folder), std::set<std::string>{"out.pbm"});
        EXPECT_EQ(run::read_file(folder + "/out.pbm"), "kept");
    }
}

#if defined(__linux__)
// A child that crashes with cores enabled dumps its core; the process that
// stays behind to put the file in place ends by the same signal without
// one of its own.
TEST(Output, OnlyTheConvertingProcessDumpsACore)
{
    if (run::wrapped() || run::read_file("/proc/sys/kernel/core_pattern").rfind("|", 0) == 0)
        GTEST_SKIP() << "needs cores written to files, and no wrapper";
    // The run lifts its limit on a core's size, which needs the hard limit
    // unset (sudo, for one, sets it to 0).
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max != RLIM_INFINITY)
        GTEST_SKIP() << "needs no hard limit on the size of a core";
    std::mt19937 rng(97);
    const Picture picture = random_picture(64, 64, rng);
    const std::string folder = fresh_folder("core");
    const run::Result result = run::brushconv(
        {.args = {"-o", folder + "/out.pbm"},
         .input = Input::Pipe,
         .stdin_data = picture.brush(),
         .cwd = folder,
         .launcher = {"/bin/sh", "-c", "ulimit -c unlimited && exec \"$@\"", "sh"},
         .before_feeding = [&](pid_t parent) {
             const std::string children = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                          "/children";
             long converting = 0;
             for (int tries = 0; tries < 5000 && converting == 0; ++tries) {
                 converting = std::atol(run::read_file(children).c_str());
                 if (converting == 0)
                     usleep(1000);
             }
             ASSERT_NE(converting, 0) << "no converting process appeared";
             kill(static_cast<pid_t>(converting), SIGQUIT);
         }});
    EXPECT_EQ(result.signal, SIGQUIT);
    EXPECT_FALSE(result.core_dumped);
    EXPECT_EQ(files_in(folder).count("out.pbm"), 0u);
}
#endif

// The temporary file's name is tried a hundred times over names left by an
// earlier run of the same process id (a kill -9); never more.
TEST(Output, LeftoverTemporaryFiles)
{
    std::mt19937 rng(101);
    const Picture picture = random_picture(12, 4, rng);
    const std::string input = run::write_scratch_file("leftover.brush", picture.brush());
    for (int left : {1, 99, 100}) {
        SCOPED_TRACE(std::to_string(left) + " names taken");
        const std::string folder = fresh_folder("leftover");
        // The shell's process id is the command's, which exec keeps.
        const std::string leave = "i=0; while [ $i -lt " + std::to_string(left) +
                                  " ]; do : > \"$0/.brushconv-$$-$i.tmp\"; i=$((i+1)); done; exec \"$@\"";
        const run::Result result =
            run::brushconv({.args = {"-o", folder + "/out.pbm", input}, .launcher = {"/bin/sh", "-c", leave, folder}});
        const std::size_t left_behind = static_cast<std::size_t>(left);
        if (left < 100) {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(run::read_file(folder + "/out.pbm"), picture.pbm());
            EXPECT_EQ(files_in(folder).size(), left_behind + 1);
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "brushconv: " + folder + "/out.pbm: cannot write in the folder '" + folder +
                                      "': File exists\n");
            EXPECT_EQ(files_in(folder).size(), left_behind);
        }
    }
}

TEST(Output, AFolderThatCannotTakeTheFile)
{
    const std::string folder = fresh_folder("unwritable");
    fs::create_directory(folder + "/is-a-folder.pbm");
    // A folder that cannot be written, though the file in it can.
    fs::create_directory(folder + "/read-only");
    run::write_scratch_file("unwritable/read-only/out.pbm", "kept");
    chmod((folder + "/read-only/out.pbm").c_str(), 0666);
    chmod((folder + "/read-only").c_str(), 0555);
    run::write_scratch_file("unwritable/a-file", "");
    const struct {
        std::string path;
        std::string err;
        std::string cwd;
    } cases[] = {
        {folder + "/no/such/folder/out.png",
         "cannot write in the folder '" + folder + "/no/such/folder': No such file or directory", ""},
        {folder + "/a-file/out.png", "cannot write in the folder '" + folder + "/a-file': Not a directory", ""},
        {folder + "/read-only/out.pbm", "cannot write in the folder '" + folder + "/read-only': Permission denied",
         ""},
        {"out.pbm", "cannot write in the folder '.': Permission denied", folder + "/read-only"},
        {folder + "/is-a-folder.pbm", "Is a directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const run::Result result = run::brushconv(
            {.args = {"-o", c.path}, .stdin_data = fixture::brush(1, 1, ""), .cwd = c.cwd, .launcher = run::as_unprivileged()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "brushconv: " + c.path + ": " + c.err + "\n");
        EXPECT_EQ(result.stdin_offset, 0) << "nothing is read";
    }
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"a-file", "is-a-folder.pbm", "read-only"}));
    EXPECT_EQ(files_in(folder + "/read-only"), std::set<std::string>{"out.pbm"});
    EXPECT_EQ(run::read_file(folder + "/read-only/out.pbm"), "kept");
    chmod((folder + "/read-only").c_str(), 0755);
}

// Any name the system can take: the longest path, and the longest name in a
// folder.
TEST(Output, LongNames)
{
    std::mt19937 rng(103);
    const Picture picture = random_picture(10, 3, rng);
    const std::string input = run::write_scratch_file("long.brush", picture.brush());
    const std::string root = fresh_folder("long");
    // Folders down to a path of PATH_MAX - 1 bytes with a short file name
    // at the end: a temporary name longer than the file's would not fit.
    const std::string file_name = "/x.pbm";
    const std::size_t folder_length = PATH_MAX - 1 - file_name.size();
    std::string deep = root;
    while (deep.size() + 201 < folder_length - 2)
        deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(folder_length - deep.size() - 1, 'd');
    fs::create_directories(deep);
    const std::string cases[] = {
        deep + file_name,
        root + "/" + std::string(NAME_MAX - 4, 'n') + ".pbm",
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path.size());
        const run::Result result = run::brushconv({.args = {"-o", path, input}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err.substr(0, 200), "");
        EXPECT_EQ(run::read_file(path), picture.pbm());
    }
    EXPECT_EQ(cases[0].size(), static_cast<std::size_t>(PATH_MAX - 1));
}

TEST(Output, NoBinaryImageOnATerminal)
{
    std::mt19937 rng(79);
    const Picture picture = random_picture(9, 2, rng);
    const std::string refused =
        "brushconv: not writing a binary image to a terminal: redirect standard output to a file, or name one "
        "with -o FILE (-o picture.png, say)\n";
    std::vector<std::vector<std::string>> binary = {{}, {"-o", "-"}};
#if defined(BRUSHCONV_PNG)
    binary.push_back({"--png"});
#endif
    for (const auto& args : binary) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run::Result result =
            run::brushconv({.args = args, .stdin_data = picture.brush(), .output = Output::Terminal});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, refused);
        EXPECT_EQ(result.out_size, 0u);
        EXPECT_EQ(result.stdin_offset, 0);
    }
    // Text still goes there, and a named file is no terminal.
    const run::Result plain =
        run::brushconv({.args = {"--plain"}, .stdin_data = picture.brush(), .output = Output::Terminal});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out.rfind("P1\r\n9 2\r\n", 0), 0u) << "a terminal turns \\n into \\r\\n";
    const std::string folder = fresh_folder("terminal");
    const run::Result named = run::brushconv(
        {.args = {"-o", folder + "/out.pbm"}, .stdin_data = picture.brush(), .output = Output::Terminal});
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_EQ(run::read_file(folder + "/out.pbm"), picture.pbm());
}

}  // namespace
