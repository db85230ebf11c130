// Brush data bytes to pixel values, eight per byte.
#include "unpack.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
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

#if defined(__x86_64__)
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
    // Four bytes at a time: copy them to every group of four, pick each one
    // out eight times, keep one bit per lane and turn clear bits into 1.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_of_lane = _mm256_set1_epi64x(0x0102040810204080);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    int i = 0;
    for (; i + 4 <= count; i += 4, pixels += 32) {
        int four;
        std::memcpy(&four, bytes + i, 4);
        const __m256i lanes = _mm256_shuffle_epi8(_mm256_set1_epi32(four), spread);
        const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(lanes, bit_of_lane), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm256_and_si256(clear, one));
    }
    unpack_bytes_portable(bytes + i, count - i, pixels);
}

#endif

namespace {

using unpacker = void (*)(const unsigned char*, int, bit*);

unpacker best_unpacker()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? unpack_bytes_avx2 : unpack_bytes_sse2;
#else
    return unpack_bytes_portable;
#endif
}

const unpacker chosen = best_unpacker();

}  // namespace

void unpack_bytes(const unsigned char* bytes, int count, bit* pixels) { chosen(bytes, count, pixels); }

