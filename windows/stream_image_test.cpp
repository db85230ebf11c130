// The stream reading under the Windows codec: header verdicts, rectangles
// at any column, rows in any order, reduced pictures, short reads and the
// end of the input, against a bit-by-bit reading of the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "stream_image.h"

namespace {

// A file in memory that gives at most piece bytes a read (0: all asked
// for) and counts what it is asked; it fails every read from fail_at on.
class memory_source : public brush_byte_source {
public:
    explicit memory_source(std::string file, std::size_t piece = 0) : file_(std::move(file)), piece_(piece) {}

    bool read_at(std::uint64_t offset, unsigned char* data, std::size_t size, std::size_t* got) override
    {
        ++reads;
        // Only the starting offset is compared: a read that begins before fail_at succeeds even if
        // it runs past it.
        if (offset >= fail_at)
            return false;
        // At or past the end this is 0, which is how a source reports the end of the input.
        std::size_t n = offset >= file_.size() ? 0 : std::min<std::size_t>(size, file_.size() - offset);
        if (piece_ != 0)
            n = std::min(n, piece_);
        std::memcpy(data, file_.data() + offset, n);
        bytes_read += n;
        *got = n;
        return true;
    }

    // Calls made, counting those that fail or give no bytes.
    int reads = 0;
    // Bytes handed over, not bytes asked for, so a read cut short by the end or by piece_ adds
    // only what came.
    std::uint64_t bytes_read = 0;
    std::uint64_t fail_at = UINT64_MAX;

private:
    std::string file_;
    std::size_t piece_;
};

// Each input gets the same verdict however it is split into reads. The sizes listed for rejected
// inputs are placeholders, compared only when the status is ok.
TEST(StreamImage, HeaderVerdicts)
{
    // The seven-byte case shows that the size is read high byte first, 01 02 being 0x102, and that
    // a file may stop inside the unused bytes. The five-byte case stops halfway through the
    // height.
    const struct {
        std::string file;
        stream_status status;
        int width;
        int height;
    } cases[] = {
        {"", stream_status::not_brush, 0, 0},
        {"\x02", stream_status::not_brush, 0, 0},
        {std::string("\x01\x01", 2), stream_status::not_brush, 0, 0},
        {std::string("\x01\x00\x00\x05\x00", 5), stream_status::bad_header, 0, 0},
        {std::string("\x01\x00\x01\x02\x03\x04\x00", 7), stream_status::ok, 0x102, 0x304},
        {fixture::brush(65535, 65535, ""), stream_status::ok, 65535, 65535},
        {fixture::brush(0, 3, "", std::string(10, 'x')), stream_status::ok, 0, 3},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {0, 1, 7}) {
            memory_source source(c.file, piece);
            int width = -1;
            int height = -1;
            EXPECT_EQ(brush_stream_header(source, &width, &height), c.status) << c.file.size() << " bytes";
            if (c.status == stream_status::ok) {
                EXPECT_EQ(std::make_pair(width, height), std::make_pair(c.width, c.height));
            }
        }
    memory_source failing(fixture::brush(8, 8, ""), 1);
    // Three bytes arrive before the failure. The result must be the failed read, not a verdict on
    // the short header they make.
    failing.fail_at = 3;
    int width = 0;
    int height = 0;
    EXPECT_EQ(brush_stream_header(failing, &width, &height), stream_status::read_failed);
}

TEST(StreamImage, RectanglesAndBuffersChecked)
{
    // All rectangles are held against a picture of 10 x 4. In the last case 3 * stride + 10 would
    // wrap to a value below the buffer's size, so a check by plain multiplication would accept it.
    const struct {
        stream_rect rect;
        int bits;
        std::uint64_t stride;
        std::uint64_t size;
        stream_status status;
    } cases[] = {
        {{0, 0, 10, 4}, 1, 2, 8, stream_status::ok},
        {{0, 0, 10, 4}, 1, 2, 7, stream_status::buffer_too_small},
        {{0, 0, 10, 4}, 1, 1, 100, stream_status::buffer_too_small},
        {{3, 1, 7, 3}, 8, 9, 25, stream_status::ok},  // the last row needs only its pixels
        {{3, 1, 7, 3}, 8, 9, 24, stream_status::buffer_too_small},
        {{0, 0, 11, 4}, 1, 2, 8, stream_status::bad_argument},
        {{0, 1, 10, 4}, 1, 2, 8, stream_status::bad_argument},
        {{-1, 0, 1, 1}, 1, 1, 1, stream_status::bad_argument},
        {{0, 0, 0, 0}, 1, 0, 0, stream_status::ok},
        {{10, 4, 0, 0}, 8, 0, 0, stream_status::ok},
        {{2147483647, 0, 2, 1}, 1, 1, 1, stream_status::bad_argument},  // x + width overflows
        {{0, 0, 10, 4}, 8, 0xffffffffffffffffULL / 2, 0xffffffffffffffffULL, stream_status::buffer_too_small},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brush_stream_check(c.rect, 10, 4, c.bits, c.stride, c.size), c.status)
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height << " stride " << c.stride;
}

// Every pixel of every rectangle at full size, bottom row first, on files
// whole and cut short, read 1, 7 and any number of bytes at a time.
TEST(StreamImage, RectanglesAtAnyColumnInAnyRowOrder)
{
    // A fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937 rng(32);
    for (int width : {1, 7, 8, 9, 16, 17, 33, 100}) {
        const fixture::Picture whole = fixture::random_picture(width, 5, rng);
        // The whole data, a little over half of it, and none at all: the declared size stays the
        // same, so the missing pixels must come out white.
        for (std::size_t keep : {whole.data.size(), whole.data.size() / 2 + 1, std::size_t{0}}) {
            const fixture::Picture picture{width, 5, whole.data.substr(0, keep)};
            for (std::size_t piece : {0, 1, 7}) {
                memory_source source(picture.brush(), piece);
                // One image serves all the rectangles, so an end found by one call is also put to
                // the test in those that follow.
                brush_stream_image image(source, width, 5);
                // x goes 0, 1, 3, 4, 6, 7, 9, 10, 12, 13, which on the wider pictures reaches
                // every shift from 0 to 7. Widths go 1, 2, 4, 7, 11, 17 and on.
                for (int x = 0; x < width; x += 1 + x % 3)
                    for (int w = 1; x + w <= width; w += 1 + w / 2) {
                        // One byte more than the pixels need, left as a guard: a width of 10 takes
                        // 2 bytes, so the stride is 3 and the third must keep its 0x5a.
                        const std::size_t stride = static_cast<std::size_t>(w + 7) / 8 + 1;
                        std::vector<unsigned char> out(stride * 5, 0x5a);
                        for (int y = 4; y >= 0; --y)
                            ASSERT_EQ(image.copy_bits({x, y, w, 1}, stride, out.data() + stride * static_cast<std::size_t>(y)),
                                      stream_status::ok);
                        for (int y = 0; y < 5; ++y) {
                            const unsigned char* row = out.data() + stride * static_cast<std::size_t>(y);
                            for (int i = 0; i < static_cast<int>(stride - 1) * 8; ++i) {
                                const bool set = (row[i / 8] >> (7 - i % 8)) & 1;
                                // Bits from w on must be clear even where the file's next pixels
                                // are white, so a missing mask on the last byte fails here.
                                const bool expected = i < w && fixture::white(picture, x + i, y);
                                ASSERT_EQ(set, expected) << "width " << width << " kept " << keep << " piece " << piece
                                                         << " rect x " << x << " w " << w << " row " << y << " bit " << i;
                            }
                            ASSERT_EQ(row[stride - 1], 0x5a) << "a byte past the row was written";
                        }
                    }
            }
        }
    }
}

// Rows read bottom-up each cost their own bytes: nothing is read twice
// or from the start again.
TEST(StreamImage, RowsInAnyOrderReadOnlyTheirBytes)
{
    std::mt19937 rng(7);
    const fixture::Picture picture = fixture::random_picture(100, 64, rng);
    memory_source source(picture.brush());
    brush_stream_image image(source, 100, 64);
    unsigned char row[13];
    for (int y = 63; y >= 0; --y)
        ASSERT_EQ(image.copy_bits({0, y, 100, 1}, sizeof row, row), stream_status::ok);
    // The image is given its size and reads no header, so the total is the pixels' bytes alone:
    // 832.
    EXPECT_EQ(source.bytes_read, 64u * 13u);  // 100 of each row's 112 bits in 13 bytes
}

// A rectangle with no column, which the check lets through, is nothing to
// write: not a byte of the buffer, before or in it, changes.
TEST(StreamImage, RectanglesWithNoColumnOrNoRowWriteNothing)
{
    std::mt19937 rng(9);
    const fixture::Picture picture = fixture::random_picture(20, 4, rng);
    memory_source source(picture.brush());
    brush_stream_image image(source, 20, 4);
    for (const stream_rect rect : {stream_rect{0, 0, 0, 3}, stream_rect{13, 1, 0, 3}, stream_rect{3, 2, 9, 0}}) {
        SCOPED_TRACE(testing::Message() << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height);
        ASSERT_EQ(brush_stream_check(rect, 20, 4, 1, 0, 0), stream_status::ok);
        std::vector<unsigned char> buffer(16, 0x5a);
        EXPECT_EQ(image.copy_bits(rect, 4, buffer.data() + 8), stream_status::ok);
        EXPECT_EQ(image.copy_grey(20, 4, rect, 4, buffer.data() + 8), stream_status::ok);
        EXPECT_EQ(buffer, std::vector<unsigned char>(16, 0x5a));
    }
}

// A narrow rectangle of the picture, at full size or reduced, reads only the
// bytes that hold its columns, each row's once.
TEST(StreamImage, ColumnsOfThePictureReadOnlyTheirBytes)
{
    std::mt19937 rng(11);
    // 104 columns: the last eight are the last byte of a row's 14.
    const fixture::Picture picture = fixture::random_picture(104, 64, rng);
    const struct {
        int out_width, out_height;
        stream_rect rect;
        std::uint64_t bytes;
    } cases[] = {
        {104, 64, {96, 0, 8, 64}, 64},  // the last eight columns
        {52, 32, {48, 0, 4, 32}, 64},   // the same columns, halved
        {104, 64, {92, 0, 8, 64}, 128}, // straddling two bytes
        {104, 64, {0, 0, 8, 64}, 64},   // the first eight
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.out_width << "x" << c.out_height << " from column " << c.rect.x);
        memory_source source(picture.brush());
        brush_stream_image image(source, 104, 64);
        std::vector<unsigned char> out(static_cast<std::size_t>(c.rect.width) * c.rect.height);
        ASSERT_EQ(image.copy_grey(c.out_width, c.out_height, c.rect, static_cast<std::size_t>(c.rect.width), out.data()),
                  stream_status::ok);
        for (int y = 0; y < c.rect.height; ++y)
            for (int x = 0; x < c.rect.width; ++x)
                ASSERT_EQ(out[static_cast<std::size_t>(y) * c.rect.width + x],
                          fixture::box_grey(picture, c.out_width, c.out_height, c.rect.x + x, c.rect.y + y))
                    << x << "," << y;
        EXPECT_EQ(source.bytes_read, c.bytes);
    }
}

TEST(StreamImage, ReducedPicturesAreTheShareOfWhite)
{
    std::mt19937 rng(5);
    for (const auto& [width, height] : {std::pair{37, 23}, {64, 8}, {1, 9}, {200, 3}}) {
        const fixture::Picture whole = fixture::random_picture(width, height, rng);
        // With a third of the data left, the input ends partway through the picture, and the
        // reduction has to finish with white.
        for (std::size_t keep : {whole.data.size(), whole.data.size() / 3}) {
            const fixture::Picture picture{width, height, whole.data.substr(0, keep)};
            // Full size, a single pixel for the whole image, and about a third by a half: 37 x 23
            // becomes 13 x 12.
            for (const auto& [out_width, out_height] : {std::pair{width, height}, {1, 1}, {(width + 2) / 3, (height + 1) / 2}}) {
                for (std::size_t piece : {0, 7}) {
                    memory_source source(picture.brush(), piece);
                    brush_stream_image image(source, width, height);
                    // The whole picture, then one pixel at an odd place.
                    std::vector<unsigned char> out(static_cast<std::size_t>(out_width) * out_height);
                    ASSERT_EQ(image.copy_grey(out_width, out_height, {0, 0, out_width, out_height},
                                              static_cast<std::size_t>(out_width), out.data()),
                              stream_status::ok);
                    for (int y = 0; y < out_height; ++y)
                        for (int x = 0; x < out_width; ++x)
                            ASSERT_EQ(out[static_cast<std::size_t>(y) * out_width + x],
                                      fixture::box_grey(picture, out_width, out_height, x, y))
                                << width << "x" << height << " to " << out_width << "x" << out_height << " at " << x << "," << y;
                    // In bands of two rows, from the top (one reduction,
                    // continued), then from the bottom (each band alone).
                    for (bool top_down : {true, false}) {
                        std::vector<unsigned char> bands(out.size(), 0x5a);
                        for (int i = 0; i < out_height; i += 2) {
                            const int rows = std::min(2, out_height - i);
                            // For 5 rows the bands start at 0, 2, 4 going down and at 3, 1, 0
                            // going up; the odd row makes the last band one row high either way.
                            const int top = top_down ? i : out_height - i - rows;
                            ASSERT_EQ(image.copy_grey(out_width, out_height, {0, top, out_width, rows},
                                                      static_cast<std::size_t>(out_width),
                                                      bands.data() + static_cast<std::size_t>(top) * out_width),
                                      stream_status::ok);
                        }
                        // Going down continues the reducer, while going up mostly counts boxes, so
                        // equal bytes show that the two ways round alike.
                        EXPECT_EQ(bands, out) << width << "x" << height << " to " << out_width << "x" << out_height
                                              << (top_down ? " top down" : " bottom up");
                    }
                    unsigned char one = 0;
                    // In the 13 x 12 picture this is column 6 of row 11: only part of a row, so
                    // copy_grey counts its box directly instead of using the reducer.
                    const int x = out_width / 2;
                    const int y = out_height - 1;
                    ASSERT_EQ(image.copy_grey(out_width, out_height, {x, y, 1, 1}, 1, &one), stream_status::ok);
                    EXPECT_EQ(one, fixture::box_grey(picture, out_width, out_height, x, y));
                }
            }
        }
    }
    memory_source source(fixture::brush(8, 8, ""));
    brush_stream_image image(source, 8, 8);
    unsigned char out = 0;
    // Nine columns from an image of eight would need enlarging, which is refused. The next call
    // has an empty rectangle, yet its picture width of 0 is still an error.
    EXPECT_EQ(image.copy_grey(9, 8, {0, 0, 1, 1}, 1, &out), stream_status::bad_argument);
    EXPECT_EQ(image.copy_grey(0, 8, {0, 0, 0, 0}, 1, &out), stream_status::bad_argument);
}

// A file that ends early is read up to its end once: every later row is
// white without another read.
TEST(StreamImage, TheRestIsWhiteWithoutReading)
{
    memory_source source(fixture::brush(65535, 65535, std::string(3, '\0')));
    brush_stream_image image(source, 65535, 65535);
    std::vector<unsigned char> out(256 * 256);
    ASSERT_EQ(image.copy_grey(256, 256, {0, 0, 256, 256}, 256, out.data()), stream_status::ok);
    // The first read gives the three bytes and the second gives none, which marks the end at
    // offset 19. Row 1 starts far beyond that, so nothing else is read.
    EXPECT_LE(source.reads, 2);
    // Three black bytes in the first box, of 255 x 255 pixels.
    const unsigned area = 255 * 255;
    // The 24 black pixels take 24 * 255 = 6120 from the sum, less than the 32512 added for
    // rounding, so this box too comes out as 255.
    EXPECT_EQ(out[0], (255 * (area - 24) + area / 2) / area);
    EXPECT_TRUE(std::all_of(out.begin() + 1, out.end(), [](unsigned char g) { return g == 255; }));

    const int reads = source.reads;
    std::vector<unsigned char> row(8192);
    // The last row of the image, asked for as bits after the grey call found the end: both kinds
    // of copy use the same recorded end.
    ASSERT_EQ(image.copy_bits({0, 65534, 65535, 1}, row.size(), row.data()), stream_status::ok);
    EXPECT_EQ(source.reads, reads);
    EXPECT_EQ(row[0], 0xff);
    // 65535 pixels fill 8191 bytes and 7 bits of the last, so its lowest bit is past the row and
    // clear.
    EXPECT_EQ(row[8191], 0xfe);
}

TEST(StreamImage, AFailedReadIsReported)
{
    memory_source source(fixture::brush(16, 4, std::string(8, '\x0f')));
    // Rows are 2 bytes long after a 16-byte header, so row 0 is at offset 16 and still readable,
    // while row 1 starts exactly at 18 and fails.
    source.fail_at = 18;
    brush_stream_image image(source, 16, 4);
    unsigned char out[16];
    EXPECT_EQ(image.copy_bits({0, 0, 16, 1}, 2, out), stream_status::ok);
    EXPECT_EQ(image.copy_bits({0, 1, 16, 1}, 2, out), stream_status::read_failed);
    // Each row of the 2 x 2 picture covers two image rows. The reducer gets row 0, then the read
    // of row 1 fails, and the call reports that instead of filling in white.
    EXPECT_EQ(image.copy_grey(2, 2, {0, 0, 2, 2}, 2, out), stream_status::read_failed);
}

}  // namespace
