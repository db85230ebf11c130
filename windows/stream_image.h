// A brush image read from a stream that someone else owns and shares, as
// Windows' imaging component hands one to a decoder: any row, any
// rectangle, at full size or reduced, in any order, reading only the bytes
// that the pixels asked for need.
//
// Nothing here knows Windows: the COM classes in wic_codec.cpp are a thin
// shell over it, and it is unit-tested and fuzzed natively.
//
// The stream is read at explicit offsets because it is shared: the host or
// another of our objects may have moved its position since our last read.
// A read may give fewer bytes than asked for; only a read that gives none
// marks the end of the input. Past the end every pixel is white, as the
// command has it, and once the end is known no row after it is read again:
// a 16-byte file declaring 65535 x 65535 pixels costs one read.
#ifndef WINDOWS_STREAM_IMAGE_H
#define WINDOWS_STREAM_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "brush_reducer.h"

// Where the bytes come from.
class brush_byte_source {
public:
    // Reads up to size bytes at offset into data and sets *got to how many
    // came: 0 only at the end of the input. False on a failed read.
    virtual bool read_at(std::uint64_t offset, unsigned char* data, std::size_t size, std::size_t* got) = 0;

protected:
    ~brush_byte_source() = default;
};

enum class stream_status {
    ok,
    not_brush,         // a magic byte is wrong (an empty input included)
    bad_header,        // the input ends before the width and height
    read_failed,       // the source reported a failed read
    bad_argument,      // a rectangle outside the picture, a size out of range
    buffer_too_small,  // the caller's buffer or stride cannot hold the pixels
    out_of_memory,
};

// Reads the header at offset 0, as the shared decoder judges it, and sets
// *width and *height on success.
stream_status brush_stream_header(brush_byte_source& source, int* width, int* height);

// A rectangle of a picture: columns [x, x + width), rows [y, y + height).
struct stream_rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Checks that rect lies within a picture of picture_width x picture_height
// and that a buffer of buffer_size bytes with rows stride bytes apart holds
// it at bits_per_pixel.
stream_status brush_stream_check(const stream_rect& rect, int picture_width, int picture_height,
                                 int bits_per_pixel, std::uint64_t stride, std::uint64_t buffer_size);

class brush_stream_image {
public:
    // source must outlive the image; width and height from the header.
    brush_stream_image(brush_byte_source& source, int width, int height)
        : source_(source), width_(width), height_(height)
    {
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // The pixels of rect at full size, one bit each, most significant bit
    // first, a set bit white (the file's own sense, and Windows' black and
    // white format's), each row starting a byte at out + row * stride; the
    // bits after the last pixel of a row's last byte are clear, and no byte
    // past it is written. The caller has checked rect and the buffer.
    stream_status copy_bits(const stream_rect& rect, std::size_t stride, unsigned char* out);

    // The pixels of rect in the picture reduced to picture_width x
    // picture_height (each at most the image's), one byte of grey each, 0
    // black to 255 white: the rounded share of white among the image
    // pixels each covers. At full size that is 0 and 255.
    //
    // Whole rows from the top, and whole rows that follow on from the last
    // call's, go through the core's reducer, which reads each image row
    // once and completes a file that ends early from its counts: the way a
    // thumbnail, or a program reading a reduced frame in bands, asks. Any
    // other rectangle counts the boxes it covers on the same rule, reading
    // only the bytes under it.
    stream_status copy_grey(int picture_width, int picture_height, const stream_rect& rect, std::size_t stride,
                            unsigned char* out);

private:
    brush_byte_source& source_;
    int width_;
    int height_;
    // The first offset known to be past the end of the input.
    std::uint64_t end_ = UINT64_MAX;
    // The reduction that whole rows asked for in order continue; unset
    // after a failed read.
    brush_reducer reducer_;
    bool reducing_ = false;

    // Bytes [offset, offset + size) of the file, white (set) past its end.
    stream_status read_span(std::uint64_t offset, unsigned char* data, std::size_t size);
    std::uint64_t row_offset(int y) const;
    stream_status reduce_rows(int picture_width, int picture_height, const stream_rect& rect, std::size_t stride,
                              unsigned char* out);
};

#endif
