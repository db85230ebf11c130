// The built loader module as gdk-pixbuf uses it, without installing it:
// main() points gdk-pixbuf at a loaders.cache listing only the module and
// at a MIME database holding only the brush type.
#include <gtest/gtest.h>

// The format's description as gdk-pixbuf keeps it, flags included.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "heap_in_use.h"
#include "time_limit.h"


namespace {

struct Loaded {
    GdkPixbuf* pixbuf = nullptr;  // owned
    std::string error;            // the message, when loading failed
    int error_code = -1;
    int rows_announced = 0;       // rows covered by area-updated before close

    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    Loaded(Loaded&& other) noexcept
        : pixbuf(other.pixbuf), error(std::move(other.error)), error_code(other.error_code),
          rows_announced(other.rows_announced)
    {
        other.pixbuf = nullptr;
    }
    ~Loaded()
    {
        if (pixbuf)
            g_object_unref(pixbuf);
    }
};

void count_rows(GdkPixbufLoader*, int, int, int, int height, gpointer rows) { *static_cast<int*>(rows) += height; }

// Loads file through a GdkPixbufLoader for the brush type, in pieces of the
// given size (0: all at once), at the given size (0: the image's own).
Loaded load(const std::string& file, std::size_t piece = 0, int width = 0, int height = 0)
{
    Loaded out;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("brush", &error);
    if (!loader) {
        ADD_FAILURE() << "no brush loader: " << error->message;
        g_error_free(error);
        return out;
    }
    if (width > 0)
        gdk_pixbuf_loader_set_size(loader, width, height);
    g_signal_connect(loader, "area-updated", G_CALLBACK(count_rows), &out.rows_announced);
    const auto* bytes = reinterpret_cast<const guchar*>(file.data());
    bool ok = true;
    for (std::size_t at = 0; ok && at < file.size();) {
        std::size_t size = file.size() - at;
        if (piece != 0 && size > piece)
            size = piece;
        ok = gdk_pixbuf_loader_write(loader, bytes + at, size, &error);
        at += size;
    }
    if (ok)
        ok = gdk_pixbuf_loader_close(loader, &error);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
        out.pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        g_object_ref(out.pixbuf);
    } else {
        EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
        out.error = error->message;
        out.error_code = error->code;
        g_error_free(error);
    }
    g_object_unref(loader);
    return out;
}

// The grey level of every pixel, row by row, after checking that the
// picture is grey RGB without alpha.
std::vector<int> greys(GdkPixbuf* pixbuf)
{
    EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 3);
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf));
    std::vector<int> out;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
        const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(pixbuf);
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x, p += 3) {
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "not grey at " << x << ", " << y;
            out.push_back(p[0]);
        }
    }
    return out;
}

// The picture as the raw PBM the command writes, every pixel black or white.
std::string as_pbm(GdkPixbuf* pixbuf)
{
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    std::string out = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    const std::vector<int> grey = greys(pixbuf);
    for (int y = 0; y < height; ++y) {
        std::string packed(static_cast<std::size_t>(width + 7) / 8, '\0');
        for (int x = 0; x < width; ++x) {
            const int g = grey[static_cast<std::size_t>(y * width + x)];
            EXPECT_TRUE(g == 0 || g == 255) << "at full size every pixel is black or white";
            if (g == 0)
                packed[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        }
        out += packed;
    }
    return out;
}

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Loader, WholeOrInPiecesGivesTheCommandsPixels)
{
    std::mt19937 rng(20);
    struct Case {
        std::string name;
        std::string file;
        std::string expected;
    };
    std::vector<Case> cases;
    const std::string example = read_file(EXAMPLE);
    cases.push_back({"the example", example, fixture::expected_pbm(40, 20, example.substr(16))});
    for (const int width : {1, 16, 17, 33, 100, 258}) {
        const std::string data = fixture::random_bytes(fixture::row_bytes(width) * 5, rng);
        cases.push_back({"width " + std::to_string(width), fixture::brush(width, 5, data),
                         fixture::expected_pbm(width, 5, data)});
    }
    const std::string data = fixture::random_bytes(fixture::row_bytes(21) * 6, rng);
    cases.push_back({"data cut inside a row", fixture::brush(21, 6, data.substr(0, 9)),
                     fixture::expected_pbm(21, 6, data.substr(0, 9))});
    cases.push_back({"no data", fixture::brush(21, 6, ""), fixture::expected_pbm(21, 6, "")});
    cases.push_back({"header cut among the unused bytes", fixture::brush(21, 6, "").substr(0, 11),
                     fixture::expected_pbm(21, 6, "")});
    cases.push_back({"bytes after the last row", fixture::brush(21, 6, data + "trailing"),
                     fixture::expected_pbm(21, 6, data)});

    for (const Case& c : cases) {
        for (const std::size_t piece : {0, 1, 7, 4096}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            const Loaded loaded = load(c.file, piece);
            ASSERT_NE(loaded.pixbuf, nullptr) << loaded.error;
            EXPECT_EQ(as_pbm(loaded.pixbuf), c.expected);
        }
    }
}

TEST(Loader, BadOrEmptyImagesAreErrorsAndTheProcessLivesOn)
{
    const struct {
        std::string file;
        int code;
        const char* message;
    } cases[] = {
        {std::string("\x02\x00\x00\x01\x00\x01", 6), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a brush file (bad magic number 1)"},
        {std::string("\x01\x01\x00\x01\x00\x01", 6), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a brush file (bad magic number 2)"},
        {"\x01", GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a brush file (bad magic number 2)"},
        {std::string("\x01\x00\x00\x01", 4), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
         "truncated header: input ends inside the width or height"},
        {fixture::brush(0, 5, ""), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
         "the brush image is 0 x 5 pixels: there is nothing to show"},
        {fixture::brush(7, 0, ""), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
         "the brush image is 7 x 0 pixels: there is nothing to show"},
        // Past the cap at full size.
        {fixture::brush(16385, 16384, ""), GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
         "a 16385 x 16384 brush image is too large to show at 16385 x 16384: this loader makes pictures of at "
         "most 16384 x 16384 pixels (or as many in another shape); ask for a smaller size"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {0, 1}) {
            SCOPED_TRACE(testing::PrintToString(c.file.substr(0, 6)) + ", pieces of " + std::to_string(piece));
            const Loaded loaded = load(c.file, piece);
            EXPECT_EQ(loaded.pixbuf, nullptr);
            EXPECT_EQ(loaded.error_code, c.code);
            EXPECT_EQ(loaded.error, c.message);
        }
    }
}

TEST(Loader, TheLargestImageAtThumbnailSizeIsMadeSmallAndAtFullSizeRefused)
{
    const std::string file = fixture::brush(65535, 65535, "");
    const Loaded small = load(file, 0, 256, 256);
    ASSERT_NE(small.pixbuf, nullptr) << small.error;
    EXPECT_EQ(gdk_pixbuf_get_width(small.pixbuf), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(small.pixbuf), 256);
    EXPECT_EQ(greys(small.pixbuf), std::vector<int>(256 * 256, 255)) << "no data: white";

    const Loaded full = load(file);
    EXPECT_EQ(full.pixbuf, nullptr);
    EXPECT_EQ(full.error_code, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY);
}

TEST(Loader, ASmallerPictureAveragesTheCoveredPixels)
{
    const struct {
        const char* name;
        int width, height;
        std::string data;  // rows of the file
        int out_width, out_height;
        std::vector<int> expected;
    } cases[] = {
        // Boxes of 2 x 2 with 0, 1, 2, 4, 3 and 0 black pixels.
        {"boxes with 0 to 4 black pixels", 6, 4,
         std::string("\xff\xff", 2) + std::string("\xe3\xff", 2) + std::string("\x2f\xff", 2) +
             std::string("\x0f\xff", 2),
         3, 2, {255, 191, 128, 0, 64, 255}},
        // Columns 3 to 2: the first box one column, the second two.
        {"uneven boxes", 3, 1, std::string("\x40\x00", 2), 2, 1, {0, 128}},
        // Data for half the rows: the rest white, at any size.
        {"a file cut short", 16, 16, std::string(16, '\0'), 2, 2, {0, 0, 255, 255}},
        // Nine rows and half the tenth: black counted, the rest white.
        {"a file cut inside a box and a row", 16, 16, std::string(19, '\0'), 2, 2, {0, 0, 191, 223}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(fixture::brush(c.width, c.height, c.data), 3, c.out_width, c.out_height);
        ASSERT_NE(loaded.pixbuf, nullptr) << loaded.error;
        EXPECT_EQ(gdk_pixbuf_get_width(loaded.pixbuf), c.out_width);
        EXPECT_EQ(gdk_pixbuf_get_height(loaded.pixbuf), c.out_height);
        EXPECT_EQ(greys(loaded.pixbuf), c.expected);
    }
}

TEST(Loader, RowsAreShownAsTheyArrive)
{
    const std::string example = read_file(EXAMPLE);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("brush", nullptr);
    ASSERT_NE(loader, nullptr);
    int rows = 0;
    g_signal_connect(loader, "area-updated", G_CALLBACK(count_rows), &rows);
    // The header and three and a half rows of six bytes.
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(example.data()), 16 + 21, nullptr));
    EXPECT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr) << "prepared once the size is known";
    EXPECT_EQ(rows, 3);
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    EXPECT_EQ(rows, 20) << "the rest, white, on close";
    g_object_unref(loader);
}

TEST(Loader, EveryPictureAndItsCountersAreGivenBack)
{
    if (heap_in_use() < 0)
        GTEST_SKIP() << "this C library does not say how much of the heap is in use";
    // A viewer loads picture after picture: each load of the widest image
    // takes about 1 MiB (the picture, and a counter for each of its
    // columns), and all of it must come back once the caller lets go.
    const std::string file = fixture::brush(65535, 4, "");
    const Loaded first = load(file);
    ASSERT_NE(first.pixbuf, nullptr) << first.error;
    const long before = heap_in_use();
    for (int i = 0; i < 20; ++i) {
        const Loaded again = load(file);
        ASSERT_NE(again.pixbuf, nullptr) << again.error;
    }
    EXPECT_LT(heap_in_use() - before, 1 << 20);
}

void want_only_the_size(GdkPixbufLoader* loader, int width, int height, gpointer size)
{
    static_cast<int*>(size)[0] = width;
    static_cast<int*>(size)[1] = height;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

TEST(Loader, ALoadForTheSizeAloneSucceeds)
{
    // As gdk_pixbuf_get_file_info asks: the size, then nothing more.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("brush", nullptr);
    ASSERT_NE(loader, nullptr);
    int size[2] = {0, 0};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(want_only_the_size), size);
    const std::string file = fixture::brush(300, 7, std::string(600, '\0'));
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.data()), file.size(), &error))
        << (error ? error->message : "");
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(size[0], 300);
    EXPECT_EQ(size[1], 7);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (error)
        g_error_free(error);

    const std::string path = std::string(SCRATCH) + "/size.brush";
    g_mkdir_with_parents(SCRATCH, 0700);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), file.data(), static_cast<gssize>(file.size()), nullptr));
    int width = 0;
    int height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 7);
}

TEST(Loader, TheFormatIsDescribedAsViewersNeedIt)
{
    // What gdk-pixbuf keeps of the format from the loader's own
    // description: a viewer loads in threads only a format marked safe
    // for them, and shows the license.
    GdkPixbufFormat* brush = nullptr;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (std::string(format->name) == "brush")
            brush = format;
    }
    g_slist_free(formats);
    ASSERT_NE(brush, nullptr);
    EXPECT_TRUE(brush->flags & GDK_PIXBUF_FORMAT_THREADSAFE);
    EXPECT_FALSE(brush->flags & GDK_PIXBUF_FORMAT_WRITABLE);
    gchar* license = gdk_pixbuf_format_get_license(brush);
    EXPECT_STREQ(license, "MIT");
    g_free(license);
    gchar** types = gdk_pixbuf_format_get_mime_types(brush);
    ASSERT_NE(types, nullptr);
    EXPECT_STREQ(types[0], "image/x-brush");
    g_strfreev(types);
}

// Files opened by name, the type found as a viewer finds it: from the
// bytes by the MIME database's magic, or by the name.
TEST(Loader, BrushFilesAreKnownByTheirBytesOrTheirName)
{
    g_mkdir_with_parents(SCRATCH, 0700);
    const struct {
        const char* name;
        std::string bytes;
        int width;
    } cases[] = {
        {"example.dat", read_file(EXAMPLE), 40},
        // Widths whose header other types' magic matches.
        {"width300.dat", fixture::brush(300, 2, ""), 300},
        {"width2400.dat", fixture::brush(2400, 2, ""), 2400},
        // Unused bytes not zero: known by the name alone.
        {"unused.brush", fixture::brush(9, 2, "", "0123456789"), 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(SCRATCH) + "/" + c.name;
        ASSERT_TRUE(g_file_set_contents(path.c_str(), c.bytes.data(), static_cast<gssize>(c.bytes.size()), nullptr));
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
        ASSERT_NE(pixbuf, nullptr) << error->message;
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), c.width);
        g_object_unref(pixbuf);
    }
}

// What a viewer shows for a file named as a brush file that is none:
// gdk-pixbuf names the file, the loader says what is wrong with it.
TEST(Loader, AFileThatIsNoBrushFileIsCalledSoByName)
{
    g_mkdir_with_parents(SCRATCH, 0700);
    const std::string path = std::string(SCRATCH) + "/notes.brush";
    const std::string text = "Meeting notes\n";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
    GError* error = nullptr;
    EXPECT_EQ(gdk_pixbuf_new_from_file(path.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    // gdk-pixbuf's own words around the name follow the locale.
    const std::string message = error->message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(": not a brush file (bad magic number 1)")) << message;
    g_error_free(error);
}

TEST(Loader, TheThumbnailerMakesAThumbnailOfTheExample)
{
    if (std::string(THUMBNAILER).empty())
        GTEST_SKIP() << "gdk-pixbuf-thumbnailer was not found when configuring";
    g_mkdir_with_parents(SCRATCH, 0700);
    const std::string png = std::string(SCRATCH) + "/smiley.png";
    std::remove(png.c_str());
    const char* argv[] = {THUMBNAILER, "-s", "128", EXAMPLE, png.c_str(), nullptr};
    // A sanitizer build's module needs the sanitizers' runtimes loaded
    // first into the uninstrumented tool.
    gchar** environment = g_get_environ();
    if (*TOOL_PRELOAD) {
        environment = g_environ_setenv(environment, "LD_PRELOAD", TOOL_PRELOAD, TRUE);
        environment = g_environ_setenv(environment, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    }
    GPid child = 0;
    GError* error = nullptr;
    const gboolean ran = g_spawn_async(nullptr, const_cast<char**>(argv), environment, G_SPAWN_DO_NOT_REAP_CHILD,
                                       nullptr, nullptr, &child, &error);
    g_strfreev(environment);
    ASSERT_TRUE(ran) << error->message;
    // Ended with the test if it outlives the time limit.
    time_limit::child = child;
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    time_limit::child = 0;
    g_spawn_close_pid(child);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));

    GdkPixbuf* thumbnail = gdk_pixbuf_new_from_file(png.c_str(), &error);
    ASSERT_NE(thumbnail, nullptr) << error->message;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(png.c_str(), nullptr, nullptr);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "png");
    g_free(name);
    // The example at the thumbnail's size, as the loader makes it.
    const Loaded expected =
        load(read_file(EXAMPLE), 0, gdk_pixbuf_get_width(thumbnail), gdk_pixbuf_get_height(thumbnail));
    ASSERT_NE(expected.pixbuf, nullptr);
    GdkPixbuf* opaque = gdk_pixbuf_get_has_alpha(thumbnail)
                            ? gdk_pixbuf_composite_color_simple(thumbnail, gdk_pixbuf_get_width(thumbnail),
                                                                gdk_pixbuf_get_height(thumbnail), GDK_INTERP_NEAREST,
                                                                255, 8, 0xffffff, 0xffffff)
                            : GDK_PIXBUF(g_object_ref(thumbnail));
    EXPECT_EQ(greys(opaque), greys(expected.pixbuf));
    g_object_unref(opaque);
    g_object_unref(thumbnail);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before gdk-pixbuf reads its list of loaders or GIO its MIME database.
    g_setenv("GDK_PIXBUF_MODULE_FILE", LOADERS_CACHE, TRUE);
    g_setenv("XDG_DATA_HOME", XDG_DATA_HOME_DIR, TRUE);
    // A critical is a misuse of GLib or gdk-pixbuf (a null passed on, an
    // error set twice): it ends the test rather than scroll by.
    g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL);
    testing::InitGoogleTest(&argc, argv);
    // Each test takes well under a second.
    time_limit::install(60);
    return RUN_ALL_TESTS();
}
