// What the page asks of a brush file before converting it: the image's size,
// how many of the file's bytes it uses and where a file cut short runs out,
// answered by the decoder that every front end shares, so that the page
// keeps no account of the format of its own.
#include <emscripten/emscripten.h>

#include <cstddef>

#include "brush_decoder.h"

// header: the file's first size bytes (the first 16 are enough); file_size:
// the whole file's size in bytes. Fills out with the width, the height, the
// bytes the image takes from the file (header included) and the first row,
// counted from 0, whose pixels the file does not hold whole (the height when
// it holds them all, pad bits aside), and returns 1; returns 0 for a header
// that is bad or cut short before its width and height, which the converter
// itself reports.
extern "C" EMSCRIPTEN_KEEPALIVE int brushconv_geometry(const unsigned char* header, int size, double file_size,
                                                       int* out)
{
    brush_decoder decoder;
    std::size_t used = 0;
    const std::size_t given = size < brush_header_bytes ? static_cast<std::size_t>(size < 0 ? 0 : size)
                                                        : static_cast<std::size_t>(brush_header_bytes);
    brush_decoder::event event = decoder.feed(header, given, &used);
    if (event == brush_decoder::event::need_more)
        event = decoder.finish();  // a file cut among the ten unused bytes
    if (event != brush_decoder::event::header)
        return 0;
    const int width = decoder.width();
    const int height = decoder.height();
    const int row_bytes = brush_row_bytes(width);
    const int needed = brush_header_bytes + height * row_bytes;
    int first_missing = height;
    if (file_size < needed && width > 0) {
        const double data = file_size < brush_header_bytes ? 0 : file_size - brush_header_bytes;
        first_missing = static_cast<int>(data / row_bytes);
        // A row whose pixels are all there, only its pad bits missing, shows whole.
        const double rest = data - static_cast<double>(first_missing) * row_bytes;
        if (rest * 8 >= width)
            ++first_missing;
    }
    out[0] = width;
    out[1] = height;
    out[2] = needed;
    out[3] = first_missing;
    return 1;
}
