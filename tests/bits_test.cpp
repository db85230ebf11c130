// Every form of the bit unpacking (reader) and packing (writer) against a
// one-bit-at-a-time reference, on every length across the vector widths.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pack.h"
#include "unpack.h"

namespace {

struct Unpacker {
    const char* name;
    void (*unpack)(const unsigned char*, int, bit*);
};

struct Packer {
    const char* name;
    void (*pack)(const bit*, int, unsigned char*);
};

std::vector<Unpacker> unpackers()
{
    std::vector<Unpacker> forms = {{"portable", unpack_bytes_portable}, {"chosen", unpack_bytes}};
#if defined(PM_X86_VECTORS)
    forms.push_back({"sse2", unpack_bytes_sse2});
    if (__builtin_cpu_supports("avx2"))
        forms.push_back({"avx2", unpack_bytes_avx2});
#endif
    return forms;
}

std::vector<Packer> packers()
{
    std::vector<Packer> forms = {{"portable", pack_pixels_portable}, {"chosen", pack_pixels}};
#if defined(PM_X86_VECTORS)
    forms.push_back({"sse2", pack_pixels_sse2});
    if (__builtin_cpu_supports("avx2"))
        forms.push_back({"avx2", pack_pixels_avx2});
    if (__builtin_cpu_supports("avx512bw"))
        forms.push_back({"avx512", pack_pixels_avx512});
#endif
    return forms;
}

#if defined(PM_X86_VECTORS)
TEST(Vectors, TheProcessorIsAskedAsTheCompilerWouldAsk)
{
    // The wider forms are taken only where they run: a wrong answer here
    // means a crash on an older processor or speed left unused on a newer.
    const platform_vectors vectors = platform_x86_vectors();
    EXPECT_EQ(vectors.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(vectors.avx512bw, __builtin_cpu_supports("avx512bw") != 0);
}
#endif

TEST(Unpack, EveryFormEqualsBitByBit)
{
    std::mt19937 rng(31);
    for (const Unpacker& form : unpackers()) {
        for (int count = 0; count <= 80; ++count) {
            std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
            for (unsigned char& byte : bytes)
                byte = static_cast<unsigned char>(rng());
            std::vector<bit> expected;
            for (unsigned char byte : bytes)
                for (int shift = 7; shift >= 0; --shift)
                    expected.push_back(((byte >> shift) & 1) ? 0 : 1);
            // One guard value past the end catches a form that writes too far.
            std::vector<bit> pixels(expected.size() + 1, 0xee);
            form.unpack(bytes.data(), count, pixels.data());
            EXPECT_EQ(pixels.back(), 0xee) << form.name << " wrote past " << count << " bytes";
            pixels.pop_back();
            ASSERT_EQ(pixels, expected) << form.name << ", " << count << " bytes";
        }
    }
}

TEST(Pack, EveryFormEqualsBitByBit)
{
    std::mt19937 rng(32);
    for (const Packer& form : packers()) {
        for (int bytes = 0; bytes <= 72; ++bytes) {
            const int count = bytes * 8;
            std::vector<bit> pixels(static_cast<std::size_t>(count));
            for (bit& pixel : pixels)
                pixel = static_cast<bit>(rng());  // only the lowest bit counts
            std::vector<unsigned char> expected(static_cast<std::size_t>(bytes));
            for (int i = 0; i < count; ++i)
                if (pixels[static_cast<std::size_t>(i)] & 1)
                    expected[static_cast<std::size_t>(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
            std::vector<unsigned char> packed(expected.size() + 1, 0xee);
            form.pack(pixels.data(), count, packed.data());
            EXPECT_EQ(packed.back(), 0xee) << form.name << " wrote past " << bytes << " bytes";
            packed.pop_back();
            ASSERT_EQ(packed, expected) << form.name << ", " << count << " pixels";
        }
    }
}

TEST(Chosen, AnImageLargeEnoughToAskGetsFormsThatRunHereAndAgree)
{
    // The forms the run settles on once it has asked the processor; a
    // choice this processor cannot run dies here, not elsewhere.
    std::mt19937 rng(33);
    const int bytes = 80000;  // more pixels than are moved before asking
    std::vector<unsigned char> packed(bytes);
    for (unsigned char& byte : packed)
        byte = static_cast<unsigned char>(rng());
    std::vector<bit> pixels(std::size_t{8} * bytes);
    std::vector<bit> expected(pixels.size());
    unpack_bytes(packed.data(), bytes, pixels.data());
    unpack_bytes_portable(packed.data(), bytes, expected.data());
    ASSERT_TRUE(pixels == expected);

    // Unpacking turns clear bits into black pixels, and packing black
    // pixels into set bits: every byte comes back inverted.
    std::vector<unsigned char> repacked(bytes);
    pack_pixels(pixels.data(), 8 * bytes, repacked.data());
    for (unsigned char& byte : repacked)
        byte = static_cast<unsigned char>(~byte);
    EXPECT_TRUE(repacked == packed);
}

}  // namespace
