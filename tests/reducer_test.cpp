// The reducer, driven by the decoder as the front ends drive it, against a
// plain box average computed pixel by pixel from the file's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "brush_decoder.h"
#include "brush_fixture.h"
#include "brush_reducer.h"
#include "feed_decoder.h"

namespace {

using event = brush_decoder::event;

struct Reduced {
    std::vector<unsigned char> picture;
    int rows_added = 0;  // image rows the reducer was handed
};

// Feeds file to the decoder in pieces, hands each row to the reducer and
// takes every picture row as soon as it is ready; once the input has ended
// the reducer completes the picture from the first row the decoder's
// finish() gives.
Reduced reduce(const std::string& file, std::size_t piece, int out_width, int out_height)
{
    brush_decoder decoder;
    brush_reducer reducer;
    Reduced out;
    const auto take_ready = [&] {
        while (reducer.row_ready()) {
            EXPECT_EQ(static_cast<std::size_t>(reducer.rows_out()) * static_cast<std::size_t>(out_width),
                      out.picture.size());
            std::vector<unsigned char> row(static_cast<std::size_t>(out_width), 0x5a);
            EXPECT_TRUE(reducer.write_row(row.data()));
            out.picture.insert(out.picture.end(), row.begin(), row.end());
        }
    };
    feed::in_pieces(decoder, file, piece, [&](event e) {
        if (e == event::error || e == event::done)
            return false;
        if (e == event::header) {
            EXPECT_TRUE(reducer.start(decoder.width(), decoder.height(), out_width, out_height));
        } else {
            EXPECT_TRUE(reducer.add_row(decoder.row()));
            ++out.rows_added;
            take_ready();
        }
        if (decoder.input_ended()) {
            reducer.end_input();
            take_ready();
            return false;
        }
        return true;
    });
    EXPECT_TRUE(reducer.done());
    EXPECT_FALSE(reducer.row_ready());
    return out;
}

TEST(Reducer, GivesTheBoxAverageAtEverySize)
{
    std::mt19937 rng(32);
    const struct {
        int width, height, out_width, out_height;
    } sizes[] = {
        {40, 20, 10, 5},    // whole boxes of 4 x 4
        {100, 60, 7, 9},    // boxes of unequal sizes
        {37, 23, 37, 23},   // the image's own size
        {5, 3, 17, 11},     // enlarged: pixels repeated
        {40, 3, 7, 10},     // narrower and taller
        {3, 40, 10, 7},     // wider and shorter
        {1, 1, 1, 1},       // one pixel
        {1, 1, 4, 3},       // one pixel enlarged
        {61, 29, 1, 1},     // all of it in one pixel
        {17, 5, 4, 2},      // an odd width: the pad bits stay out
        {33, 7, 33, 3},     // an odd width at full width
        {300, 2, 299, 1},   // boxes of one and two columns
    };
    for (const auto& s : sizes) {
        const std::size_t image_bytes = fixture::row_bytes(s.width) * static_cast<std::size_t>(s.height);
        // The whole image with its pad bits random, then the file cut
        // inside a row, at a row's end, and right after the header.
        for (const std::size_t data_bytes : {image_bytes, image_bytes / 2 + 1, fixture::row_bytes(s.width),
                                             std::size_t{0}}) {
            const std::string data = fixture::random_bytes(data_bytes, rng);
            const std::vector<unsigned char> expected = fixture::box_average(s.width, s.height, data, s.out_width, s.out_height);
            for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
                SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << " to " << s.out_width << " x "
                                                << s.out_height << ", " << data_bytes << " data bytes, pieces of "
                                                << piece);
                const Reduced got = reduce(fixture::brush(s.width, s.height, data), piece, s.out_width, s.out_height);
                EXPECT_EQ(got.picture, expected);
                if (data_bytes < image_bytes) {
                    // The rows the data reaches, and the white row the
                    // decoder completes at its end: no more.
                    const int reached = static_cast<int>(data_bytes / fixture::row_bytes(s.width)) + 1;
                    EXPECT_LE(got.rows_added, reached);
                }
            }
        }
    }
}

TEST(Reducer, TheLargestHeaderAloneReducesWithoutWalkingItsRows)
{
    const Reduced got = reduce(fixture::brush(65535, 65535, ""), 16, 256, 256);
    EXPECT_EQ(got.picture, std::vector<unsigned char>(256 * 256, 255));
    EXPECT_LE(got.rows_added, 1);

    // Cut after one black row: the first picture row's boxes are 255 image
    // rows high, one of them black, so each is 254/255 white; the rest is
    // white.
    const Reduced cut = reduce(fixture::brush(65535, 65535, std::string(brush_row_bytes(65535), '\0')), 4096, 256, 256);
    std::vector<unsigned char> expected(256 * 256, 255);
    std::fill_n(expected.begin(), 256, 254);
    EXPECT_EQ(cut.picture, expected);
    EXPECT_LE(cut.rows_added, 2);
}

TEST(Reducer, RefusesWhatItCannotDo)
{
    brush_reducer reducer;
    unsigned char row[4] = {0, 0, 0, 0};
    EXPECT_FALSE(reducer.add_row(row)) << "before start()";
    EXPECT_FALSE(reducer.write_row(row));
    EXPECT_FALSE(reducer.done());
    for (const auto& s : {std::vector<int>{0, 5, 1, 1}, {5, 0, 1, 1}, {65536, 5, 1, 1}, {5, 65536, 1, 1},
                          {5, 5, 0, 1}, {5, 5, 1, 0}, {5, 5, -1, 1}}) {
        SCOPED_TRACE(testing::PrintToString(s));
        EXPECT_FALSE(reducer.start(s[0], s[1], s[2], s[3]));
        EXPECT_FALSE(reducer.add_row(row));
    }

    // A picture twice the image's height: one image row makes two picture
    // rows, which are written before the next image row is taken.
    ASSERT_TRUE(reducer.start(2, 2, 1, 4));
    EXPECT_FALSE(reducer.write_row(row)) << "nothing ready yet";
    EXPECT_TRUE(reducer.add_row(row));
    EXPECT_FALSE(reducer.add_row(row)) << "a picture row is waiting";
    for (int i = 0; i < 2; ++i) {
        row[3] = 9;
        EXPECT_TRUE(reducer.write_row(row + 3));
        EXPECT_EQ(row[3], 0);
    }
    EXPECT_FALSE(reducer.row_ready());
    const unsigned char white[2] = {0xff, 0xff};
    EXPECT_TRUE(reducer.add_row(white));
    EXPECT_FALSE(reducer.add_row(white)) << "a picture row is waiting";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(reducer.write_row(row + 3));
        EXPECT_EQ(row[3], 255);
    }
    EXPECT_TRUE(reducer.done());
    EXPECT_FALSE(reducer.add_row(white)) << "past the last image row";
    EXPECT_FALSE(reducer.write_row(row));
}

}  // namespace
