#ifndef CONVERTER_CONVERT_H
#define CONVERTER_CONVERT_H

#include <cstdio>

// Converts one brush image from in to a PBM image on out, row by row, with
// memory for one row. Reads the input once, in order, and leaves bytes after
// the last row unread. Closes neither stream.
void brush_to_pbm(FILE* in, FILE* out);

// The same to a PNG image (greyscale, one bit a pixel). A brush image with
// no rows or no columns cannot be one: a fatal error, with nothing written.
void brush_to_png(FILE* in, FILE* out);

#endif
