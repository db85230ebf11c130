// The command's reader of brush files: the brush format (described in
// brush_decoder.h) read from a stream, the header by the shared decoder and
// the data one pixel (or a run of pixels) at a time, as PBM values: a set
// bit becomes 0 and a clear bit 1.
//
// Input that ends (or fails) inside the pixel data is not the reader's
// error: every pixel past that point is white. Input that ends before the
// width and height are complete is.
#ifndef CONVERTER_BRUSH_H
#define CONVERTER_BRUSH_H

#include <cstdio>

#include "pbm.h"

// Reads and checks the 16-byte header, stores the width and height, and
// primes the reader so that the next pixel call fetches a fresh byte.
// A wrong magic byte, input that ends before the width and height, or a
// failed read anywhere in the header, is a fatal error.
void brush_read_header(FILE* in, int* width, int* height);

// The next pixel of the data: 1 (black) or 0 (white). Every call consumes one
// bit. Once the input has ended or a read has failed, nothing more is read
// and every pixel is white; a failure stays on the stream for pm_close to
// report.
int brush_next_pixel(FILE* in);

// Hands out count pixels exactly as count calls of brush_next_pixel would,
// from whatever bit the reader stands on, and leaves the reader where they
// would.
void brush_next_pixels(FILE* in, bit* pixels, int count);

#endif
