// The brush reader: the header, then the data one pixel (or a run of
// pixels) at a time, read strictly in order so that the input may be a pipe.
// The format is described in brush_decoder.h.
#include "brush.h"

#include <cerrno>
#include <cstring>

#include "brush_decoder.h"
#include "platform.h"
#include "unpack.h"

namespace {

// The reader's state: the data byte being handed out (EOF once the input
// has ended or a read has failed), how many of its bits are gone (8: fetch a
// new byte on the next call), and the shift that brings the next bit down to
// bit 0. bits_taken starts at 8 so that even a call before the header is
// harmless.
//
// Once held_byte is EOF nothing more is read: the first failed read is the
// end of the data, exactly as the end of input is, since reading on after a
// failure would put whatever a recovering source delivers next into the
// wrong rows.
int held_byte = 0;
int bits_taken = 8;
int next_shift = 7;

}  // namespace

void brush_read_header(FILE* in, int* width, int* height)
{
    // One byte at a time, so that a header that fails consumes no byte past
    // the one that decided it, and a good one exactly its 16.
    brush_decoder decoder;
    held_byte = 0;  // no data byte yet
    brush_decoder::event event = brush_decoder::event::need_more;
    while (event == brush_decoder::event::need_more) {
        const int c = std::getc(in);
        if (c == EOF && std::ferror(in))
            pm_error("read error: %s", pm_strerror(errno));
        if (c == EOF) {
            // A file may end among the ten unused bytes, and then there is
            // no data.
            event = decoder.finish();
            held_byte = EOF;
        } else {
            const unsigned char byte = static_cast<unsigned char>(c);
            std::size_t used = 0;
            event = decoder.feed(&byte, 1, &used);
        }
    }
    if (event == brush_decoder::event::error)
        pm_error("%s", brush_error_message(decoder.error()));

    *width = decoder.width();
    *height = decoder.height();
    bits_taken = 8;
}

int brush_next_pixel(FILE* in)
{
    if (bits_taken == 8) {
        if (held_byte != EOF)
            held_byte = std::getc(in);
        bits_taken = 0;
        next_shift = 7;
    }
    // An arithmetic shift of EOF (-1) gives 1, a white pixel, at every bit.
    const int set = (held_byte >> next_shift) & 1;
    --next_shift;
    ++bits_taken;
    return set ? 0 : 1;
}

void brush_next_pixels(FILE* in, bit* pixels, int count)
{
    // Finish the byte in hand one bit at a time.
    while (count > 0 && bits_taken < 8) {
        *pixels++ = static_cast<bit>(brush_next_pixel(in));
        --count;
    }

    // Whole bytes in bulk; eight calls per byte would leave every bit of the
    // last byte taken, and so does this, with held_byte EOF once the data
    // has ended (its value otherwise matters to no later call). A row of the
    // widest image is 8191 bytes, which one chunk holds.
    constexpr int chunk_bytes = 8192;
    unsigned char bytes[chunk_bytes];
    while (count >= 8) {
        int want = count / 8;
        if (want > chunk_bytes)
            want = chunk_bytes;
        const int got =
            held_byte == EOF ? 0 : static_cast<int>(platform_read(bytes, static_cast<std::size_t>(want), in));
        if (got < want)
            held_byte = EOF;
        unpack_bytes(bytes, got, pixels);
        // Past the end of the input every bit is white.
        std::memset(pixels + got * 8, PBM_WHITE, static_cast<std::size_t>(want - got) * 8);
        pixels += want * 8;
        count -= want * 8;
        bits_taken = 8;
    }

    while (count > 0) {
        *pixels++ = static_cast<bit>(brush_next_pixel(in));
        --count;
    }
}
