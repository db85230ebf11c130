/*
 * Serves the pixels of one image from a source read at explicit offsets, as packed bits or as
 * grey. A caller reads the header for the size, builds the image with it, has the rectangle and
 * buffer checked, then asks for pixels. Both copying methods turn a row into a file offset and
 * fetch bytes through one reader, which fills missing bytes with white and records where the input
 * ended, so that later calls skip reads past it. Grey requests go either to a reducer kept between
 * calls or to box counting that keeps nothing.
 */
#include "stream_image.h"

#include <cstring>
#include <new>
#include <vector>

#include "brush_decoder.h"
#include "brush_scale.h"

namespace {

// The bytes of one row that the widest rectangle touches, and one more for
// the shift of a rectangle starting inside a byte.
constexpr std::size_t span_bytes = brush_max_row_bytes + 1;

}  // namespace

stream_status brush_stream_header(brush_byte_source& source, int* width, int* height)
{
    unsigned char header[brush_header_bytes];
    // have is both the count of bytes held and the offset of the next read, so the loop goes on
    // where a short read stopped.
    std::size_t have = 0;
    // Short reads are allowed: the header may come a byte at a time.
    while (have < sizeof header) {
        std::size_t got = 0;
        if (!source.read_at(have, header + have, sizeof header - have, &got))
            return stream_status::read_failed;
        if (got == 0)
            break;
        have += got;
    }
    brush_decoder decoder;
    std::size_t used = 0;
    brush_decoder::event event = decoder.feed(header, have, &used);
    // With fewer than 16 bytes the decoder may still be waiting; finish makes it judge what it
    // has. Seven bytes are enough, since the width and height are complete by then.
    if (event == brush_decoder::event::need_more)
        event = decoder.finish();
    if (event == brush_decoder::event::error)
        return decoder.error() == brush_error::truncated_header ? stream_status::bad_header : stream_status::not_brush;
    *width = decoder.width();
    *height = decoder.height();
    return stream_status::ok;
}

stream_status brush_stream_check(const stream_rect& rect, int picture_width, int picture_height,
                                 int bits_per_pixel, std::uint64_t stride, std::uint64_t buffer_size)
{
    // The size is compared with what is left of the picture, not x + width with the whole, because
    // that sum can overflow an int. x is already known to be at most picture_width, so the
    // difference is not negative.
    if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0 || rect.x > picture_width ||
        rect.y > picture_height || rect.width > picture_width - rect.x || rect.height > picture_height - rect.y)
        return stream_status::bad_argument;
    // An empty rectangle needs no buffer, so stride and size are not looked at; rect.height - 1
    // below also relies on a height of at least 1.
    if (rect.width == 0 || rect.height == 0)
        return stream_status::ok;
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(rect.width) * bits_per_pixel + 7) / 8;
    if (stride < row_bytes)
        return stream_status::buffer_too_small;
    // The last row need not be followed by a whole stride; a stride so large
    // that the product wraps around holds no buffer either.
    if (buffer_size < row_bytes)
        return stream_status::buffer_too_small;
    const std::uint64_t rows_before_last = static_cast<std::uint64_t>(rect.height - 1);
    // Dividing avoids a product that could wrap. For 7 grey pixels by 3 rows at stride 9, a buffer
    // of 25 gives (25 - 7) / 2 = 9, which fits; 24 gives 8, too small.
    if (rows_before_last != 0 && stride > (buffer_size - row_bytes) / rows_before_last)
        return stream_status::buffer_too_small;
    return stream_status::ok;
}

std::uint64_t brush_stream_image::row_offset(int y) const
{
    // Rows count with their padding: 100 pixels take 14 bytes, so row 2 starts at 16 + 2 * 14 =
    // 44.
    return brush_header_bytes + static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(brush_row_bytes(width_));
}

stream_status brush_stream_image::read_span(std::uint64_t offset, unsigned char* data, std::size_t size)
{
    std::size_t have = 0;
    while (have < size && offset + have < end_) {
        std::size_t got = 0;
        if (!source_.read_at(offset + have, data + have, size - have, &got))
            return stream_status::read_failed;
        if (got == 0) {
            // Kept for the life of the image, and lets the loop condition refuse later offsets
            // without a read. A failed read leaves it unchanged, so the same bytes can be asked
            // for again.
            end_ = offset + have;
            break;
        }
        have += got;
    }
    std::memset(data + have, 0xff, size - have);
    return stream_status::ok;
}

stream_status brush_stream_image::copy_bits(const stream_rect& rect, std::size_t stride, unsigned char* out)
{
    if (rect.width == 0 || rect.height == 0)
        return stream_status::ok;
    const int first_byte = rect.x / 8;
    const int shift = rect.x % 8;
    const std::size_t out_bytes = (static_cast<std::size_t>(rect.width) + 7) / 8;
    // The source bytes that hold the rectangle's columns: with a shift, one
    // more than the output when the columns straddle it.
    const std::size_t in_bytes = static_cast<std::size_t>((rect.x + rect.width - 1) / 8 - first_byte + 1);
    // Keeps the pixels of the row's last byte: a width of 10 leaves 2 there, and 0xff00 >> 2 cut
    // to a byte is 0xc0; a width of 8 gives 0xff.
    const unsigned char last_mask = static_cast<unsigned char>(0xff00 >> ((rect.width - 1) % 8 + 1));
    unsigned char span[span_bytes];
    for (int row = 0; row < rect.height; ++row) {
        const stream_status status = read_span(row_offset(rect.y + row) + first_byte, span, in_bytes);
        if (status != stream_status::ok)
            return status;
        // The shift below reads span[i + 1] even when the columns end in span[i]. This gives that
        // byte a value; its bits lie past the last column and the mask clears them.
        span[in_bytes] = 0xff;
        unsigned char* to = out + static_cast<std::size_t>(row) * stride;
        if (shift == 0)
            std::memcpy(to, span, out_bytes);
        else
            for (std::size_t i = 0; i < out_bytes; ++i)
                to[i] = static_cast<unsigned char>(span[i] << shift | span[i + 1] >> (8 - shift));
        to[out_bytes - 1] &= last_mask;
    }
    return stream_status::ok;
}

stream_status brush_stream_image::copy_grey(int picture_width, int picture_height, const stream_rect& rect,
                                            std::size_t stride, unsigned char* out)
{
    // Checked before the empty rectangle, so a bad picture size is reported even when no pixels
    // are asked for. An image with no columns or rows fails here for every size.
    if (picture_width < 1 || picture_width > width_ || picture_height < 1 || picture_height > height_)
        return stream_status::bad_argument;
    if (rect.width == 0 || rect.height == 0)
        return stream_status::ok;
    // The reducer can only go forward, so it serves a start at row 0 or the row right after the
    // last one written, at the same picture size. Anything else is counted box by box below.
    if (rect.x == 0 && rect.width == picture_width &&
        (rect.y == 0 || (reducing_ && reducer_.out_width() == picture_width &&
                         reducer_.out_height() == picture_height && reducer_.rows_out() == rect.y)))
        return reduce_rows(picture_width, picture_height, rect, stride, out);
    // The image columns the rectangle covers, and the bytes that hold them.
    const int from = brush_box_start(rect.x, picture_width, width_);
    const int to = brush_box_start(rect.x + rect.width, picture_width, width_);
    const int first_byte = from / 8;
    const std::size_t in_bytes = static_cast<std::size_t>((to - 1) / 8 - first_byte + 1);
    std::vector<std::uint32_t> black;
    try {
        black.assign(static_cast<std::size_t>(rect.width), 0);
    } catch (const std::bad_alloc&) {
        return stream_status::out_of_memory;
    }
    unsigned char span[span_bytes];
    for (int row = 0; row < rect.height; ++row) {
        const int y = rect.y + row;
        const int top = brush_box_start(y, picture_height, height_);
        const int bottom = brush_box_start(y + 1, picture_height, height_);
        for (int image_row = top; image_row < bottom; ++image_row) {
            const std::uint64_t offset = row_offset(image_row) + first_byte;
            // The rest is white: no black to count, nothing more to read.
            if (offset >= end_)
                break;
            const stream_status status = read_span(offset, span, in_bytes);
            if (status != stream_status::ok)
                return status;
            // Each box ends where the next begins, so the columns are walked once per image row.
            // Positions passed on are relative to the span, hence the subtraction of first_byte *
            // 8.
            int column = from;
            for (int x = 0; x < rect.width; ++x) {
                const int next = brush_box_start(rect.x + x + 1, picture_width, width_);
                black[static_cast<std::size_t>(x)] +=
                    brush_black_between(span, column - first_byte * 8, next - first_byte * 8);
                column = next;
            }
        }
        unsigned char* line = out + static_cast<std::size_t>(row) * stride;
        const std::uint64_t box_rows = static_cast<std::uint64_t>(bottom - top);
        for (int x = 0; x < rect.width; ++x) {
            const std::uint64_t box_columns = static_cast<std::uint64_t>(
                brush_box_start(rect.x + x + 1, picture_width, width_) - brush_box_start(rect.x + x, picture_width, width_));
            line[x] = brush_box_grey(black[static_cast<std::size_t>(x)], box_rows * box_columns);
            // The counters are shared by all picture rows, so each must be zero again before the
            // next row's boxes.
            black[static_cast<std::size_t>(x)] = 0;
        }
    }
    return stream_status::ok;
}

stream_status brush_stream_image::reduce_rows(int picture_width, int picture_height, const stream_rect& rect,
                                              std::size_t stride, unsigned char* out)
{
    // Asking for row 0 starts afresh, dropping any reduction under way.
    if (rect.y == 0) {
        reducing_ = reducer_.start(width_, height_, picture_width, picture_height);
        if (!reducing_)
            return stream_status::out_of_memory;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(brush_row_bytes(width_));
    unsigned char row[brush_max_row_bytes];
    for (int y = 0; y < rect.height; ++y) {
        while (!reducer_.row_ready()) {
            const std::uint64_t offset = row_offset(reducer_.rows_in());
            // Past the end every row is white: the reducer completes the
            // picture from its counts, without a row more.
            if (offset >= end_) {
                reducer_.end_input();
                break;
            }
            if (read_span(offset, row, row_bytes) != stream_status::ok) {
                // The reducer has lost its place in the picture, so a later band must not continue
                // from it; only a new start at row 0 uses it again.
                reducing_ = false;
                return stream_status::read_failed;
            }
            reducer_.add_row(row);
        }
        reducer_.write_row(out + static_cast<std::size_t>(y) * stride);
    }
    return stream_status::ok;
}
