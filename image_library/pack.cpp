// Pixel values to packed PBM bits, eight per byte.
#include "pack.h"

#include <bit>
#include <cstdint>
#include <atomic>
#include <cstring>

#if defined(PM_X86_VECTORS)
#include <immintrin.h>
#endif

// Packs count pixels (a multiple of 8) into count / 8 bytes, leftmost pixel
// in the most significant bit: the portable way, then with the vector
// instructions every x86-64 has, then with AVX2 or AVX-512BW where the
// processor offers them. Packing is the largest cost of a wide image, and
// AVX-512BW's test-into-mask does in one step what AVX2 needs three for.
void pack_pixels_portable(const bit* row, int count, unsigned char* out)
{
    if constexpr (std::endian::native == std::endian::little) {
        // With the lowest bit of each of eight pixel bytes isolated, one
        // multiplication gathers them into the top byte: pixel i lands on bit
        // 63 - i, and no two partial products meet on the same bit, so
        // nothing carries into the result.
        for (int i = 0; i < count; i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, row + i, 8);
            eight &= 0x0101010101010101u;
            *out++ = static_cast<unsigned char>((eight * 0x8040201008040201u) >> 56);
        }
    } else {
        for (int i = 0; i < count; i += 8) {
            unsigned char byte = 0;
            for (int j = 0; j < 8; ++j)
                byte = static_cast<unsigned char>(byte << 1 | (row[i + j] & 1));
            *out++ = byte;
        }
    }
}

#if defined(PM_X86_VECTORS)
void pack_pixels_sse2(const bit* row, int count, unsigned char* out)
{
    // Sixteen pixels at a time: move each lane's lowest bit to its top,
    // reverse the lanes of each half so the leftmost pixel lands on the
    // most significant bit, and gather the tops.
    for (; count >= 16; count -= 16, row += 16, out += 2) {
        __m128i lanes = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), 7);
        lanes = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lanes, _MM_SHUFFLE(0, 1, 2, 3)), _MM_SHUFFLE(0, 1, 2, 3));
        lanes = _mm_or_si128(_mm_slli_epi16(lanes, 8), _mm_srli_epi16(lanes, 8));
        // x86 is little-endian: the low byte of the mask goes first.
        const auto tops = static_cast<std::uint16_t>(_mm_movemask_epi8(lanes));
        std::memcpy(out, &tops, 2);
    }
    pack_pixels_portable(row, count, out);
}

__attribute__((target("avx2"))) void pack_pixels_avx2(const bit* row, int count, unsigned char* out)
{
    // As pack_pixels_sse2, thirty-two pixels at a time, one byte shuffle reversing
    // each group of eight.
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (; count >= 32; count -= 32, row += 32, out += 4) {
        __m256i lanes = _mm256_slli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), 7);
        lanes = _mm256_shuffle_epi8(lanes, reverse);
        const auto tops = static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes));
        std::memcpy(out, &tops, 4);
    }
    pack_pixels_portable(row, count, out);
}

__attribute__((target("avx512f,avx512bw"))) void pack_pixels_avx512(const bit* row, int count, unsigned char* out)
{
    // Sixty-four pixels at a time: reverse each group of eight, then one
    // test of the lowest bits gives the 64 bits in PBM order.
    const __m512i reverse = _mm512_set_epi64(0x08090a0b0c0d0e0f, 0x0001020304050607, 0x08090a0b0c0d0e0f,
                                             0x0001020304050607, 0x08090a0b0c0d0e0f, 0x0001020304050607,
                                             0x08090a0b0c0d0e0f, 0x0001020304050607);
    const __m512i one = _mm512_set1_epi8(1);
    for (; count >= 64; count -= 64, row += 64, out += 8) {
        const __m512i lanes = _mm512_shuffle_epi8(_mm512_loadu_si512(row), reverse);
        const std::uint64_t bits = _mm512_test_epi8_mask(lanes, one);
        std::memcpy(out, &bits, 8);
    }
    pack_pixels_avx2(row, count, out);
}

#endif

#if defined(PM_X86_VECTORS)
namespace {

using packer = void (*)(const bit*, int, unsigned char*);

// The SSE2 form until the image has shown itself large enough to be worth
// asking the processor for a wider one.
void pack_until_asked(const bit* row, int count, unsigned char* out);
// Atomic, since images may be written on several threads at once (in the
// Python extension): relaxed, since any thread may take either form.
std::atomic<packer> chosen = pack_until_asked;
std::atomic<long> pixels_before_asking = platform_pixels_before_asking;

void pack_until_asked(const bit* row, int count, unsigned char* out)
{
    if (pixels_before_asking.fetch_sub(count, std::memory_order_relaxed) - count > 0) {
        pack_pixels_sse2(row, count, out);
        return;
    }
    const platform_vectors vectors = platform_x86_vectors();
    const packer best = vectors.avx512bw ? pack_pixels_avx512 : vectors.avx2 ? pack_pixels_avx2 : pack_pixels_sse2;
    chosen.store(best, std::memory_order_relaxed);
    best(row, count, out);
}

}  // namespace

void pack_pixels(const bit* row, int count, unsigned char* out) { chosen.load(std::memory_order_relaxed)(row, count, out); }
#else
void pack_pixels(const bit* row, int count, unsigned char* out) { pack_pixels_portable(row, count, out); }
#endif

unsigned char pack_last_byte(const bit* row, int count)
{
    unsigned char last = 0;
    for (int j = 0; j < count; ++j)
        last = static_cast<unsigned char>(last | (row[j] & 1) << (7 - j));
    return last;
}
