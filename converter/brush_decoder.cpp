// The brush decoder; the format is described in brush_decoder.h.
#include "brush_decoder.h"

#include <cstring>

bool brush_looks_like(const unsigned char header[brush_header_bytes])
{
    for (int i = 0; i < brush_header_bytes; ++i)
        if ((header[i] & brush_sniff_mask[i]) != brush_sniff_pattern[i])
            return false;
    return true;
}

const char* brush_error_message(brush_error error)
{
    switch (error) {
    case brush_error::none:
        break;
    // A wrong magic byte is most often a file of another kind: said in
    // words, with the exact check that failed after them.
    case brush_error::bad_magic_1:
        return "not a brush file (bad magic number 1)";
    case brush_error::bad_magic_2:
        return "not a brush file (bad magic number 2)";
    case brush_error::truncated_header:
        return "truncated header: input ends inside the width or height";
    }
    return "";
}

brush_decoder::event brush_decoder::fail(brush_error error)
{
    error_ = error;
    return event::error;
}

brush_decoder::event brush_decoder::complete_row()
{
    row_taken_ = 0;
    ++rows_done_;
    return event::row;
}

brush_decoder::event brush_decoder::feed(const unsigned char* data, std::size_t size, std::size_t* used)
{
    *used = 0;
    if (error_ != brush_error::none)
        return event::error;

    while (header_taken_ < brush_header_bytes) {
        if (*used == size)
            return event::need_more;
        const unsigned char byte = data[(*used)++];
        // Each magic byte is judged before the next is looked at, so that a
        // file failing the first check reports only that.
        if (header_taken_ == 0 && byte != 0x01)
            return fail(brush_error::bad_magic_1);
        if (header_taken_ == 1 && byte != 0x00)
            return fail(brush_error::bad_magic_2);
        if (header_taken_ >= 2 && header_taken_ < 6)
            size_bytes_[header_taken_ - 2] = byte;
        ++header_taken_;
        if (header_taken_ == 6) {
            width_ = size_bytes_[0] << 8 | size_bytes_[1];
            height_ = size_bytes_[2] << 8 | size_bytes_[3];
        }
        if (header_taken_ == brush_header_bytes)
            return event::header;
    }

    if (rows_done_ == height_)
        return event::done;
    const std::size_t row_size = static_cast<std::size_t>(brush_row_bytes(width_));
    std::size_t take = row_size - static_cast<std::size_t>(row_taken_);
    if (take > size - *used)
        take = size - *used;
    std::memcpy(row_ + row_taken_, data + *used, take);
    *used += take;
    row_taken_ += static_cast<int>(take);
    if (static_cast<std::size_t>(row_taken_) == row_size)
        return complete_row();
    return event::need_more;
}

brush_decoder::event brush_decoder::finish()
{
    if (error_ != brush_error::none)
        return event::error;
    if (header_taken_ < brush_header_bytes) {
        if (header_taken_ == 0)
            return fail(brush_error::bad_magic_1);
        if (header_taken_ == 1)
            return fail(brush_error::bad_magic_2);
        if (header_taken_ < 6)
            return fail(brush_error::truncated_header);
        header_taken_ = brush_header_bytes;
        input_ended_ = true;
        return event::header;
    }
    input_ended_ = true;
    if (rows_done_ == height_)
        return event::done;
    // Set bits, white, from where the input ended.
    std::memset(row_ + row_taken_, 0xff, static_cast<std::size_t>(brush_row_bytes(width_) - row_taken_));
    return complete_row();
}
