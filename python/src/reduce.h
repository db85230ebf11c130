// The reduction of decoded rows to a smaller grey picture, for Pillow's
// draft(): each picture pixel is the share of white among the image pixels
// it covers, 0 to 255, rounded, counted from the packed bytes as the rows
// arrive. It keeps one counter per picture column and nothing else.
//
// The same rule as the viewer loader's (pixbuf/brush_loader.cpp), kept
// here by itself until both share one copy beside the decoder core.
#ifndef PYTHON_REDUCE_H
#define PYTHON_REDUCE_H

#include <bit>
#include <cstdint>

struct brush_reduction {
    int width = 0;       // the image's
    int height = 0;
    int out_width = 0;   // the picture's, 1 to width
    int out_height = 0;  // 1 to height
    int out_row = 0;     // picture rows written so far
    std::uint32_t* black = nullptr;  // per picture column: black pixels so far in out_row

    // The first image column of picture column x (x = out: the width), and
    // likewise for rows: picture pixel x covers image columns [first(x),
    // first(x + 1)), never none, since the picture is no larger than the image.
    static int first_covered(int x, int out, int full)
    {
        return static_cast<int>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(full) /
                                static_cast<std::uint64_t>(out));
    }

    // Black pixels (clear bits) among image columns [from, to) of a row as
    // the file holds it.
    static std::uint32_t black_between(const unsigned char* row, int from, int to)
    {
        std::uint32_t count = 0;
        for (; from < to && from % 8 != 0; ++from)
            count += !((row[from / 8] >> (7 - from % 8)) & 1);
        for (; from + 8 <= to; from += 8)
            count += 8 - static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(row[from / 8])));
        for (; from < to; ++from)
            count += !((row[from / 8] >> (7 - from % 8)) & 1);
        return count;
    }

    // Writes picture row out_row, out_width bytes, from the counts.
    void write_row(unsigned char* out)
    {
        const std::uint64_t box_rows = static_cast<std::uint64_t>(first_covered(out_row + 1, out_height, height) -
                                                                  first_covered(out_row, out_height, height));
        for (int x = 0; x < out_width; ++x) {
            const std::uint64_t area =
                box_rows * static_cast<std::uint64_t>(first_covered(x + 1, out_width, width) -
                                                      first_covered(x, out_width, width));
            const std::uint64_t white = area - black[x];
            out[x] = static_cast<unsigned char>((255 * white + area / 2) / area);
            black[x] = 0;
        }
        ++out_row;
    }

    // Counts image row number rows_done - 1 (the one just decoded); when it
    // is the last row of picture row out_row, writes that row to out and
    // says so.
    bool add_row(const unsigned char* row, int rows_done, unsigned char* out)
    {
        int from = 0;
        for (int x = 0; x < out_width; ++x) {
            const int to = first_covered(x + 1, out_width, width);
            black[x] += black_between(row, from, to);
            from = to;
        }
        if (rows_done != first_covered(out_row + 1, out_height, height))
            return false;
        write_row(out);
        return true;
    }
};

#endif
