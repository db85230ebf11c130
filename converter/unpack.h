// Brush data bytes to pixel values: each byte becomes eight values, most
// significant bit first, a set bit white (0) and a clear bit black (1).
#ifndef CONVERTER_UNPACK_H
#define CONVERTER_UNPACK_H

#include "pbm.h"
#include "platform.h"

// The SSE2 form for the first pixels of a run, then the fastest form this
// processor runs (see platform_x86_vectors).
void unpack_bytes(const unsigned char* bytes, int count, bit* pixels);

// Each form on its own, for testing them against each other.
void unpack_bytes_portable(const unsigned char* bytes, int count, bit* pixels);
#if defined(PM_X86_VECTORS)
void unpack_bytes_sse2(const unsigned char* bytes, int count, bit* pixels);
void unpack_bytes_avx2(const unsigned char* bytes, int count, bit* pixels);  // only where AVX2 runs
#endif

#endif
