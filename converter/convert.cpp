#include "convert.h"

#include "brush.h"
#include "brush_decoder.h"
#include "pbm.h"

namespace {

// The one conversion loop, for either writer.
template <typename Start, typename Write>
void convert(FILE* in, Start start, Write write)
{
    int width = 0;
    int height = 0;
    brush_read_header(in, &width, &height);

    start(width, height);

    bit* pixel_row = static_cast<bit*>(pm_allocrow(width, 1));

    // Brush rows are padded to 16 bits; the pad bits are read and dropped.
    const int pad_count = brush_row_bytes(width) * 8 - width;
    bit pad[16];

    for (int row = 0; row < height; ++row) {
        brush_next_pixels(in, pixel_row, width);
        if (pad_count > 0)
            brush_next_pixels(in, pad, pad_count);
        write(pixel_row, width);
    }

    // The command ends the process next and could keep the row; releasing it
    // here lets in-process callers convert any number of images.
    pm_freerow(pixel_row);
}

}  // namespace

void brush_to_pbm(FILE* in, FILE* out)
{
    convert(
        in, [&](int width, int height) { pbm_writepbminit(out, width, height, 0); },
        [&](const bit* row, int width) { pbm_writepbmrow(out, row, width, 0); });
}

void brush_to_png(FILE* in, FILE* out)
{
    convert(
        in, [&](int width, int height) { png_writepnginit(out, width, height); },
        [&](const bit* row, int width) { png_writepngrow(out, row, width); });
}
