// How a picture of another size is made from a brush image as its rows
// arrive, the rule the reducer (brush_reducer.h) applies for every front end
// that shows pictures: each picture pixel covers a box of image pixels and
// is the rounded share of white among them, counted from the packed bytes.
//
// Along each axis, picture pixel x of out covers image pixels
// [brush_box_start(x), brush_box_end(x)). A picture no larger than the
// image tiles it with boxes of one or more pixels; a larger one repeats
// pixels, every box then being a single image pixel.
#ifndef CONVERTER_BRUSH_SCALE_H
#define CONVERTER_BRUSH_SCALE_H

#include <bit>
#include <cstdint>

// The first image pixel that picture pixel x of out covers, along an axis
// of full image pixels; x = out gives full.
inline int brush_box_start(int x, int out, int full)
{
    return static_cast<int>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(full) /
                            static_cast<std::uint64_t>(out));
}

// One past the last image pixel that picture pixel x covers: never an
// empty box.
inline int brush_box_end(int x, int out, int full)
{
    const int end = brush_box_start(x + 1, out, full);
    const int start = brush_box_start(x, out, full);
    return end > start ? end : start + 1;
}

// Black pixels (clear bits) among image columns [from, to) of a row as the
// file holds it.
inline std::uint32_t brush_black_between(const unsigned char* row, int from, int to)
{
    std::uint32_t black = 0;
    for (; from < to && from % 8 != 0; ++from)
        black += !((row[from / 8] >> (7 - from % 8)) & 1);
    for (; from + 8 <= to; from += 8)
        black += 8 - static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(row[from / 8])));
    for (; from < to; ++from)
        black += !((row[from / 8] >> (7 - from % 8)) & 1);
    return black;
}

// The grey of a box of area pixels with black of them black: the share of
// white, 0 to 255, rounded.
inline unsigned char brush_box_grey(std::uint64_t black, std::uint64_t area)
{
    return static_cast<unsigned char>((255 * (area - black) + area / 2) / area);
}

#endif
