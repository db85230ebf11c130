// The brush format, and a decoder of it that every front end shares.
//
// A brush file is a 16-byte header followed by the pixel data; numbers are
// unsigned and stored most significant byte first:
//
//   offset  bytes                          content
//   0       1                              0x01
//   1       1                              0x00
//   2       2                              width, pixels per row
//   4       2                              height, number of rows
//   6       10                             not interpreted; anything goes
//   16      height * 2 * ceil(width / 16)  the rows, top row first
//
// A row is width pixel bits followed by pad bits up to the next multiple of
// 16, so every row starts on a byte boundary. Within a byte the most
// significant bit comes first. A set bit is a white pixel and a clear bit a
// black one. Pad bits may hold anything. Bytes after the last row are never
// read.
//
// Input that ends inside the ten unused header bytes or inside the pixel
// data is not an error: every pixel past that point is white. Input that
// ends before the width and height are complete is one, and so is a wrong
// magic byte.
//
// The decoder holds no stream and reports instead of ending anything: it
// takes bytes in pieces of any size, as they arrive, and stops at each
// event (the header complete, a row complete, the image complete, an
// error) for its caller to act on. All its state is inside the object,
// which allocates nothing, so that any number of images decode at once.
#ifndef CONVERTER_BRUSH_DECODER_H
#define CONVERTER_BRUSH_DECODER_H

#include <cstddef>

constexpr int brush_header_bytes = 16;

// Bytes of one padded row of width pixels.
constexpr int brush_row_bytes(int width) { return (width + 15) / 16 * 2; }

// The widest row: 65535 pixels.
constexpr int brush_max_row_bytes = brush_row_bytes(65535);

enum class brush_error {
    none,
    bad_magic_1,       // the first byte is not 0x01 (an empty input included)
    bad_magic_2,       // the second byte is not 0x00
    truncated_header,  // the input ends before the width and height are complete
};

// Whether header, a file's first 16 bytes, starts as every brush file seen
// so far does: the two magic bytes, any width and height, then the ten
// unused bytes zero. The magic bytes alone match other formats' files (a
// metafile's, some TGA files). A width or height of zero is a brush file
// too: the command converts one, and the hosts that match bytes themselves
// (the MIME type's magic, gdk-pixbuf's signature, WIC's pattern) cannot
// tell a zero size from another, so that a test of the size would set one
// front end apart from the others; a front end that cannot show such a
// picture says so when it reads it. A brush file with other unused bytes
// is known by its name.
//
// Byte i matches when (header[i] & brush_sniff_mask[i]) equals
// brush_sniff_pattern[i]: the hosts that match bytes take the two as they
// are, and the MIME type's magic is held to them by a test.
constexpr unsigned char brush_sniff_pattern[brush_header_bytes] = {0x01, 0x00};
constexpr unsigned char brush_sniff_mask[brush_header_bytes] = {0xff, 0xff, 0,    0,    0,    0,    0xff, 0xff,
                                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
bool brush_looks_like(const unsigned char header[brush_header_bytes]);

// The report for each error, the same in every front end: "not a brush
// file (bad magic number 1)" and so on. Empty for brush_error::none.
const char* brush_error_message(brush_error error);

class brush_decoder {
public:
    enum class event {
        need_more,  // every byte given was taken; feed more, or finish
        header,     // width() and height() are known
        row,        // row() holds the next row
        done,       // the last row has been handed out; nothing more is taken
        error,      // error() says which; nothing more is taken
    };

    // Takes bytes from data[0, size) up to and including the first one that
    // completes an event, and sets *used to how many it took. Bytes past an
    // event are left for the next call; after done or error none are taken.
    // Rows of width 0 take no bytes, so a call with size 0 may still hand
    // one out.
    event feed(const unsigned char* data, std::size_t size, std::size_t* used);

    // The input has ended. Each call hands out the next event as though the
    // rest of the input were set bits: the header when the input ended among
    // its ten unused bytes, the row in progress completed with white, then
    // every remaining row white, then done. Input that ended before the
    // width and height is an error. Once finish() has been called, feed()
    // is not called again.
    event finish();

    // Valid once the header event has come.
    int width() const { return width_; }
    int height() const { return height_; }

    // The row of the latest row event: brush_row_bytes(width()) bytes as the
    // file holds them, pad bits included. Valid until the next call.
    const unsigned char* row() const { return row_; }

    // Rows handed out so far.
    int rows_done() const { return rows_done_; }

    // Whether finish() has been called: every row from here on is white.
    bool input_ended() const { return input_ended_; }

    brush_error error() const { return error_; }

private:
    int header_taken_ = 0;  // header bytes consumed, 0 to 16
    int width_ = 0;
    int height_ = 0;
    int rows_done_ = 0;
    int row_taken_ = 0;  // bytes of the row in progress
    bool input_ended_ = false;
    brush_error error_ = brush_error::none;
    unsigned char size_bytes_[4] = {};
    unsigned char row_[brush_max_row_bytes];

    event fail(brush_error error);
    event complete_row();
};

#endif
