// The loader as Loupe meets it: found by glycin through its conf file,
// started in glycin's sandbox (bubblewrap and its system-call filter) and
// read through libglycin's C API. Every fixture must come out with the
// command's pixels, bad files with the decoder's words, and glycin's own
// loaders must still load their formats. The build puts a data folder
// before the system's: its glycin-loaders/1+/conf.d names the built
// loader, and its MIME database holds the brush type.
#include <glycin.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "run_command.h"

namespace {

struct loaded {
    bool ok = false;
    std::string mime_type;
    std::string error;
    guint32 width = 0, height = 0, stride = 0;
    GlyMemoryFormat format = GLY_MEMORY_B8G8R8A8_PREMULTIPLIED;
    std::vector<unsigned char> bytes;
};

loaded load(const std::string& path)
{
    loaded result;
    GFile* file = g_file_new_for_path(path.c_str());
    GlyLoader* loader = gly_loader_new(file);
    g_object_unref(file);
    GError* error = nullptr;
    GlyImage* image = gly_loader_load(loader, &error);
    GlyFrame* frame = image ? gly_image_next_frame(image, &error) : nullptr;
    if (image)
        result.mime_type = gly_image_get_mime_type(image);
    if (frame) {
        result.ok = true;
        result.width = gly_frame_get_width(frame);
        result.height = gly_frame_get_height(frame);
        result.stride = gly_frame_get_stride(frame);
        result.format = gly_frame_get_memory_format(frame);
        gsize size = 0;
        const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(gly_frame_get_buf_bytes(frame), &size));
        result.bytes.assign(data, data + size);
        g_object_unref(frame);
    }
    if (error) {
        result.error = error->message;
        g_error_free(error);
    }
    if (image)
        g_object_unref(image);
    g_object_unref(loader);
    return result;
}

// The frame's grey rows as the command's PBM image has them, stride
// dropped: 0 for black, 255 for white.
std::vector<unsigned char> rows_of(const loaded& frame)
{
    std::vector<unsigned char> rows;
    for (guint32 y = 0; y < frame.height; ++y)
        rows.insert(rows.end(), frame.bytes.begin() + y * frame.stride,
                    frame.bytes.begin() + y * frame.stride + frame.width);
    return rows;
}

std::vector<unsigned char> grey_of_pbm(const std::string& pbm, int width, int height)
{
    const std::string header = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    EXPECT_EQ(pbm.substr(0, header.size()), header);
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<unsigned char> grey;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t at = header.size() + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) / 8;
            const bool black = at < pbm.size() && ((static_cast<unsigned char>(pbm[at]) >> (7 - x % 8)) & 1);
            grey.push_back(black ? 0 : 255);
        }
    return grey;
}

class Glycin : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Before GLib reads them: the build's data folder first, then the
        // system's, where glycin's own loaders are.
        const std::string dirs = std::string(XDG_DATA_DIR) + ":/usr/local/share:/usr/share";
        setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
        setenv("XDG_DATA_HOME", (run::scratch_dir() + "/data-home").c_str(), 1);
    }

    void SetUp() override
    {
        // bubblewrap makes namespaces that a chroot, or a container without
        // user namespaces, does not allow.
        gchar* bwrap = g_find_program_in_path("bwrap");
        if (!bwrap)
            GTEST_SKIP() << "bubblewrap is not installed (Debian: bubblewrap): glycin has no sandbox here";
        const gchar* argv[] = {bwrap, "--unshare-all", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                               "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin", "/usr/bin/true",
                               nullptr};
        gint status = -1;
        const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                                          nullptr, nullptr, nullptr, nullptr, &status, nullptr);
        g_free(bwrap);
        if (!ran || !g_spawn_check_wait_status(status, nullptr))
            GTEST_SKIP() << "bubblewrap cannot make its namespaces here (a chroot, or no user namespaces): "
                            "glycin's sandbox cannot run";
    }
};

TEST_F(Glycin, EveryFixtureLoadsWithTheCommandsPixels)
{
    std::mt19937 rng(38);
    const fixture::Picture cases[] = {
        {1, 1, std::string("\x7f\xff", 2)},
        {16, 2, std::string("\x0f\xf0\xff\x00", 4)},
        {17, 3, fixture::random_bytes(12, rng)},
        fixture::random_picture(33, 5, rng),
        fixture::random_picture(258, 3, rng),
        fixture::random_picture(1200, 900, rng),
        {40, 20, fixture::random_bytes(61, rng)},                   // data that stops early
        {12, 4, std::string(8, '\0') + std::string(5000, '\x5a')},  // bytes after the last row
    };
    int n = 0;
    for (const fixture::Picture& picture : cases) {
        SCOPED_TRACE(std::to_string(picture.width) + " x " + std::to_string(picture.height) + ", " +
                     std::to_string(picture.data.size()) + " bytes of data");
        const std::string path = run::write_scratch_file("fixture" + std::to_string(n++) + ".brush", picture.brush());
        const run::Result command = run::brushconv({.args = {path}});
        ASSERT_EQ(command.exit_code, 0) << command.err;
        const loaded frame = load(path);
        ASSERT_TRUE(frame.ok) << frame.error;
        EXPECT_EQ(frame.mime_type, "image/x-brush");
        EXPECT_EQ(frame.format, GLY_MEMORY_G8);
        ASSERT_EQ(frame.width, static_cast<guint32>(picture.width));
        ASSERT_EQ(frame.height, static_cast<guint32>(picture.height));
        EXPECT_EQ(rows_of(frame), grey_of_pbm(command.out, picture.width, picture.height));
    }
}

TEST_F(Glycin, BadFilesGiveTheDecodersWords)
{
    // Named *.brush: their bytes are no brush file's, so the name is what
    // sends them to the loader.
    const struct {
        std::string file;
        std::string words;
    } cases[] = {
        {"\x02" + std::string(30, 'x'), "not a brush file (bad magic number 1)"},
        {std::string("\x01\x05", 2) + std::string(30, 'x'), "not a brush file (bad magic number 2)"},
        {std::string("\x01\x00\x00", 3), "truncated header: input ends inside the width or height"},
        {fixture::brush(0, 5, ""), "the brush image is 0 x 5 pixels: there is nothing to show"},
        {fixture::brush(16385, 16384, ""), "is too large to show at 16385 x 16384"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const loaded frame = load(run::write_scratch_file("bad" + std::to_string(n++) + ".brush", c.file));
        EXPECT_FALSE(frame.ok);
        EXPECT_NE(frame.error.find("org.gnome.glycin.Error."), std::string::npos) << frame.error;
        EXPECT_NE(frame.error.find(c.words), std::string::npos) << frame.error;
        EXPECT_EQ(frame.error.find("PrematureExit"), std::string::npos) << frame.error;
    }
}

TEST_F(Glycin, APngStillLoadsThroughGlycinsOwnLoader)
{
    // As large as its header says: width and height, big-endian, at
    // bytes 16 to 23.
    const std::string bytes = run::read_file(PNG_EXAMPLE);
    ASSERT_GE(bytes.size(), 24u);
    const auto number = [&bytes](std::size_t at) {
        guint32 value = 0;
        for (std::size_t i = at; i < at + 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[i]);
        return value;
    };
    const loaded png = load(PNG_EXAMPLE);
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.mime_type, "image/png");
    EXPECT_EQ(png.width, number(16));
    EXPECT_EQ(png.height, number(20));
}

}  // namespace
