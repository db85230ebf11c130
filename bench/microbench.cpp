// The reader and the row writer on their own, in pixels per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brush.h"
#include "brush_fixture.h"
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

BENCHMARK(BM_ReadRowsBulk)->Arg(16)->Arg(1000)->Arg(16384)->Arg(65535);
BENCHMARK(BM_ReadRowsOneByOne)->Arg(16)->Arg(16384);
BENCHMARK(BM_WriteRow)->Arg(16)->Arg(1000)->Arg(16384)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
