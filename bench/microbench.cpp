// The reader, the row writer and the reducer on their own, in pixels per
// second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brush.h"
#include "brush_decoder.h"
#include "brush_fixture.h"
#include "brush_reducer.h"
#include "pbm.h"

namespace {

// A brush file of random pixels, width x rows, in memory.
std::string brush_in_memory(int width, int rows)
{
    std::mt19937 rng(1);
    return fixture::brush(width, rows, fixture::random_bytes(fixture::row_bytes(width) * static_cast<std::size_t>(rows), rng));
}

constexpr int rows_per_pass = 64;

// Reads every row of the file, pad included, the way the command does: in
// bulk, or one brush_next_pixel call per pixel.
template <bool bulk>
void read_rows(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    std::string file = brush_in_memory(width, rows_per_pass);
    const int pad = ((width + 15) / 16) * 16 - width;
    std::vector<bit> row(static_cast<std::size_t>(width) + 16);
    for (auto _ : state) {
        FILE* in = fmemopen(file.data(), file.size(), "rb");
        int w = 0;
        int h = 0;
        brush_read_header(in, &w, &h);
        for (int r = 0; r < h; ++r) {
            if constexpr (bulk) {
                brush_next_pixels(in, row.data(), w);
                brush_next_pixels(in, row.data() + w, pad);
            } else {
                for (int i = 0; i < w + pad; ++i)
                    row[static_cast<std::size_t>(i)] = static_cast<bit>(brush_next_pixel(in));
            }
        }
        benchmark::DoNotOptimize(row.data());
        std::fclose(in);
    }
    state.SetItemsProcessed(state.iterations() * rows_per_pass * width);
}

void BM_ReadRowsBulk(benchmark::State& state) { read_rows<true>(state); }
void BM_ReadRowsOneByOne(benchmark::State& state) { read_rows<false>(state); }

void BM_WriteRow(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    std::vector<bit> row(static_cast<std::size_t>(width));
    std::mt19937 rng(2);
    for (bit& pixel : row)
        pixel = static_cast<bit>(rng() & 1);
    FILE* out = std::fopen("/dev/null", "wb");
    // An image taller than any run writes, so that the writer hands over
    // whole blocks as it does for a real image, not a block per row.
    pbm_writepbminit(out, width, 1 << 30, 0);
    for (auto _ : state)
        pbm_writepbmrow(out, row.data(), width, 0);
    std::fclose(out);
    state.SetItemsProcessed(state.iterations() * width);
}

// Rows of a random image, width wide, reduced to a picture out_width wide
// and a quarter of the rows high: a thumbnail (256), a half and the full
// width. Counted in image pixels.
void BM_ReduceRows(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int out_width = static_cast<int>(state.range(1));
    std::mt19937 rng(3);
    const std::string row = fixture::random_bytes(static_cast<std::size_t>(brush_row_bytes(width)), rng);
    const auto* bytes = reinterpret_cast<const unsigned char*>(row.data());
    std::vector<unsigned char> picture_row(static_cast<std::size_t>(out_width));
    brush_reducer reducer;
    for (auto _ : state) {
        reducer.start(width, rows_per_pass, out_width, rows_per_pass / 4);
        for (int r = 0; r < rows_per_pass; ++r) {
            reducer.add_row(bytes);
            while (reducer.row_ready())
                reducer.write_row(picture_row.data());
        }
        benchmark::DoNotOptimize(picture_row.data());
    }
    state.SetItemsProcessed(state.iterations() * rows_per_pass * width);
}

// The largest image, its header alone, reduced to a 256 x 256 thumbnail:
// the rest of the picture comes from the counts once the input has ended.
void BM_ReduceHeaderOnly(benchmark::State& state)
{
    std::vector<unsigned char> picture_row(256);
    brush_reducer reducer;
    for (auto _ : state) {
        reducer.start(65535, 65535, 256, 256);
        reducer.end_input();
        while (reducer.row_ready())
            reducer.write_row(picture_row.data());
        benchmark::DoNotOptimize(picture_row.data());
    }
}

BENCHMARK(BM_ReadRowsBulk)->Arg(16)->Arg(1000)->Arg(16384)->Arg(65535);
BENCHMARK(BM_ReadRowsOneByOne)->Arg(16)->Arg(16384);
BENCHMARK(BM_WriteRow)->Arg(16)->Arg(1000)->Arg(16384)->Arg(65535);
BENCHMARK(BM_ReduceRows)->Args({16384, 256})->Args({16384, 8192})->Args({16384, 16384})->Args({65535, 256});
BENCHMARK(BM_ReduceHeaderOnly);

}  // namespace

BENCHMARK_MAIN();
