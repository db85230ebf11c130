#include "brush_reducer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "brush_scale.h"

namespace {

constexpr int max_side = 65535;

}  // namespace

bool brush_reducer::start(int width, int height, int out_width, int out_height)
{
    *this = brush_reducer();
    if (width < 1 || width > max_side || height < 1 || height > max_side || out_width < 1 || out_height < 1)
        return false;
    const auto columns = static_cast<std::size_t>(out_width);
    // calloc checks the multiplication, which a 32-bit build may overflow.
    decltype(black_) black(static_cast<std::uint32_t*>(std::calloc(columns, sizeof(std::uint32_t))));
    decltype(column_start_) column_start(static_cast<int*>(std::calloc(columns + 1, sizeof(int))));
    if (!black || !column_start)
        return false;
    for (int x = 0; x <= out_width; ++x)
        column_start[x] = brush_box_start(x, out_width, width);
    width_ = width;
    height_ = height;
    out_width_ = out_width;
    out_height_ = out_height;
    black_ = std::move(black);
    column_start_ = std::move(column_start);
    return true;
}

int brush_reducer::column_end(int x) const
{
    return column_start_[x + 1] > column_start_[x] ? column_start_[x + 1] : column_start_[x] + 1;
}

bool brush_reducer::add_row(const unsigned char* row)
{
    if (!started() || input_ended_ || rows_in_ == height_ || row_ready())
        return false;
    for (int x = 0; x < out_width_; ++x)
        black_[x] += brush_black_between(row, column_start_[x], column_end(x));
    ++rows_in_;
    return true;
}

void brush_reducer::end_input()
{
    if (started())
        input_ended_ = true;
}

bool brush_reducer::row_ready() const
{
    if (!started() || rows_out_ == out_height_)
        return false;
    return input_ended_ || brush_box_end(rows_out_, out_height_, height_) <= rows_in_;
}

bool brush_reducer::rest_white() const
{
    return started() && input_ended_ &&
           (rows_out_ == out_height_ || brush_box_start(rows_out_, out_height_, height_) >= rows_in_);
}

bool brush_reducer::write_row(unsigned char* out)
{
    if (!row_ready())
        return false;
    if (rest_white()) {
        // No image row of this box was added: all of it is white, and the
        // counters are still clear from the last row written.
        std::memset(out, 255, static_cast<std::size_t>(out_width_));
    } else {
        // The box's rows not added (the input ended) are white: they count
        // in its area and add no black.
        const auto box_rows = static_cast<std::uint64_t>(brush_box_end(rows_out_, out_height_, height_) -
                                                         brush_box_start(rows_out_, out_height_, height_));
        for (int x = 0; x < out_width_; ++x)
            out[x] = brush_box_grey(black_[x], box_rows * static_cast<std::uint64_t>(column_end(x) - column_start_[x]));
    }
    ++rows_out_;
    // A picture taller than the image repeats an image row in several
    // picture rows: the counts stay until the next box starts past them.
    if (rows_out_ == out_height_ || brush_box_start(rows_out_, out_height_, height_) >= rows_in_)
        std::memset(black_.get(), 0, sizeof(std::uint32_t) * static_cast<std::size_t>(out_width_));
    return true;
}
