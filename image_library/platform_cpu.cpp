// What the processor offers, for the packing and unpacking loops; see
// platform.h. Apart from the rest of the seam because the writers and the
// reader need it wherever they are built, the Python extension included,
// and nothing else of the seam.
#include "platform.h"

#if defined(PM_X86_VECTORS)
#include <cpuid.h>

namespace {

platform_vectors ask_processor()
{
    platform_vectors vectors{};
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    if (a < 7)
        return vectors;
    __cpuid(1, a, b, c, d);
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX))
        return vectors;
    // The registers the system saves: bits 1 and 2 for the 128- and 256-bit
    // halves, 5 to 7 for the mask registers and the 512-bit ones.
    unsigned saved, high;
    __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
    __cpuid_count(7, 0, a, b, c, d);
    vectors.avx2 = (saved & 0x06) == 0x06 && (b & bit_AVX2);
    vectors.avx512bw = vectors.avx2 && (saved & 0xe0) == 0xe0 && (b & bit_AVX512F) && (b & bit_AVX512BW);
    return vectors;
}

}  // namespace

platform_vectors platform_x86_vectors()
{
    // Three questions to the processor and one to its control register,
    // rather than the compiler runtime's survey of every feature at start-up,
    // which took a dozen more CPUID instructions from every run. Asked once,
    // whichever thread asks first.
    static const platform_vectors vectors = ask_processor();
    return vectors;
}
#endif
