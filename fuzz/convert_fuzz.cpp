// Fuzz target: the whole conversion (reader, row loop and writer) on the
// fuzzer's bytes taken as a brush file, its PBM output checked against the
// tests' independent bit-by-bit reading of the same bytes.
//
// The harness keeps every run away from the fatal reports, which end the
// process: it sets the two magic bytes, completes a short header with zeros,
// and caps the width and height so that runs stay fast. The header errors
// are covered by the tests instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "convert.h"

namespace {

constexpr int max_width = 1024;
constexpr int max_height = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> file(data, data + size);
    if (file.size() < 16)
        file.resize(16, 0);
    file[0] = 0x01;
    file[1] = 0x00;
    const int width = ((file[2] << 8) | file[3]) % (max_width + 1);
    const int height = ((file[4] << 8) | file[5]) % (max_height + 1);
    file[2] = static_cast<unsigned char>(width >> 8);
    file[3] = static_cast<unsigned char>(width & 0xff);
    file[4] = static_cast<unsigned char>(height >> 8);
    file[5] = static_cast<unsigned char>(height & 0xff);

    FILE* in = fmemopen(file.data(), file.size(), "rb");
    char* output = nullptr;
    std::size_t output_size = 0;
    FILE* out = open_memstream(&output, &output_size);
    if (!in || !out)
        std::abort();

    brush_to_pbm(in, out);
    std::fclose(in);
    std::fclose(out);

    const std::string expected =
        fixture::expected_pbm(width, height, std::string(file.begin() + 16, file.end()));
    if (std::string(output, output_size) != expected) {
        std::fprintf(stderr, "wrong PBM output for a %d x %d image from %zu bytes\n", width, height, file.size());
        std::abort();
    }
    std::free(output);
    return 0;
}
