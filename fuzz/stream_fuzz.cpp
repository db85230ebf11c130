// Fuzz target for the stream reading under the Windows codec, which runs
// inside Explorer and every program reading pictures through Windows'
// imaging component: the fuzzer's bytes as a file read through a source
// that gives a few bytes a read, its header judged, then rectangles and
// reduced pictures chosen by the file's last bytes, in any row order, each
// pixel checked against a bit-by-bit reading of the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brush_fixture.h"
#include "capped_size.h"
#include "stream_image.h"

namespace {

constexpr int max_side = 300;

class fuzz_source : public brush_byte_source {
public:
    fuzz_source(const std::vector<unsigned char>& file, std::size_t piece) : file_(file), piece_(piece) {}
    bool read_at(std::uint64_t offset, unsigned char* data, std::size_t size, std::size_t* got) override
    {
        std::size_t n = offset >= file_.size() ? 0 : std::min<std::size_t>({size, file_.size() - offset, piece_});
        if (n != 0)
            std::memcpy(data, file_.data() + offset, n);
        *got = n;
        return true;
    }

private:
    const std::vector<unsigned char>& file_;
    std::size_t piece_;
};

[[noreturn]] void wrong(const char* what, int width, int height)
{
    std::fprintf(stderr, "%s for a %d x %d image\n", what, width, height);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> file(data, data + size);
    cap_size(file, max_side, max_side);
    const auto choice = [&](std::size_t i) { return fuzz_choice(file, i); };
    fuzz_source source(file, 1 + choice(0) % 9);
    int width = -1;
    int height = -1;
    const stream_status status = brush_stream_header(source, &width, &height);
    const bool brush = size >= 2 && file[0] == 0x01 && file[1] == 0x00;
    if ((status == stream_status::ok) != (brush && size >= 6))
        wrong("wrong header verdict", width, height);
    if (status != stream_status::ok || width == 0 || height == 0)
        return 0;

    brush_stream_image image(source, width, height);
    // The same picture as the tests' bit-by-bit reference reads it.
    const fixture::Picture picture{width, height,
                                   file.size() > 16 ? std::string(file.begin() + 16, file.end()) : std::string()};
    // A rectangle at full size, read from its bottom row up.
    const stream_rect rect{static_cast<int>(choice(1) % static_cast<unsigned>(width)),
                           static_cast<int>(choice(2) % static_cast<unsigned>(height)), 0, 0};
    const int rect_width = 1 + static_cast<int>(choice(3) % static_cast<unsigned>(width - rect.x));
    const int rect_height = 1 + static_cast<int>(choice(4) % static_cast<unsigned>(height - rect.y));
    const std::size_t stride = static_cast<std::size_t>(rect_width + 7) / 8;
    std::vector<unsigned char> bits(stride * static_cast<std::size_t>(rect_height));
    for (int y = rect_height - 1; y >= 0; --y)
        if (image.copy_bits({rect.x, rect.y + y, rect_width, 1}, stride, bits.data() + stride * static_cast<std::size_t>(y)) !=
            stream_status::ok)
            wrong("copy_bits failed", width, height);
    for (int y = 0; y < rect_height; ++y)
        for (int i = 0; i < static_cast<int>(stride) * 8; ++i) {
            const bool set = (bits[stride * static_cast<std::size_t>(y) + static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
            if (set != (i < rect_width && fixture::white(picture, rect.x + i, rect.y + y)))
                wrong("wrong pixel at full size", width, height);
        }

    // The whole picture reduced, against its boxes counted pixel by pixel.
    const int out_width = 1 + static_cast<int>(choice(5) % static_cast<unsigned>(width));
    const int out_height = 1 + static_cast<int>(choice(6) % static_cast<unsigned>(height));
    std::vector<unsigned char> grey(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height));
    if (image.copy_grey(out_width, out_height, {0, 0, out_width, out_height}, static_cast<std::size_t>(out_width),
                        grey.data()) != stream_status::ok)
        wrong("copy_grey failed", width, height);
    if (grey != fixture::box_average(width, height, picture.data, out_width, out_height))
        wrong("wrong grey", width, height);
    // A rectangle of the same picture, counted on its own, and the whole
    // picture again in bands from the top, continuing one reduction.
    const int part_x = static_cast<int>(choice(7) % static_cast<unsigned>(out_width));
    const int part_y = static_cast<int>(choice(8) % static_cast<unsigned>(out_height));
    const int part_width = 1 + static_cast<int>(choice(9) % static_cast<unsigned>(out_width - part_x));
    const int part_height = 1 + static_cast<int>(choice(10) % static_cast<unsigned>(out_height - part_y));
    std::vector<unsigned char> part(static_cast<std::size_t>(part_width) * static_cast<std::size_t>(part_height));
    if (image.copy_grey(out_width, out_height, {part_x, part_y, part_width, part_height},
                        static_cast<std::size_t>(part_width), part.data()) != stream_status::ok)
        wrong("copy_grey of a rectangle failed", width, height);
    for (int y = 0; y < part_height; ++y)
        for (int x = 0; x < part_width; ++x)
            if (part[static_cast<std::size_t>(y) * static_cast<std::size_t>(part_width) + static_cast<std::size_t>(x)] !=
                grey[static_cast<std::size_t>(part_y + y) * static_cast<std::size_t>(out_width) + static_cast<std::size_t>(part_x + x)])
                wrong("wrong grey in a rectangle", width, height);
    const int band = 1 + static_cast<int>(choice(11) % 8);
    std::vector<unsigned char> bands(grey.size());
    for (int y = 0; y < out_height; y += band)
        if (image.copy_grey(out_width, out_height, {0, y, out_width, std::min(band, out_height - y)},
                            static_cast<std::size_t>(out_width), bands.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out_width)) !=
            stream_status::ok)
            wrong("copy_grey of a band failed", width, height);
    if (bands != grey)
        wrong("wrong grey in bands", width, height);
    return 0;
}
