// Fuzz target, on the fuzzer's bytes taken as a brush file, each result
// checked against the tests' independent bit-by-bit reading of the same
// bytes:
//
// - the shared decoder, fed in pieces of sizes drawn from the input, with
//   the header as it comes (it reports a bad one rather than ending the
//   process), and the reducer beside it as the front ends drive it, to a
//   picture of one pixel up to 16 more than the image along each axis
//   (larger ones only repeat more, and would slow every run), drawn from
//   unused header bytes, checked against a plain box average;
// - the whole conversion (reader, row loop and writer), kept away from the
//   fatal reports, which end the process: the harness sets the two magic
//   bytes and completes a short header with zeros.
//
// Both cap the width and height so that runs stay fast.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brush_decoder.h"
#include "brush_fixture.h"
#include "capped_size.h"
#include "brush_reducer.h"
#include "convert.h"

namespace {

constexpr int max_width = 1024;
constexpr int max_height = 64;

[[noreturn]] void wrong(const char* what, int width, int height, std::size_t size)
{
    std::fprintf(stderr, "%s for a %d x %d image from %zu bytes\n", what, width, height, size);
    std::abort();
}

// The decoder on file, fed in pieces whose sizes (1 to 64) cycle through
// the file's own bytes from the end, then finished; its rows must be the
// expected PBM's and it must take exactly the image. The reducer takes each
// row as it comes and, once the input has ended, makes the rest of the
// picture from its counts without more rows.
void decode_in_pieces(const std::vector<unsigned char>& file)
{
    const std::size_t size = file.size();
    std::string expected;
    brush_error expected_error = brush_error::none;
    int width = 0;
    int height = 0;
    if (size < 1 || file[0] != 0x01)
        expected_error = brush_error::bad_magic_1;
    else if (size < 2 || file[1] != 0x00)
        expected_error = brush_error::bad_magic_2;
    else if (size < 6)
        expected_error = brush_error::truncated_header;
    else {
        width = file[2] << 8 | file[3];
        height = file[4] << 8 | file[5];
        const std::string data = size > 16 ? std::string(file.begin() + 16, file.end()) : "";
        expected = fixture::expected_pbm(width, height, data);
    }
    const std::size_t image = 16 + static_cast<std::size_t>(brush_row_bytes(width)) * static_cast<std::size_t>(height);
    int out_width = width;
    int out_height = height;
    if (size >= 9 && width > 0 && height > 0) {
        out_width = 1 + (file[6] << 8 | file[7]) % (width + 16);
        out_height = 1 + file[8] % (height + 16);
    }
    brush_reducer reducer;
    bool reducing = false;  // started, and the input not yet ended for it
    int rows_reduced = 0;
    std::vector<unsigned char> picture;
    const auto take_picture_rows = [&] {
        while (reducer.row_ready()) {
            picture.resize(picture.size() + static_cast<std::size_t>(out_width));
            if (!reducer.write_row(picture.data() + picture.size() - static_cast<std::size_t>(out_width)))
                wrong("a ready picture row not written", width, height, size);
        }
    };

    brush_decoder decoder;
    std::string got;
    std::size_t at = 0;
    std::size_t turn = 0;
    bool ended = false;
    for (;;) {
        brush_decoder::event event;
        if (!ended) {
            std::size_t piece = size == 0 ? 0 : 1 + file[size - 1 - turn++ % size] % 64;
            if (piece > size - at)
                piece = size - at;
            std::size_t used = 0;
            event = decoder.feed(file.data() + at, piece, &used);
            if (used > piece)
                wrong("the decoder took more than it was given", width, height, size);
            at += used;
            if (event == brush_decoder::event::need_more && at == size) {
                ended = true;
                event = decoder.finish();
            }
        } else {
            event = decoder.finish();
        }
        if (event == brush_decoder::event::need_more)
            continue;
        if (event == brush_decoder::event::error)
            break;
        if (event == brush_decoder::event::done)
            break;
        if (event == brush_decoder::event::header) {
            if (decoder.width() != width || decoder.height() != height)
                wrong("wrong size from the decoder", width, height, size);
            got = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
            if (width > 0 && height > 0) {
                if (!reducer.start(width, height, out_width, out_height))
                    wrong("the reducer refused its sizes", width, height, size);
                reducing = true;
            }
        } else {
            std::string row(static_cast<std::size_t>(width + 7) / 8, '\0');
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<char>(~decoder.row()[i]);
            if (width % 8 != 0)
                row.back() = static_cast<char>(row.back() & (0xff00 >> (width % 8)));
            got += row;
            if (reducing) {
                if (!reducer.add_row(decoder.row()))
                    wrong("the reducer refused a row", width, height, size);
                ++rows_reduced;
                take_picture_rows();
            }
        }
        if (reducing && decoder.input_ended()) {
            reducer.end_input();
            take_picture_rows();
            reducing = false;
        }
    }
    if (decoder.error() != expected_error)
        wrong("wrong header verdict from the decoder", width, height, size);
    if (expected_error == brush_error::none && (got != expected || at != std::min(size, image)))
        wrong("wrong rows from the decoder, or wrong bytes taken", width, height, size);
    if (expected_error == brush_error::none && width > 0 && height > 0) {
        const std::string data = size > 16 ? std::string(file.begin() + 16, file.end()) : "";
        // The rows the data reaches and the one the decoder completes
        // with white: the rest come from the counts.
        const std::size_t reached = data.size() / static_cast<std::size_t>(brush_row_bytes(width)) + 1;
        if (!reducer.done() || picture != fixture::box_average(width, height, data, out_width, out_height))
            wrong("wrong picture from the reducer", width, height, size);
        if (static_cast<std::size_t>(rows_reduced) > reached)
            wrong("the reducer was handed white rows after the input ended", width, height, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> file(data, data + size);
    if (file.size() >= 6) {
        std::vector<unsigned char> capped = file;
        cap_size(capped, max_width, max_height);
        decode_in_pieces(capped);
    } else {
        decode_in_pieces(file);
    }

    if (file.size() < 16)
        file.resize(16, 0);
    file[0] = 0x01;
    file[1] = 0x00;
    cap_size(file, max_width, max_height);
    const int width = (file[2] << 8) | file[3];
    const int height = (file[4] << 8) | file[5];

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
    if (std::string(output, output_size) != expected)
        wrong("wrong PBM output", width, height, file.size());
    std::free(output);
    return 0;
}
