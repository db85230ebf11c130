// Fuzz target for the decoder fed from a source that is read, as the
// ImageMagick coder and the GIMP plug-in feed it inside their hosts: the
// fuzzer's bytes as a file read in pieces of sizes chosen by its last
// bytes, the read failing at a chosen point or never, every row checked
// against a bit-by-bit reading of the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brush_decoder.h"
#include "brush_feed.h"
#include "brush_fixture.h"
#include "capped_size.h"

namespace {

constexpr int max_side = 300;

struct fuzz_reader {
    const std::vector<unsigned char>* file;
    std::size_t* at;
    std::size_t piece;
    std::size_t fail_at;  // the offset from which a read fails
    long operator()(unsigned char* buffer, std::size_t size) const
    {
        if (*at >= fail_at)
            return -1;
        const std::size_t n = std::min({size, piece, file->size() - *at, fail_at - *at});
        if (n != 0)
            std::memcpy(buffer, file->data() + *at, n);
        *at += n;
        return static_cast<long>(n);
    }
};

[[noreturn]] void wrong(const char* what, int row)
{
    std::fprintf(stderr, "%s at row %d\n", what, row);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> file(data, data + size);
    cap_size(file, max_side, max_side);
    const auto choice = [&](std::size_t i) { return fuzz_choice(file, i); };
    std::size_t at = 0;
    const std::size_t fail_at = choice(1) & 1 ? (choice(2) << 8 | choice(3)) % (size + 1) : size + 1;
    auto* decoder = new brush_decoder;
    auto* feed = new brush_feed<fuzz_reader>(fuzz_reader{&file, &at, 1 + choice(0) % 40, fail_at});

    brush_decoder::event event = feed->next(*decoder);
    const bool header_whole = std::min(size, fail_at) >= 6 && file[0] == 0x01 && file[1] == 0x00;
    if (event == brush_decoder::event::header) {
        if (!header_whole)
            wrong("a header from a broken start", -1);
        const fixture::Picture picture{decoder->width(), decoder->height(),
                                       file.size() > 16 ? std::string(file.begin() + 16, file.end()) : std::string()};
        int rows = 0;
        while ((event = feed->next(*decoder)) == brush_decoder::event::row) {
            if (decoder->rows_done() != ++rows || rows > picture.height)
                wrong("a row out of turn", rows);
            // Every pixel the source gave before it failed is the file's;
            // the rest, once the source ended, white.
            for (int x = 0; x < picture.width; ++x) {
                const std::size_t bit = static_cast<std::size_t>(rows - 1) * fixture::row_bytes(picture.width) * 8 +
                                        static_cast<std::size_t>(x);
                const bool white = (decoder->row()[x / 8] >> (7 - x % 8)) & 1;
                const bool given = 16 + bit / 8 < std::min(size, fail_at);
                if (given ? white != fixture::white(picture, x, rows - 1) : !white)
                    wrong("a wrong pixel", rows);
            }
        }
        if (event == brush_decoder::event::done && rows != picture.height)
            wrong("done early", rows);
        if (event == brush_decoder::event::error && !feed->read_failed())
            wrong("an error after the header that no read made", rows);
    } else if (event == brush_decoder::event::error) {
        if (header_whole && !feed->read_failed())
            wrong("a good header refused", -1);
    } else {
        wrong("neither header nor error first", -1);
    }
    delete feed;
    delete decoder;
    return 0;
}
