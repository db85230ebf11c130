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

namespace {

using event = brush_decoder::event;

// Whether pixel (x, y) is white: its bit in data, white past the data.
bool white_at(const std::string& data, int width, int x, int y)
{
    const std::size_t bit = static_cast<std::size_t>(y) * fixture::row_bytes(width) * 8 + static_cast<std::size_t>(x);
    if (bit / 8 >= data.size())
        return true;
    return (static_cast<unsigned char>(data[bit / 8]) >> (7 - bit % 8)) & 1;
}

// Picture pixel i of n covers image pixels [first, last) of full: the
// integer part of i * full / n up to that of (i + 1) * full / n, and never
// less than one pixel.
void box(long i, long n, long full, long* first, long* last)
{
    *first = i * full / n;
    *last = (i + 1) * full / n;
    if (*last <= *first)
        *last = *first + 1;
}

// The picture by brute force: each pixel the share of white in its box,
// times 255, rounded half up.
std::vector<unsigned char> box_average(int width, int height, const std::string& data, int out_width, int out_height)
{
    std::vector<unsigned char> picture;
    for (int py = 0; py < out_height; ++py) {
        long y0, y1;
        box(py, out_height, height, &y0, &y1);
        for (int px = 0; px < out_width; ++px) {
            long x0, x1;
            box(px, out_width, width, &x0, &x1);
            long white = 0;
            for (long y = y0; y < y1; ++y)
                for (long x = x0; x < x1; ++x)
                    white += white_at(data, width, static_cast<int>(x), static_cast<int>(y));
            const long area = (y1 - y0) * (x1 - x0);
            picture.push_back(static_cast<unsigned char>((510 * white + area) / (2 * area)));
        }
    }
    return picture;
}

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
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::size_t at = 0;
    bool ended = false;
    for (;;) {
        event e;
        if (!ended) {
            std::size_t used = 0;
            e = decoder.feed(bytes + at, std::min(piece, file.size() - at), &used);
            at += used;
            if (e == event::need_more && at == file.size()) {
                ended = true;
                e = decoder.finish();
            }
        } else {
            e = decoder.finish();
        }
        if (e == event::need_more)
            continue;
        if (e == event::error || e == event::done)
            break;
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
            break;
        }
    }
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
            const std::vector<unsigned char> expected = box_average(s.width, s.height, data, s.out_width, s.out_height);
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
