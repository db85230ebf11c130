// The decoder the front ends share, fed in pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "brush_decoder.h"
#include "brush_fixture.h"
#include "feed_decoder.h"

namespace {

using event = brush_decoder::event;

struct Decoded {
    int width = -1;
    int height = -1;
    std::string pbm;  // the rows as the command would write them
    brush_error error = brush_error::none;
    std::size_t taken = 0;  // bytes the decoder took
};

// A row of the file as a raw PBM row: clear bits black (1), pad dropped,
// unused bits of the last byte 0.
std::string pbm_row(const unsigned char* row, int width)
{
    std::string packed(static_cast<std::size_t>(width + 7) / 8, '\0');
    for (std::size_t i = 0; i < packed.size(); ++i)
        packed[i] = static_cast<char>(~row[i]);
    if (width % 8 != 0)
        packed.back() = static_cast<char>(packed.back() & (0xff00 >> (width % 8)));
    return packed;
}

// Feeds file in pieces of the given size (0: the whole file at once), then
// finishes.
Decoded decode(const std::string& file, std::size_t piece)
{
    brush_decoder decoder;
    Decoded out;
    out.taken = feed::in_pieces(decoder, file, piece, [&](event e) {
        if (e == event::header) {
            out.width = decoder.width();
            out.height = decoder.height();
            out.pbm = "P4\n" + std::to_string(out.width) + " " + std::to_string(out.height) + "\n";
            return true;
        }
        if (e == event::row) {
            out.pbm += pbm_row(decoder.row(), out.width);
            return true;
        }
        if (e == event::error)
            out.error = decoder.error();
        return false;
    });
    return out;
}

TEST(Decoder, AnyPieceSizeGivesTheCommandsRowsAndTakesOnlyTheImage)
{
    std::mt19937 rng(20);
    const struct {
        int width;
        int height;
        std::size_t data_bytes;  // given after the header; past the image is trailing bytes
        std::size_t header_bytes = 16;
    } cases[] = {
        {40, 20, 6 * 20},       // the example's shape
        {1, 3, 6},              // 15 pad bits per row
        {16, 4, 8},             // no pad
        {17, 3, 12},            // 17 pixel bits and 15 pad bits
        {100, 7, 14 * 7 + 5},   // bytes after the last row stay untaken
        {33, 9, 20},            // data ends inside a row: white from there
        {258, 5, 0},            // no data at all
        {65535, 2, 8192 + 17},  // the widest row
        {0, 5, 3},              // empty rows take no bytes
        {9, 0, 4},              // no rows
        {9, 2, 0, 9},           // input ends among the unused header bytes
    };
    for (const auto& c : cases) {
        const std::string data = fixture::random_bytes(c.data_bytes, rng);
        const std::string file = fixture::brush(c.width, c.height, data).substr(0, c.header_bytes + data.size());
        const std::string expected = fixture::expected_pbm(c.width, c.height, c.header_bytes == 16 ? data : "");
        const std::size_t image_bytes =
            std::min(file.size(), 16 + static_cast<std::size_t>(brush_row_bytes(c.width)) * c.height);
        for (const std::size_t piece : {0, 1, 2, 7, 15, 16, 17, 4096}) {
            SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", pieces of " << piece);
            const Decoded got = decode(file, piece);
            EXPECT_EQ(got.error, brush_error::none);
            EXPECT_EQ(got.width, c.width);
            EXPECT_EQ(got.height, c.height);
            EXPECT_EQ(got.pbm, expected);
            EXPECT_EQ(got.taken, image_bytes);
        }
    }
}

TEST(Decoder, BadOrShortHeadersAreErrorsWithTheCommandsMessages)
{
    const struct {
        std::string input;
        brush_error error;
        const char* message;
        std::size_t taken;
    } cases[] = {
        {"", brush_error::bad_magic_1, "not a brush file (bad magic number 1)", 0},
        {std::string("\x02\x00\x00\x01", 4), brush_error::bad_magic_1, "not a brush file (bad magic number 1)", 1},
        {"\x01", brush_error::bad_magic_2, "not a brush file (bad magic number 2)", 1},
        {std::string("\x01\xff\x00\x01", 4), brush_error::bad_magic_2, "not a brush file (bad magic number 2)", 2},
        {std::string("\x01\x00", 2), brush_error::truncated_header,
         "truncated header: input ends inside the width or height", 2},
        {std::string("\x01\x00\x00\x01\x00", 5), brush_error::truncated_header,
         "truncated header: input ends inside the width or height", 5},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input) << ", pieces of " << piece);
            const Decoded got = decode(c.input, piece);
            EXPECT_EQ(got.error, c.error);
            EXPECT_STREQ(brush_error_message(got.error), c.message);
            EXPECT_EQ(got.taken, c.taken) << "nothing past the byte that decided";
        }
    }
}

TEST(Decoder, AfterAnErrorOrTheLastRowNothingMoreIsTaken)
{
    const unsigned char more[4] = {1, 2, 3, 4};
    std::size_t used = 99;

    brush_decoder bad;
    const unsigned char wrong = 7;
    EXPECT_EQ(bad.feed(&wrong, 1, &used), event::error);
    EXPECT_EQ(bad.feed(more, 4, &used), event::error);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(bad.finish(), event::error);

    const std::string file = fixture::brush(8, 1, std::string("\x0f\x00", 2));
    brush_decoder good;
    std::size_t at = 0;
    for (const event expected : {event::header, event::row}) {
        EXPECT_EQ(good.feed(reinterpret_cast<const unsigned char*>(file.data()) + at, file.size() - at, &used),
                  expected);
        at += used;
    }
    EXPECT_EQ(good.rows_done(), 1);
    EXPECT_EQ(good.row()[0], 0x0f);
    EXPECT_EQ(good.feed(more, 4, &used), event::done);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(good.finish(), event::done);
}

}  // namespace
