// Reader of brush files: a 16-byte header, then rows of one bit per pixel
// (a set bit is white), each row padded to a multiple of 16 bits.
#ifndef CONVERTER_BRUSH_H
#define CONVERTER_BRUSH_H

#include <cstdio>

#include "pbm.h"

// Reads and checks the 16-byte header, stores the width and height, and
// primes the reader so that the next pixel call fetches a fresh byte.
// A wrong magic byte, or input that ends before the width and height, is a
// fatal error.
void brush_read_header(FILE* in, int* width, int* height);

// The next pixel of the data: 1 (black) or 0 (white). Every call consumes one
// bit; past the end of the input every bit is white.
int brush_next_pixel(FILE* in);

// Hands out count pixels exactly as count calls of brush_next_pixel would,
// from whatever bit the reader stands on.
void brush_next_pixels(FILE* in, bit* pixels, int count);

#endif
