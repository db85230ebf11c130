#include "convert.h"

#include "brush.h"
#include "brush_decoder.h"
#include "pbm.h"

void brush_to_pbm(FILE* in, FILE* out)
{
    int width = 0;
    int height = 0;
    brush_read_header(in, &width, &height);

    pbm_writepbminit(out, width, height, 0);

    bit* pixel_row = static_cast<bit*>(pm_allocrow(width, 1));

    // Brush rows are padded to 16 bits; the pad bits are read and dropped.
    const int pad_count = brush_row_bytes(width) * 8 - width;
    bit pad[16];

    for (int row = 0; row < height; ++row) {
        brush_next_pixels(in, pixel_row, width);
        if (pad_count > 0)
            brush_next_pixels(in, pad, pad_count);
        pbm_writepbmrow(out, pixel_row, width, 0);
    }

    // The command ends the process next and could keep the row; releasing it
    // here lets in-process callers convert any number of images.
    pm_freerow(pixel_row);
}
