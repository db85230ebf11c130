// The name of the PNG made for a file dropped on the program.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"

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

}  // namespace
