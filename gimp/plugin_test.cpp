// The plug-in run by GIMP itself, headless, from the build's plug-in folder
// added to GIMP's own through a gimprc, in a fresh profile: each test starts
// GIMP once and has it open files and save what it made as PGM images,
// which are compared with the command's pixels. What GIMP made of each
// image (base type, precision, layers, alpha) is written into the saved
// file's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

#define SKIP_WITHOUT_GIMP()                                                          \
    do {                                                                             \
        if (std::string(GIMP_CONSOLE).empty())                                       \
            GTEST_SKIP() << "GIMP is not installed (Debian: gimp, for gimp-console)"; \
    } while (0)

// A grey picture: one byte a pixel, 0 black to 255 white.
struct grey {
    int width = 0;
    int height = 0;
    std::string pixels;
    bool operator==(const grey&) const = default;
};

std::ostream& operator<<(std::ostream& out, const grey& g)
{
    return out << g.width << " x " << g.height << " grey picture";
}

// Reads a header number of a PNM image, past white space and comments.
int pnm_number(const std::string& data, std::size_t& at)
{
    for (;;) {
        while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at])))
            ++at;
        if (at < data.size() && data[at] == '#') {
            while (at < data.size() && data[at] != '\n')
                ++at;
            continue;
        }
        break;
    }
    int number = 0;
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])))
        number = number * 10 + (data[at++] - '0');
    return number;
}

// A raw PGM image (maxval 255) as GIMP saves it, or an empty picture.
grey read_pgm(const std::string& path)
{
    const std::string data = run::read_file(path);
    grey g;
    if (data.rfind("P5", 0) != 0)
        return g;
    std::size_t at = 2;
    g.width = pnm_number(data, at);
    g.height = pnm_number(data, at);
    if (pnm_number(data, at) != 255)
        return {};
    g.pixels = data.substr(at + 1);
    return g;
}

// The command's PBM image of a file, as grey.
grey command_grey(const std::string& file)
{
    run::Options options;
    options.stdin_data = file;
    const run::Result r = run::brushconv(options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::size_t at = 2;
    grey g;
    g.width = pnm_number(r.out, at);
    g.height = pnm_number(r.out, at);
    ++at;
    const std::size_t row_bytes = (static_cast<std::size_t>(g.width) + 7) / 8;
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            const auto byte = static_cast<unsigned char>(r.out[at + y * row_bytes + x / 8]);
            g.pixels += (byte >> (7 - x % 8)) & 1 ? '\0' : '\xff';
        }
    return g;
}

// A picture's pixels as brush data, for the reference's box averages.
std::string as_brush_data(const grey& g)
{
    std::string data(fixture::row_bytes(g.width) * static_cast<std::size_t>(g.height), '\0');
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            if (g.pixels[static_cast<std::size_t>(y) * g.width + x])
                data[y * fixture::row_bytes(g.width) + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    return data;
}

struct good_case {
    const char* name;
    std::string file;
    bool by_content;  // whether its first bytes alone make it a brush file
};

std::vector<good_case> good_cases()
{
    const std::string rows40 = fixture::random_bytes(fixture::row_bytes(40) * 20, 1);
    return {
        {"black1x1", fixture::brush(1, 1, std::string("\x7f\xff", 2)), true},
        {"width15", fixture::brush(15, 3, fixture::random_bytes(2 * 3, 2)), true},
        {"width16", fixture::brush(16, 3, fixture::random_bytes(2 * 3, 3)), true},
        {"width17", fixture::brush(17, 3, fixture::random_bytes(4 * 3, 4)), true},
        {"size40x20", fixture::brush(40, 20, rows40), true},
        {"random300x200", fixture::brush(300, 200, fixture::random_bytes(fixture::row_bytes(300) * 200, 5)), true},
        {"row1000x1", fixture::brush(1000, 1, fixture::random_bytes(fixture::row_bytes(1000), 6)), true},
        {"column1x1000", fixture::brush(1, 1000, fixture::random_bytes(2 * 1000, 7)), true},
        // The rest of the picture white.
        {"cutInsideARow", fixture::brush(40, 20, rows40.substr(0, 6 * 7 + 3)), true},
        // Too short for GIMP's magic test, which needs the whole header.
        {"cutAmongTheUnusedBytes", fixture::brush(40, 20, "").substr(0, 10), false},
        {"trailingBytes", fixture::brush(40, 20, rows40 + "and then some"), true},
        // Not a brush file by its first bytes, which the magic asks to be zero.
        {"unusedBytesSet", fixture::brush(40, 20, rows40, "0123456789"), false},
        // Its header starts as a WMF file does: 01 00 09 00.
        {"wmfLookAlike2304", fixture::brush(2304, 3, fixture::random_bytes(fixture::row_bytes(2304) * 3, 8)), true},
        // Taken for a WMF file by its first bytes alone: only its name makes
        // it a brush file.
        {"wmfLookAlikeUnusedBytesSet",
         fixture::brush(2304, 3, fixture::random_bytes(fixture::row_bytes(2304) * 3, 9), "0123456789"), false},
    };
}

struct bad_case {
    const char* name;
    std::string file;
    const char* message;
};

std::vector<bad_case> bad_cases()
{
    return {
        {"empty", "", "not a brush file (bad magic number 1)"},
        {"text", "hello, world\n", "not a brush file (bad magic number 1)"},
        {"badSecondByte", fixture::brush(40, 20, "").replace(1, 1, "\x01"), "not a brush file (bad magic number 2)"},
        {"cutInsideTheSize", fixture::brush(40, 20, "").substr(0, 5),
         "truncated header: input ends inside the width or height"},
        {"width0", fixture::brush(0, 20, ""), "the brush image is 0 x 20 pixels: there is nothing to open"},
        {"height0", fixture::brush(40, 0, ""), "the brush image is 40 x 0 pixels: there is nothing to open"},
        {"overTheCap", fixture::brush(16385, 16384, ""),
         "a 16385 x 16384 brush image is too large to open: this plug-in opens images of at most 16384 x 16384 "
         "pixels"},
    };
}

std::string folder() { return run::scratch_dir(); }

// The batch commands, in the language of the GIMP under test: Script-Fu for
// GIMP 2.10 (Debian 12 has no Python-Fu), Python for GIMP 3.
#if GIMP_MAJOR >= 3
// GIMP 3 stops at the first batch command that fails: each one reports its
// failure itself and goes on.
std::string python(const std::string& body)
{
    return "import sys\nimport gi\ngi.require_version('Gimp', '3.0')\nfrom gi.repository import Gimp, Gio\ntry:\n" +
           body + "except Exception as error:\n    print(error, file=sys.stderr)\n";
}

// Opens a file and saves it as out-bBASE-pPRECISION-lLAYERS-aALPHA.pgm.
std::string open_and_save(const std::string& in, const std::string& out)
{
    return python("    image = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path('" + in +
                  "'))\n"
                  "    layers = image.get_layers()\n"
                  "    name = '" + out + "-b%d-p%d-l%d-a%d.pgm' % (int(image.get_base_type()), "
                  "int(image.get_precision()), len(layers), int(layers[0].has_alpha()))\n"
                  "    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(name), None)\n"
                  "    image.delete()\n");
}

// Previews a file and saves the preview as out-WIDTHxHEIGHT.pgm, with the
// size of the image it says it previewed.
std::string preview_and_save(const std::string& in, int size, const std::string& out)
{
    return python("    procedure = Gimp.get_pdb().lookup_procedure('file-brush-load-thumb')\n"
                  "    config = procedure.create_config()\n"
                  "    config.set_property('file', Gio.File.new_for_path('" + in + "'))\n"
                  "    config.set_property('thumb-size', " + std::to_string(size) + ")\n"
                  "    r = procedure.run(config)\n"
                  "    image = r.index(1)\n"
                  "    name = '" + out + "-%dx%d.pgm' % (r.index(2), r.index(3))\n"
                  "    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(name), None)\n"
                  "    image.delete()\n");
}

const std::vector<std::string> interpreter = {"--batch-interpreter=python-fu-eval", "--quit"};
const std::vector<std::string> quit = {};
const char* profile_variable = "GIMP3_DIRECTORY";
#else
std::string open_and_save(const std::string& in, const std::string& out)
{
    return "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"" + in + "\" \"" + in +
           "\"))) (layer (car (gimp-image-get-active-layer image)))) (file-pgm-save RUN-NONINTERACTIVE image layer "
           "(string-append \"" + out +
           "-b\" (number->string (car (gimp-image-base-type image))) \"-p\" (number->string (car "
           "(gimp-image-get-precision image))) \"-l\" (number->string (car (gimp-image-get-layers image))) \"-a\" "
           "(number->string (car (gimp-drawable-has-alpha layer))) \".pgm\") \"out.pgm\" 1) (gimp-image-delete "
           "image))";
}

std::string preview_and_save(const std::string& in, int size, const std::string& out)
{
    return "(let* ((r (file-brush-load-thumb \"" + in + "\" " + std::to_string(size) +
           ")) (image (car r)) (layer (car (gimp-image-get-active-layer image)))) (file-pgm-save RUN-NONINTERACTIVE "
           "image layer (string-append \"" + out +
           "-\" (number->string (cadr r)) \"x\" (number->string (caddr r)) \".pgm\") \"out.pgm\" 1) "
           "(gimp-image-delete image))";
}

const std::vector<std::string> interpreter = {};
const std::vector<std::string> quit = {"-b", "(gimp-quit 0)"};
const char* profile_variable = "GIMP2_DIRECTORY";
#endif

// What GIMP's PBM loader makes, and the plug-in must: grey (1), 8 bits
// with the sRGB curve (150), one layer, no alpha.
const std::string as_pbm = "-b1-p150-l1-a0.pgm";

// Runs GIMP once on the commands given, in a profile of its own.
run::Result run_gimp(const std::vector<std::string>& commands)
{
    static int serial = 0;
    const std::string base = folder() + "/gimp-" + std::to_string(++serial);
    std::filesystem::create_directories(base);
    const std::string gimprc = base + "/gimprc";
    run::write_scratch_file(gimprc.substr(folder().size() + 1),
                            "(plug-in-path \"" PLUGIN_DIR ":" SYSTEM_PLUGIN_DIR "\")\n");
    run::Options options;
    options.program = GIMP_CONSOLE;
    options.args = {"-i", "-d", "-f", "--gimprc=" + gimprc};
    options.args.insert(options.args.end(), interpreter.begin(), interpreter.end());
    for (const std::string& command : commands) {
        options.args.push_back("-b");
        options.args.push_back(command);
    }
    options.args.insert(options.args.end(), quit.begin(), quit.end());
    options.environment = {std::string(profile_variable) + "=" + base + "/profile", "HOME=" + base};
    options.time_limit_seconds = 120;
    return run::brushconv(options);
}

std::string write(const std::string& name, const std::string& content)
{
    return run::write_scratch_file(name, content);
}

TEST(Plugin, OpensEveryFixtureAsTheCommandConvertsIt)
{
    SKIP_WITHOUT_GIMP();
    std::vector<std::string> commands;
    for (const good_case& c : good_cases()) {
        commands.push_back(open_and_save(write(c.name + std::string(".brush"), c.file), folder() + "/" + c.name));
        // No extension: GIMP takes a name's extension before any magic.
        commands.push_back(open_and_save(write(c.name + std::string("-unnamed"), c.file),
                                         folder() + "/" + c.name + "-content"));
    }
    const run::Result r = run_gimp(commands);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const good_case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        const grey reference = command_grey(c.file);
        EXPECT_EQ(read_pgm(folder() + "/" + c.name + as_pbm), reference) << r.err;
        const std::string by_content = folder() + "/" + c.name + "-content" + as_pbm;
        if (c.by_content)
            EXPECT_EQ(read_pgm(by_content), reference) << "by content\n" << r.err;
        else
            EXPECT_FALSE(std::filesystem::exists(by_content)) << "opened by content";
    }
}

// Bad files fail in the decoder's words, after the file's name, and GIMP
// goes on: a good file opened after them opens.
TEST(Plugin, BadFilesFailInTheDecodersWordsAndGimpGoesOn)
{
    SKIP_WITHOUT_GIMP();
    std::vector<std::string> commands;
    for (const bad_case& c : bad_cases())
        commands.push_back(open_and_save(write(c.name + std::string(".brush"), c.file), folder() + "/" + c.name));
    const good_case after = good_cases()[4];
    commands.push_back(open_and_save(write("after.brush", after.file), folder() + "/after"));
    const run::Result r = run_gimp(commands);
    for (const bad_case& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(r.err.find(c.name + std::string(".brush: ") + c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(folder() + "/" + c.name + as_pbm));
    }
    EXPECT_EQ(read_pgm(folder() + "/after" + as_pbm), command_grey(after.file)) << r.err;
}

// The preview fits in the size asked for, keeps the image's shape to a
// pixel, is never larger than the image, and each of its pixels is the box
// average of the command's pixels it covers. The largest image, a header
// alone, previews white: its reference is the fixture's reading, which
// spares the command's 512 MiB image.
TEST(Plugin, PreviewsAreBoxAveragesOfTheCommandsPixels)
{
    SKIP_WITHOUT_GIMP();
    struct preview_case {
        good_case fixture{};
        int width = 0;
        int height = 0;
        std::string reference{};  // brush data of the pixels
    };
    std::vector<preview_case> cases;
    for (const good_case& c : good_cases()) {
        const grey full = command_grey(c.file);
        preview_case each;
        each.fixture = c;
        each.width = full.width;
        each.height = full.height;
        each.reference = as_brush_data(full);
        cases.push_back(each);
    }
    preview_case largest;
    largest.fixture = {"largest", fixture::brush(65535, 65535, ""), true};
    largest.width = largest.height = 65535;
    cases.push_back(largest);
    std::vector<std::string> commands;
    for (const preview_case& c : cases)
        for (const int size : {128, 16})
            commands.push_back(preview_and_save(write(c.fixture.name + std::string(".brush"), c.fixture.file), size,
                                                folder() + "/" + c.fixture.name + "-" + std::to_string(size)));
    const run::Result r = run_gimp(commands);
    for (const preview_case& c : cases) {
        for (const int size : {128, 16}) {
            SCOPED_TRACE(c.fixture.name + std::string(" at ") + std::to_string(size));
            const grey preview = read_pgm(folder() + "/" + c.fixture.name + "-" + std::to_string(size) + "-" +
                                          std::to_string(c.width) + "x" + std::to_string(c.height) + ".pgm");
            ASSERT_GT(preview.width, 0) << r.err;
            const int longest = std::max(c.width, c.height);
            EXPECT_EQ(std::max(preview.width, preview.height), std::min(longest, size));
            EXPECT_LE(std::abs(static_cast<long>(preview.width) * c.height - static_cast<long>(preview.height) * c.width),
                      longest);
            const std::vector<unsigned char> expected =
                fixture::box_average(c.width, c.height, c.reference, preview.width, preview.height);
            EXPECT_TRUE(preview.pixels == std::string(expected.begin(), expected.end()));
        }
    }
}

// A preview asked for at a size beyond what the plug-in opens at full size
// is held to that: a 20000 x 2 image previews at 16384 x 2 at most, not
// whole. (GIMP 3 bounds the size asked for itself, and asks for its
// default instead.)
TEST(Plugin, APreviewIsNoLargerThanAFullSizeImageMayBe)
{
    SKIP_WITHOUT_GIMP();
    const std::string base = folder() + "/wide";
    const run::Result r = run_gimp({preview_and_save(write("wide.brush", fixture::brush(20000, 2, "")), 100000, base)});
    const grey preview = read_pgm(base + "-20000x2.pgm");
    ASSERT_GT(preview.width, 0) << r.err;
    EXPECT_LE(preview.width, 16384);
    EXPECT_LE(preview.height, 2);
    ASSERT_EQ(preview.pixels.size(), static_cast<std::size_t>(preview.width) * preview.height);
    EXPECT_TRUE(preview.pixels == std::string(preview.pixels.size(), '\xff')) << "a header alone previews white";
}

// With the plug-in on the path, GIMP's own formats still open, by name and
// by content: the command's PBM image.
TEST(Plugin, GimpsOwnFormatsStillOpen)
{
    SKIP_WITHOUT_GIMP();
    const good_case c = good_cases()[5];
    run::Options options;
    options.stdin_data = c.file;
    const std::string pbm = write("own.pbm", run::brushconv(options).out);
    const std::string unnamed = write("own-pbm", run::read_file(pbm));
    const run::Result r = run_gimp({open_and_save(pbm, folder() + "/own"),
                                    open_and_save(unnamed, folder() + "/own-content")});
    const grey reference = command_grey(c.file);
    EXPECT_EQ(read_pgm(folder() + "/own" + as_pbm), reference) << r.err;
    EXPECT_EQ(read_pgm(folder() + "/own-content" + as_pbm), reference) << r.err;
}

}  // namespace
