// Names: the PNG made for a file dropped on the program, an image's name
// from its source and the fold by which two sources clash, and names as a
// report shows them; and whether a pending image is whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "internal.h"
#include "output.h"
#include "shown.h"

namespace {

TEST(DroppedFile, ThePngIsNamedBesideItAndNumberedPastTakenNames)
{
    const struct {
        const char* dropped;
        int attempt;
        const char* png;
    } cases[] = {
        {"picture.brush", 1, "picture.png"},
        {"picture.brush", 2, "picture (2).png"},
        {"picture.brush", 12, "picture (12).png"},
        {"dir/picture.brush", 3, "dir/picture (3).png"},
        {"picture.tar.brush", 1, "picture.tar.png"},
        // No extension: a dot in a folder's name, or the name's leading dot.
        {"my.pictures/picture", 1, "my.pictures/picture.png"},
        {"picture", 2, "picture (2).png"},
        {".brush", 1, ".brush.png"},
#if defined(_WIN32)
        {"C:\\my.pictures\\picture.brush", 1, "C:\\my.pictures\\picture.png"},
        {"C:\\my.pictures\\picture", 2, "C:\\my.pictures\\picture (2).png"},
        {"D:picture.brush", 1, "D:picture.png"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dropped) + ", attempt " + std::to_string(c.attempt));
        EXPECT_EQ(pm_png_name_beside(c.dropped, c.attempt), c.png);
    }
}

TEST(ImageName, TheFinalBrushInAnyCaseGivesWayToTheFormat)
{
    const struct {
        std::string name;
        bool brush;
        std::string pbm;
    } cases[] = {
        {"a.brush", true, "a.pbm"},
        {"a.BRUSH", true, "a.pbm"},
        {"a.bRuSh", true, "a.pbm"},
        {"a.brush.brush", true, "a.brush.pbm"},
        {".brush", true, ".pbm"},
        {"picture", false, "picture.pbm"},
        {"a.brush.txt", false, "a.brush.txt.pbm"},
        // Only ASCII letters fold: these bytes differ from ".brush" by the
        // case bit alone.
        {"a\x0e" "brush", false, "a\x0e" "brush.pbm"},
        {"a.\x02RUSH", false, "a.\x02RUSH.pbm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_is_brush_name(c.name), c.brush);
        EXPECT_EQ(output_image_name(c.name, false), c.pbm);
        EXPECT_EQ(output_image_name(c.name, true), c.pbm.substr(0, c.pbm.size() - 4) + ".png");
    }
}

TEST(ShownName, ControlBytesAreEscapedAndALongNameIsCutOnce)
{
    const struct {
        std::string text;
        bool name;
        std::string shown;
    } cases[] = {
        {"plain.brush", true, "plain.brush"},
        {"a\nb\rc\td", true, "a\\nb\\rc\\td"},
        {"\x1b]0;title\x07", true, "\\033]0;title\\a"},
#if defined(_WIN32)
        // There a backslash separates folders.
        {"folder\\name", true, "folder\\name"},
#else
        {"back\\slash", true, "back\\\\slash"},
#endif
        {"back\\slash", false, "back\\slash"},
        {std::string("nul\0byte", 8), true, "nul\\000byte"},
        {"del\x7f", true, "del\\177"},
        // UTF-8 is shown as it is; C1 controls, stray and overlong bytes
        // and surrogates are not.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\x8c", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\x8c"},
        {"\xc2\x9b" "31m", true, "\\302\\23331m"},
        {"\x9b" "31m", true, "\\23331m"},
        {"\xc0\xaf", true, "\\300\\257"},
        {"\xed\xa0\x80", true, "\\355\\240\\200"},
        {"\xe2\x82", true, "\\342\\202"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(pm_shown(c.text, c.name), c.shown);
    }
    // Past the most a name shows, cut once where a character begins.
    const std::string long_name = std::string(pm_shown_most - 1, 'a') + "\xc3\xa9" + std::string(5000, 'b');
    EXPECT_EQ(pm_shown(long_name), std::string(pm_shown_most - 1, 'a') + "...");
    EXPECT_EQ(pm_shown(std::string(pm_shown_most, 'x')), std::string(pm_shown_most, 'x'));
    // A buffer too small takes whole escapes only, and is always ended.
    char small[5];
    EXPECT_EQ(pm_shown_into(small, sizeof small, "ab\ncd", true), 4u);
    EXPECT_STREQ(small, "ab\\n");
    EXPECT_EQ(pm_shown_into(small, sizeof small, "abc\x1b", true), 3u);
    EXPECT_STREQ(small, "abc");
}

// A pending image holding bytes, as a worker would have left it.
output_pending pending_holding(const std::string& bytes)
{
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    output_pending pending;
    pending.fd = dup(fileno(file));
    std::fclose(file);
    return pending;
}

TEST(PendingImage, OnlyAWholeImageLooksWhole)
{
    const std::string png_end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    const std::string png_start("\x89PNG\r\n\x1a\n", 8);
    const struct {
        std::string bytes;
        bool png;
        bool whole;
    } cases[] = {
        {"P4\n16 2\n\x01\x02\x03\x04", false, true},
        {"P4\n16 2\n\x01\x02\x03", false, false},
        {"P4\n16 2\n\x01\x02\x03\x04\x05", false, false},
        {"P4\n9 1\n\x01\x02", false, true},
        {"P4\n0 5\n", false, true},
        {"P4\n16 2", false, false},
        {"P1\n3 2\n010\n111\n", false, true},
        {"P1\n3 2\n010\n11", false, false},
        // 71 digits take two lines.
        {"P1\n71 1\n" + std::string(70, '0') + "\n1\n", false, true},
        {"P1\n71 1\n" + std::string(71, '0') + "\n", false, false},
        {"", false, false},
        {"P5\n1 1\n\x01", false, false},
        {png_start + std::string(20, 'x') + png_end, true, true},
        {png_start + std::string(20, 'x'), true, false},
        {std::string(28, 'x') + png_end, true, false},
        {"P4\n8 1\n\x01", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        output_pending pending = pending_holding(c.bytes);
        EXPECT_EQ(output_looks_whole(pending, c.png), c.whole);
        close(pending.fd);
    }
}

}  // namespace
