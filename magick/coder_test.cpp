// The coder module run by ImageMagick's own programs, found through
// MAGICK_CODER_MODULE_PATH (the build's coder folder, then the system's),
// against the command: the PBM image ImageMagick makes of each file must be
// the command's, byte for byte, and so must the PNG picture it makes of
// the command's PBM image.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

// A program and the words before its arguments: ImageMagick 7 runs every
// tool as a verb of one program ("magick identify").
std::vector<std::string> words_of(const std::string& command_line)
{
    std::vector<std::string> words;
    std::istringstream split(command_line);
    for (std::string word; std::getline(split, word, '|');)
        words.push_back(word);
    return words;
}

// An ImageMagick program run with our coder found first (and, in a
// sanitizer build, the sanitizers' runtimes loaded before the coder).
run::Options tool_options(const std::string& command_line, const std::vector<std::string>& args,
                          std::vector<std::string> environment = {})
{
    std::vector<std::string> words = words_of(command_line);
    run::Options options;
    options.program = words.front();
    options.args.assign(words.begin() + 1, words.end());
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.input = run::Input::Pipe;
    environment.push_back("MAGICK_CODER_MODULE_PATH=" CODER_PATH);
    if (*TOOL_PRELOAD) {
        environment.push_back("LD_PRELOAD=" TOOL_PRELOAD);
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    options.environment = environment;
    return options;
}

run::Result run_tool(const std::string& command_line, std::vector<std::string> args, const std::string& stdin_data = "",
                     std::vector<std::string> environment = {})
{
    run::Options options = tool_options(command_line, args, std::move(environment));
    options.stdin_data = stdin_data;
    return run::brushconv(options);
}

run::Result convert(std::vector<std::string> args, const std::string& stdin_data = "",
                    std::vector<std::string> environment = {})
{
    return run_tool(CONVERT, std::move(args), stdin_data, std::move(environment));
}

#define SKIP_WITHOUT_IMAGEMAGICK()                                                             \
    do {                                                                                       \
        if (std::string(CONVERT).empty())                                                      \
            GTEST_SKIP() << "ImageMagick's programs are not installed (Debian: " TOOLS_PACKAGE ")"; \
    } while (0)

// The command's PBM image of a file: the reference.
std::string command_pbm(const std::string& file)
{
    run::Options options;
    options.stdin_data = file;
    const run::Result result = run::brushconv(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

struct good_case {
    const char* name;
    std::string file;
    int width;
    int height;
};

std::vector<good_case> good_cases()
{
    const std::string rows40 = fixture::random_bytes(fixture::row_bytes(40) * 20, 1);
    return {
        {"black1x1", fixture::brush(1, 1, std::string("\x7f\xff", 2)), 1, 1},
        {"width15", fixture::brush(15, 3, fixture::random_bytes(2 * 3, 2)), 15, 3},
        {"width16", fixture::brush(16, 3, fixture::random_bytes(2 * 3, 3)), 16, 3},
        {"width17", fixture::brush(17, 3, fixture::random_bytes(4 * 3, 4)), 17, 3},
        {"size40x20", fixture::brush(40, 20, rows40), 40, 20},
        {"random300x200", fixture::brush(300, 200, fixture::random_bytes(fixture::row_bytes(300) * 200, 5)), 300, 200},
        {"row1000x1", fixture::brush(1000, 1, fixture::random_bytes(fixture::row_bytes(1000), 6)), 1000, 1},
        {"column1x1000", fixture::brush(1, 1000, fixture::random_bytes(2 * 1000, 7)), 1, 1000},
        // The rest of the picture white.
        {"cutInsideARow", fixture::brush(40, 20, rows40.substr(0, 6 * 7 + 3)), 40, 20},
        {"cutAmongTheUnusedBytes", fixture::brush(40, 20, "").substr(0, 10), 40, 20},
        {"trailingBytes", fixture::brush(40, 20, rows40 + "and then some"), 40, 20},
        {"unusedBytesSet", fixture::brush(40, 20, rows40, "0123456789"), 40, 20},
        // Its header starts as a WMF file does: 01 00 09 00.
        {"wmfLookAlike2304", fixture::brush(2304, 3, fixture::random_bytes(fixture::row_bytes(2304) * 3, 8)), 2304, 3},
    };
}

struct bad_case {
    const char* name;
    std::string file;
    const char* message;
};

// A file with one byte changed.
std::string with_byte(std::string file, std::size_t at, char value)
{
    file[at] = value;
    return file;
}

std::vector<bad_case> bad_cases()
{
    return {
        {"empty", "", "not a brush file (bad magic number 1)"},
        {"text", "hello, world\n", "not a brush file (bad magic number 1)"},
        {"badSecondByte", with_byte(fixture::brush(40, 20, ""), 1, '\x01'), "not a brush file (bad magic number 2)"},
        {"cutInsideTheSize", fixture::brush(40, 20, "").substr(0, 5),
         "truncated header: input ends inside the width or height"},
        {"width0", fixture::brush(0, 20, ""), "negative or zero image size"},
        {"height0", fixture::brush(40, 0, ""), "negative or zero image size"},
    };
}

// How ImageMagick is asked for a file: by its name, as the format before a
// name without the extension, or on standard input.
enum class way { name, format, standard_input };

run::Result read_as_pbm(const std::string& name, const std::string& file, way how)
{
    switch (how) {
    case way::name:
        return convert({run::write_scratch_file(name + ".brush", file), "pbm:-"});
    case way::format:
        return convert({"brush:" + run::write_scratch_file(name + ".data", file), "pbm:-"});
    case way::standard_input:
        break;
    }
    return convert({"brush:-", "pbm:-"}, file);
}

TEST(Coder, EveryFixtureReadsAsTheCommandConvertsIt)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    for (const good_case& c : good_cases()) {
        const std::string reference = command_pbm(c.file);
        for (const way how : {way::name, way::format, way::standard_input}) {
            SCOPED_TRACE(std::string(c.name) + " read " +
                         (how == way::name ? "by its name" : how == way::format ? "as brush:" : "from brush:-"));
            const run::Result r = read_as_pbm(c.name, c.file, how);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, reference);
        }
    }
}

TEST(Coder, BadFilesFailInTheDecodersWords)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    for (const bad_case& c : bad_cases()) {
        for (const way how : {way::name, way::standard_input}) {
            SCOPED_TRACE(std::string(c.name) + (how == way::name ? " by its name" : " from brush:-"));
            const run::Result r = read_as_pbm(c.name, c.file, how);
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// identify, in ping mode, gives the size and stops after the header: the
// largest image, which ImageMagick's policy would refuse to make, and
// which is no more than its header here, is identified all the same.
TEST(Coder, IdentifyGivesTheSizeFromTheHeader)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    std::vector<good_case> cases = good_cases();
    cases.push_back({"largest", fixture::brush(65535, 65535, ""), 65535, 65535});
    for (const good_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = run::write_scratch_file(c.name + std::string(".brush"), c.file);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const run::Result r = run_tool(IDENTIFY, {name});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(name + " BRUSH " + size + " " + size + "+0+0 1-bit Bilevel Gray ", 0), 0u) << r.out;
        const run::Result pinged = run_tool(IDENTIFY, {"-ping", "-format", "%m %wx%h %z\\n", name});
        EXPECT_EQ(pinged.out, "BRUSH " + size + " 1\n") << pinged.err;
    }
    for (const bad_case& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        const run::Result r = run_tool(IDENTIFY, {run::write_scratch_file(c.name + std::string(".brush"), c.file)});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The PNG picture made straight from the brush file is the one made from
// the command's PBM image (the time chunks left out, which say when each
// was made), so a PNG of either way is the same picture in the same form.
TEST(Coder, PngIsTheOneMadeFromTheCommandsPbm)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    const std::vector<std::string> no_dates = {"-define", "png:exclude-chunks=date,time"};
    for (const good_case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> direct = {run::write_scratch_file(c.name + std::string(".brush"), c.file)};
        direct.insert(direct.end(), no_dates.begin(), no_dates.end());
        direct.push_back("png:-");
        std::vector<std::string> piped = {"pbm:-"};
        piped.insert(piped.end(), no_dates.begin(), no_dates.end());
        piped.push_back("png:-");
        const run::Result from_brush = convert(direct);
        const run::Result from_pbm = convert(piped, command_pbm(c.file));
        EXPECT_EQ(from_brush.exit_code, 0) << from_brush.err;
        EXPECT_EQ(from_pbm.exit_code, 0) << from_pbm.err;
        EXPECT_FALSE(from_brush.out.empty());
        EXPECT_EQ(from_brush.out, from_pbm.out);
    }
}

// With the coder on the module path, ImageMagick's own formats still open:
// a PBM file and a PNG file, by name and by content.
TEST(Coder, ImageMagicksOwnFormatsStillOpen)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    const std::string reference = command_pbm(good_cases()[4].file);
    const std::string pbm = run::write_scratch_file("own.pbm", reference);
    const std::string png = run::scratch_dir() + "/own.png";
    ASSERT_EQ(convert({pbm, png}).exit_code, 0);
    const run::Result back = convert({png, "pbm:-"});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, reference);
    const run::Result by_content = convert({"-", "pbm:-"}, reference);
    EXPECT_EQ(by_content.out, reference);
}

// mogrify converts brush files in place of the originals' names.
TEST(Coder, MogrifyWritesAPictureBesideEachFile)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    const good_case c = good_cases()[4];
    const std::string file = run::write_scratch_file("mogrified.brush", c.file);
    const run::Result r = run_tool(MOGRIFY, {"-format", "pbm", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(run::read_file(run::scratch_dir() + "/mogrified.pbm"), command_pbm(c.file));
}

// Sizes are ImageMagick's policy's to allow, with its own message; a
// policy.xml on MAGICK_CONFIGURE_PATH lifts its limits, as the manual says.
TEST(Coder, ThePolicyDecidesTheSize)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    // Taller than both Debian's policies allow (16384 in ImageMagick 6,
    // 32768 in 7); no data, so white. Read as grey bytes: ImageMagick's own
    // PBM writer takes seconds over so many rows.
    const std::string name = run::write_scratch_file("tall.brush", fixture::brush(1, 40000, ""));
    const run::Result refused = convert({name, "gray:-"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("width or height exceeds limit"), std::string::npos) << refused.err;

    const std::string folder = run::scratch_dir() + "/policy";
    std::filesystem::create_directories(folder);
    run::write_scratch_file("policy/policy.xml",
                            "<policymap>\n"
                            "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
                            "</policymap>\n");
    const run::Result lifted = convert({name, "-depth", "8", "gray:-"}, "", {"MAGICK_CONFIGURE_PATH=" + folder});
    EXPECT_EQ(lifted.exit_code, 0) << lifted.err;
    EXPECT_TRUE(lifted.out == std::string(40000, '\xff')) << lifted.out.size() << " bytes";
}

// Where process pid has got in reading path: true once it has mapped the
// file into its memory, or read past the first mebibyte of it.
bool reading_under_way(pid_t pid, const std::string& path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos)
            return true;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error) != path)
            continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string key;
        long long pos = 0;
        if (info >> key >> pos && pos > (1 << 20))
            return true;
    }
    return false;
}

// A file cut while ImageMagick reads it is a file cut short, its rest
// white, not a crash: the coder reads through the C library's stream, not
// a mapping of the file, which ends the process with SIGBUS once the pages
// past the new end are touched.
TEST(Coder, AFileCutWhileReadEndsWhite)
{
    SKIP_WITHOUT_IMAGEMAGICK();
    const int width = 8000;
    const int height = 8000;
    const std::string path = run::write_scratch_file(
        "shrinking.brush", fixture::brush(width, height, std::string(fixture::row_bytes(width) * height, '\0')));
    // Read as grey bytes: ImageMagick 6's PBM writer asks for more memory
    // than its policy allows at this size.
    run::Options options = tool_options(CONVERT, {path, "-depth", "8", "gray:-"});
    bool cut = false;
    options.before_feeding = [&](pid_t child) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!reading_under_way(child, path) && std::chrono::steady_clock::now() < give_up)
            usleep(200);
        kill(child, SIGSTOP);
        cut = truncate(path.c_str(), 100000) == 0;
        kill(child, SIGCONT);
    };
    const run::Result r = run::brushconv(options);
    ASSERT_TRUE(cut);
    ASSERT_EQ(r.signal, 0);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::size_t row = width;
    ASSERT_EQ(r.out.size(), row * height);
    EXPECT_TRUE(r.out.compare(0, row, std::string(row, '\0')) == 0) << "the first row is black";
    EXPECT_TRUE(r.out.compare(r.out.size() - row, row, std::string(row, '\xff')) == 0) << "the last row is white";
}

}  // namespace
