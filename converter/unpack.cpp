// Brush data bytes to pixel values, eight per byte.
#include "unpack.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(PM_X86_VECTORS)
#include <immintrin.h>
#endif

namespace {

// Each data byte as the eight pixel values it stands for, most significant
// bit first and inverted: a clear bit is a black pixel.
constexpr auto pixels_of_byte = [] {
    std::array<std::array<bit, 8>, 256> table{};
    for (int byte = 0; byte < 256; ++byte)
        for (int i = 0; i < 8; ++i)
            table[byte][i] = ((byte >> (7 - i)) & 1) ? PBM_WHITE : PBM_BLACK;
    return table;
}();

}  // namespace

// Unpacks count data bytes into count * 8 pixel values: the portable way,
// then with the vector instructions every x86-64 has, then with AVX2 where
// the processor offers it.
void unpack_bytes_portable(const unsigned char* bytes, int count, bit* pixels)
{
    for (int i = 0; i < count; ++i, pixels += 8)
        std::memcpy(pixels, pixels_of_byte[bytes[i]].data(), 8);
}

#if defined(PM_X86_VECTORS)
void unpack_bytes_sse2(const unsigned char* bytes, int count, bit* pixels)
{
    // Sixteen bytes at a time: spread each byte over eight lanes, keep one
    // bit per lane (most significant first), and turn clear bits into 1.
    const __m128i bit_of_lane = _mm_set_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i pairs[2] = {_mm_unpacklo_epi8(in, in), _mm_unpackhi_epi8(in, in)};
        for (const __m128i pair : pairs) {
            const __m128i quads[2] = {_mm_unpacklo_epi16(pair, pair), _mm_unpackhi_epi16(pair, pair)};
            for (const __m128i quad : quads) {
                const __m128i eights[2] = {_mm_unpacklo_epi32(quad, quad), _mm_unpackhi_epi32(quad, quad)};
                for (const __m128i eight : eights) {
                    const __m128i clear = _mm_cmpeq_epi8(_mm_and_si128(eight, bit_of_lane), zero);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm_and_si128(clear, one));
                    pixels += 16;
                }
            }
        }
    }
    unpack_bytes_portable(bytes + i, count - i, pixels);
}

__attribute__((target("avx2"))) void unpack_bytes_avx2(const unsigned char* bytes, int count, bit* pixels)
{
    // Sixteen bytes at a time, loaded once into both halves of a register.
    // Each byte shuffle spreads four of them over 32 lanes, eight lanes a
    // byte (a shuffle stays within its half: the low half takes the first
    // two of the four, the high half the other two). A lane keeps its one
    // bit, most significant first, where the byte has it clear, and the
    // minimum with 1 turns that bit into the pixel value 1.
    const __m256i spread[4] = {
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                         2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3),
        _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,  //
                         6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7),
        _mm256_setr_epi8(8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9,  //
                         10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11),
        _mm256_setr_epi8(12, 12, 12, 12, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13,  //
                         14, 14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15),
    };
    const __m256i bit_of_lane = _mm256_set1_epi64x(0x0102040810204080);
    const __m256i one = _mm256_set1_epi8(1);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i sixteen =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
        for (const __m256i& pick : spread) {
            const __m256i clear = _mm256_andnot_si256(_mm256_shuffle_epi8(sixteen, pick), bit_of_lane);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm256_min_epu8(clear, one));
            pixels += 32;
        }
    }
    unpack_bytes_portable(bytes + i, count - i, pixels);
}

#endif

#if defined(PM_X86_VECTORS)
namespace {

using unpacker = void (*)(const unsigned char*, int, bit*);

// The SSE2 form until the image has shown itself large enough to be worth
// asking the processor for a wider one.
void unpack_until_asked(const unsigned char* bytes, int count, bit* pixels);
// Atomic, since images may be read on several threads at once (in the
// Python extension): relaxed, since any thread may take either form.
std::atomic<unpacker> chosen = unpack_until_asked;
std::atomic<long> pixels_before_asking = platform_pixels_before_asking;

void unpack_until_asked(const unsigned char* bytes, int count, bit* pixels)
{
    if (pixels_before_asking.fetch_sub(8L * count, std::memory_order_relaxed) - 8L * count > 0) {
        unpack_bytes_sse2(bytes, count, pixels);
        return;
    }
    const unpacker best = platform_x86_vectors().avx2 ? unpack_bytes_avx2 : unpack_bytes_sse2;
    chosen.store(best, std::memory_order_relaxed);
    best(bytes, count, pixels);
}

}  // namespace

void unpack_bytes(const unsigned char* bytes, int count, bit* pixels)
{
    chosen.load(std::memory_order_relaxed)(bytes, count, pixels);
}
#else
void unpack_bytes(const unsigned char* bytes, int count, bit* pixels) { unpack_bytes_portable(bytes, count, pixels); }
#endif
