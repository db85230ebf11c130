// Pixel values to raw PBM bits: count values (a multiple of 8) become
// count / 8 bytes, leftmost pixel in the most significant bit. Only the
// lowest bit of a value counts.
#ifndef IMAGE_LIBRARY_PACK_H
#define IMAGE_LIBRARY_PACK_H

#include "pbm.h"
#include "platform.h"

// The SSE2 form for the first pixels of a run, then the fastest form this
// processor runs (see platform_x86_vectors).
void pack_pixels(const bit* row, int count, unsigned char* out);

// The last count pixel values of a row (1 to 7, after the whole bytes) as
// one byte, leftmost in the most significant bit, its unused low bits 0.
unsigned char pack_last_byte(const bit* row, int count);

// Each form on its own, for testing them against each other.
void pack_pixels_portable(const bit* row, int count, unsigned char* out);
#if defined(PM_X86_VECTORS)
void pack_pixels_sse2(const bit* row, int count, unsigned char* out);
void pack_pixels_avx2(const bit* row, int count, unsigned char* out);    // only where AVX2 runs
void pack_pixels_avx512(const bit* row, int count, unsigned char* out);  // only where AVX-512BW runs
#endif

#endif
