// What the page asks of a brush file before converting it: the image's size
// and how many of the file's bytes it uses, answered by the decoder that
// every front end shares, so that the page keeps no account of the format
// of its own.
#include <emscripten/emscripten.h>

#include <cstddef>

#include "brush_decoder.h"

// header: the file's first size bytes (the first 16 are enough). Fills out
// with the width, the height and the bytes the image takes from the file,
// header included, and returns 1; returns 0 for a header that is bad or cut
// short before its width and height, which the converter itself reports.
extern "C" EMSCRIPTEN_KEEPALIVE int brushconv_geometry(const unsigned char* header, int size, int* out)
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
    out[0] = decoder.width();
    out[1] = decoder.height();
    out[2] = brush_header_bytes + decoder.height() * brush_row_bytes(decoder.width());
    return 1;
}
