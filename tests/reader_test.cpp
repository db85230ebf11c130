// The brush reader and the conversion loop, on streams in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brush.h"
#include "brush_fixture.h"
#include "convert.h"
#include "memory_stream.h"

namespace {

struct Size {
    int width = -1;
    int height = -1;
};

Size read_header(FILE* in)
{
    Size size;
    brush_read_header(in, &size.width, &size.height);
    return size;
}

TEST(ReadHeader, SizesAreBigEndianAndTheUnusedBytesAnything)
{
    memory::Input in(std::string("\x01\x00\x01\x02\x00\x03", 6) + "0123456789" + "\xaa");
    const Size size = read_header(in.get());
    EXPECT_EQ(size.width, 258);
    EXPECT_EQ(size.height, 3);
    EXPECT_EQ(std::ftell(in.get()), 16) << "exactly the header is consumed";
    EXPECT_EQ(brush_next_pixel(in.get()), 0) << "the first pixel comes from byte 16 (0xaa: 1010...)";
    EXPECT_EQ(brush_next_pixel(in.get()), 1);

    memory::Input largest(fixture::brush(65535, 65535, ""));
    const Size most = read_header(largest.get());
    EXPECT_EQ(most.width, 65535);
    EXPECT_EQ(most.height, 65535);
}

using NextPixelDeathTest = testing::Test;

// A pixel asked for before any header, in a process that has read none,
// comes from the first byte, read then, as every first pixel does: never
// a black pixel made up from no byte at all.
TEST_F(NextPixelDeathTest, APixelBeforeTheHeaderIsReadFromTheInput)
{
    // Death tests run before every other test, each in a child of a process
    // that has read nothing: the reader's state is what the program starts
    // with. (Not the threadsafe style, which runs the program again: that
    // cannot be done under an emulator for another processor.)
    EXPECT_EXIT(
        {
            memory::Input in("\x80");
            const int first = brush_next_pixel(in.get());
            const int second = brush_next_pixel(in.get());
            std::fprintf(stderr, "pixels %d %d, offset %ld\n", first, second, std::ftell(in.get()));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "pixels 0 1, offset 1");
}

TEST(ReadHeader, AHeaderCutInsideTheUnusedBytesIsAccepted)
{
    for (std::size_t length = 6; length < 16; ++length) {
        memory::Input in(fixture::brush(9, 2, "").substr(0, length));
        const Size size = read_header(in.get());
        EXPECT_EQ(size.width, 9);
        EXPECT_EQ(size.height, 2);
        EXPECT_EQ(brush_next_pixel(in.get()), 0) << "no data: white";
    }
}

using ReadHeaderDeathTest = testing::Test;

TEST_F(ReadHeaderDeathTest, BadOrShortHeadersAreFatal)
{
    const struct {
        std::string input;
        const char* message;  // a pattern: brackets escaped
    } cases[] = {
        {"", "not a brush file \\(bad magic number 1\\)"},
        {std::string("\x02\x00", 2), "not a brush file \\(bad magic number 1\\)"},
        {"\x01", "not a brush file \\(bad magic number 2\\)"},
        {std::string("\x01\xff\x00\x01", 4), "not a brush file \\(bad magic number 2\\)"},
        {std::string("\x01\x00\x00", 3), "truncated header"},
        {std::string("\x01\x00\x00\x01\x00", 5), "truncated header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EXIT(
            {
                memory::Input in(c.input);
                read_header(in.get());
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST(NextPixel, BitsComeMostSignificantFirstAndInverted)
{
    memory::Input in(fixture::brush(16, 1, "\x0f\x80"));
    read_header(in.get());
    std::vector<int> pixels;
    for (int i = 0; i < 16; ++i)
        pixels.push_back(brush_next_pixel(in.get()));
    EXPECT_EQ(pixels, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(brush_next_pixel(in.get()), 0) << "past the end every pixel is white";
}

// The pixels of a whole image, pad bits included, drawn one call at a time
// or in bulk a row (and a pad) at a time.
std::vector<bit> every_pixel_one_by_one(const std::string& file)
{
    memory::Input in(file);
    const Size size = read_header(in.get());
    const int pad = ((size.width + 15) / 16) * 16 - size.width;
    std::vector<bit> pixels;
    for (int row = 0; row < size.height; ++row)
        for (int i = 0; i < size.width + pad; ++i)
            pixels.push_back(static_cast<bit>(brush_next_pixel(in.get())));
    return pixels;
}

std::vector<bit> every_pixel_in_bulk(const std::string& file)
{
    memory::Input in(file);
    const Size size = read_header(in.get());
    const int pad = ((size.width + 15) / 16) * 16 - size.width;
    std::vector<bit> pixels;
    std::vector<bit> row(static_cast<std::size_t>(size.width + pad));
    for (int r = 0; r < size.height; ++r) {
        brush_next_pixels(in.get(), row.data(), size.width);
        brush_next_pixels(in.get(), row.data() + size.width, pad);
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    return pixels;
}

TEST(NextPixels, BulkEqualsOneByOneForEveryWidthAndCut)
{
    std::mt19937 rng(1);
    for (int width = 0; width <= 64; ++width) {
        const int height = 3;
        const std::string full = fixture::brush(
            width, height, fixture::random_bytes(fixture::row_bytes(width) * height, rng));
        for (std::size_t cut = 6; cut <= full.size(); ++cut) {
            const std::string file = full.substr(0, cut);
            ASSERT_EQ(every_pixel_in_bulk(file), every_pixel_one_by_one(file))
                << "width " << width << ", input cut at " << cut;
        }
    }
}

TEST(NextPixels, BulkEqualsOneByOneFromAnyBitPosition)
{
    // Runs of single and bulk calls of random lengths, so that bulk calls
    // start and end at every bit position and cross the end of the input.
    std::mt19937 rng(2);
    for (int trial = 0; trial < 300; ++trial) {
        const std::string file = fixture::brush(8, 8, fixture::random_bytes(rng() % 120, rng));
        memory::Input mixed_in(file);
        memory::Input single_in(file);
        read_header(mixed_in.get());
        std::vector<bit> mixed;
        while (mixed.size() < 1200) {
            const int count = static_cast<int>(rng() % 70);
            if (rng() % 2) {
                std::vector<bit> chunk(static_cast<std::size_t>(count) + 1, 0xee);
                brush_next_pixels(mixed_in.get(), chunk.data(), count);
                EXPECT_EQ(chunk.back(), 0xee) << "wrote past the count";
                mixed.insert(mixed.end(), chunk.begin(), chunk.end() - 1);
            } else {
                for (int i = 0; i < count; ++i)
                    mixed.push_back(static_cast<bit>(brush_next_pixel(mixed_in.get())));
            }
        }
        read_header(single_in.get());
        std::vector<bit> single;
        while (single.size() < mixed.size())
            single.push_back(static_cast<bit>(brush_next_pixel(single_in.get())));
        ASSERT_EQ(mixed, single) << "trial " << trial;
    }
}

TEST(NextPixels, OneCallOverManyChunksEqualsOneByOne)
{
    // More pixels in one call than the reader fetches at once (three chunks
    // and a bit), from a bit inside a byte and on past the end of the data.
    std::mt19937 rng(3);
    const std::string file = fixture::brush(8, 8, fixture::random_bytes(20000, rng));
    const int count = 3 * 8192 * 8 + 5;
    std::vector<bit> bulk(static_cast<std::size_t>(count) + 1, 0xee);
    memory::Input bulk_in(file);
    read_header(bulk_in.get());
    for (int i = 0; i < 3; ++i)
        brush_next_pixel(bulk_in.get());
    brush_next_pixels(bulk_in.get(), bulk.data(), count);
    EXPECT_EQ(bulk.back(), 0xee) << "wrote past the count";
    bulk.pop_back();

    memory::Input single_in(file);
    read_header(single_in.get());
    for (int i = 0; i < 3; ++i)
        brush_next_pixel(single_in.get());
    std::vector<bit> single;
    while (single.size() < bulk.size())
        single.push_back(static_cast<bit>(brush_next_pixel(single_in.get())));
    EXPECT_TRUE(bulk == single);
}

TEST(Convert, InProcessMatchesTheFormats)
{
    std::mt19937 rng(4);
    for (int width : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1000}) {
        for (int height : {0, 1, 4}) {
            const std::string data = fixture::random_bytes(fixture::row_bytes(width) * height, rng);
            memory::Input in(fixture::brush(width, height, data));
            memory::Output out;
            brush_to_pbm(in.get(), out.get());
            EXPECT_EQ(out.text(), fixture::expected_pbm(width, height, data)) << width << " x " << height;
        }
    }
}

using ReadFailureDeathTest = testing::Test;

TEST_F(ReadFailureDeathTest, AFailingReadIsNotTakenForTheEndOfInput)
{
    if (memory::why_no_failing_input)
        GTEST_SKIP() << memory::why_no_failing_input;
    const std::string file = fixture::brush(64, 64, std::string(64 * 8, '\x55'));
    // Midway through the rows: they are converted, then closing the input
    // reports the failure.
    EXPECT_EXIT(
        {
            FILE* in = memory::failing_input(file.substr(0, 100));
            memory::Output out;
            brush_to_pbm(in, out.get());
            pm_close(in);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "read error: Input/output error");
    // Inside the header: reported before anything is written.
    EXPECT_EXIT(
        {
            FILE* in = memory::failing_input(file.substr(0, 3));
            memory::Output out;
            brush_to_pbm(in, out.get());
        },
        testing::ExitedWithCode(1), "read error: Input/output error");
}

TEST_F(ReadFailureDeathTest, AFailedReadEndsTheDataEvenIfTheSourceRecovers)
{
    if (memory::why_no_failing_input)
        GTEST_SKIP() << memory::why_no_failing_input;
    // Three rows of 8 bytes; the read at the start of the second row fails
    // once, and the source would then deliver the second and third rows.
    const std::string data = std::string(8, '\x00') + std::string(8, '\x0f') + std::string(8, '\xf0');
    const std::string file = fixture::brush(64, 3, data);
    EXPECT_EXIT(
        {
            FILE* in = memory::failing_input(file, 16 + 8);
            memory::Output out;
            brush_to_pbm(in, out.get());
            // Everything after the failure is white, as after the end of input.
            if (out.text() != fixture::expected_pbm(64, 3, data.substr(0, 8)))
                std::exit(2);
            pm_close(in);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "read error: Input/output error");
}

TEST(ReadFailure, InputThatSimplyEndsClosesCleanly)
{
    memory::Input in(fixture::brush(64, 64, std::string(100, '\x55')));
    memory::Output out;
    brush_to_pbm(in.get(), out.get());
    pm_close(in.release());
    EXPECT_EQ(out.text().size(), std::string("P4\n64 64\n").size() + 64 * 8);
}

}  // namespace
