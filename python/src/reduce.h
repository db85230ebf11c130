// The reduction of decoded rows to a smaller grey picture, for Pillow's
// draft(): each picture pixel is the share of white among the image pixels
// it covers, 0 to 255, rounded, counted from the packed bytes as the rows
// arrive (the rule of converter/brush_scale.h, which every front end that
// shows pictures shares). It keeps one counter per picture column and
// nothing else.
#ifndef PYTHON_REDUCE_H
#define PYTHON_REDUCE_H

#include <cstdint>

#include "brush_scale.h"

struct brush_reduction {
    int width = 0;       // the image's
    int height = 0;
    int out_width = 0;   // the picture's, 1 to width
    int out_height = 0;  // 1 to height
    int out_row = 0;     // picture rows written so far
    std::uint32_t* black = nullptr;  // per picture column: black pixels so far in out_row

    // Writes picture row out_row, out_width bytes, from the counts.
    void write_row(unsigned char* out)
    {
        const std::uint64_t box_rows = static_cast<std::uint64_t>(brush_box_end(out_row, out_height, height) -
                                                                  brush_box_start(out_row, out_height, height));
        for (int x = 0; x < out_width; ++x) {
            const std::uint64_t area =
                box_rows * static_cast<std::uint64_t>(brush_box_end(x, out_width, width) -
                                                      brush_box_start(x, out_width, width));
            out[x] = brush_box_grey(black[x], area);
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
            const int to = brush_box_end(x, out_width, width);
            black[x] += brush_black_between(row, from, to);
            from = to;
        }
        if (rows_done != brush_box_end(out_row, out_height, height))
            return false;
        write_row(out);
        return true;
    }
};

#endif
