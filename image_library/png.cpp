// The PNG writer: greyscale at one bit a pixel, 0 black and 1 white, each
// row stored as it is or as its difference from the row above, whichever
// looks cheaper, as one zlib stream compressed as the rows come. The
// compressor's output fills a block that becomes an IDAT chunk whole, its
// length and type in front and its CRC behind, handed to the stream in one
// write.
//
// A confined run cannot ask the system for memory (see platform_confine),
// so zlib's state comes from an arena of the writer's own, which exists
// from the start and is taken back whole when the image ends.
#include "pbm.h"
#include "internal.h"
#include "pack.h"
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(PM_PNG)
#include <zlib.h>
#endif

#if defined(PM_PNG)
const bool pm_png_built = true;
#else
const bool pm_png_built = false;
#endif

#if defined(PM_PNG)
namespace {

// The most compressed bytes one IDAT chunk carries.
constexpr std::size_t block_size = 1 << 18;

// How the rows are compressed, chosen on the pictures of
// bench/png_corpus.py so that each PNG is no larger than the usual tools'
// and made in a fraction of their time; doc/png.md has the figures.
//
// zlib's lazy matcher (any level from 4 up) with its search tuned, and
// short matches left as literals (Z_FILTERED), which the differences from
// the row above code better as.
//
// Where a row is mostly runs and begins and ends as the row above did (a
// white row after a white row, above all), the cheapest code is one long
// match with the row above that runs over the filter byte between them.
// Deflate finds it only when its search reaches back a whole row, past
// every nearer position of the same bytes, and goes on to the longest
// match (258 bytes): so for such a row the search goes a row and a few
// positions deep (a mostly white 4096-pixel-wide picture came out a third
// larger when it stopped at half a row). Elsewhere it stops after a few
// positions: a busy drawing took three times as long searching a row deep,
// for 1.4% less, and dithering between white margins as long as the usual
// tools take. The depth is set before each row; deflate holds back a few
// hundred bytes, so the two overlap a little, which costs bytes, never
// correctness.
constexpr int compression_level = 9;
constexpr int compression_strategy = Z_FILTERED;
constexpr int window_bits = 15;
constexpr int memory_level = 8;
constexpr int good_length = 8;
constexpr int max_lazy = 32;
constexpr int nice_length = 258;
constexpr int shallow_search = 16;
constexpr int search_beyond_row = 16;
// How many bytes at each end of a row must repeat the row above for the
// deep search, and the most of the row that may lie outside runs (see
// run_cost), in eighths.
constexpr std::size_t edge_bytes = 8;
constexpr std::size_t eighths_outside_runs = 1;

// A row is stored as its own bytes (PNG filter type 0, none) unless its
// difference from the row above (type 2, up) has fewer bytes outside runs:
// up turns what continues from the row above into runs of zeros, where a
// drawing's edges move little from row to row, but scatters dithering and
// type, which deflate finds again as they are.
constexpr unsigned char filter_none = 0;
constexpr unsigned char filter_up = 2;

// zlib's deflate takes about 2^(window_bits + 2) + 2^(memory_level + 9)
// bytes and its own state of some 6 KiB: 262 KiB here, in five pieces.
alignas(16) unsigned char arena[320 * 1024];
std::size_t arena_used = 0;

voidpf arena_alloc(voidpf, uInt items, uInt size)
{
    const std::size_t bytes = (static_cast<std::size_t>(items) * size + 15) & ~std::size_t{15};
    if (size != 0 && bytes / size < items)
        return Z_NULL;
    if (bytes > sizeof arena - arena_used)
        return Z_NULL;
    void* piece = arena + arena_used;
    arena_used += bytes;
    return piece;
}

// Pieces are taken back all at once, when the stream ends.
void arena_free(voidpf, voidpf) {}

// The image being written: its stream, its width and the rows still to
// come, and the chunk being filled: 8 bytes of length and type, the
// compressed bytes, then room for its CRC and the IEND chunk that follows
// the last one.
FILE* image_stream = nullptr;
int image_cols = 0;
long rows_to_come = 0;
z_stream deflater;
bool deflating = false;
unsigned char chunk[8 + block_size + 4 + 12];
// One row as PNG stores it: its filter type, then the pixels eight to a
// byte, unfiltered and as differences from the row above (which, before
// the first row, is all 0). The widest row has 65535 pixels.
unsigned char png_row[1 + 8192];
unsigned char up_row[1 + 8192];
unsigned char row_above[8192];
int search_depth = 0;

void put32(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// Completes the chunk of length data bytes at at (its type already in
// place at at + 4): length in front, CRC of type and data behind. Returns
// the chunk's whole size.
std::size_t seal_chunk(unsigned char* at, std::size_t length)
{
    put32(at, static_cast<std::uint32_t>(length));
    const uLong crc = crc32(crc32(0, Z_NULL, 0), at + 4, static_cast<uInt>(length + 4));
    put32(at + 8 + length, static_cast<std::uint32_t>(crc));
    return 12 + length;
}

void write_bytes(const unsigned char* bytes, std::size_t size)
{
    if (platform_write(bytes, size, image_stream) != size)
        pm_write_error(errno);
}

// What deflate will roughly make of a row: a run of four or more equal
// bytes as two bytes' worth, every other byte as one.
std::size_t run_cost(const unsigned char* bytes, std::size_t size)
{
    std::size_t cost = 0;
    for (std::size_t i = 0; i < size;) {
        std::size_t end = i + 1;
        while (end < size && bytes[end] == bytes[i])
            ++end;
        cost += end - i >= 4 ? 2 : end - i;
        i = end;
    }
    return cost;
}

// Sets how deep deflate searches for the row of bytes whose difference
// from the row above is in up_row and whose run_cost is cost (see
// shallow_search).
void set_search_depth(std::size_t bytes, std::size_t cost)
{
    const unsigned char* difference = up_row + 1;
    bool deep = cost * 8 <= bytes * eighths_outside_runs;
    for (std::size_t i = 0; i < edge_bytes && i < bytes; ++i)
        deep = deep && difference[i] == 0 && difference[bytes - 1 - i] == 0;
    const int depth = deep ? static_cast<int>(bytes) + 1 + search_beyond_row : shallow_search;
    if (depth != search_depth)
        deflateTune(&deflater, good_length, max_lazy, nice_length, depth);
    search_depth = depth;
}

void start_chunk()
{
    std::memcpy(chunk + 4, "IDAT", 4);
    deflater.next_out = chunk + 8;
    deflater.avail_out = block_size;
}

// Hands over the IDAT chunk filled so far, and IEND with it when last.
void write_chunk(bool last)
{
    const std::size_t length = block_size - deflater.avail_out;
    std::size_t size = 0;
    if (length > 0 || last)
        size = seal_chunk(chunk, length);
    if (last) {
        std::memcpy(chunk + size + 4, "IEND", 4);
        size += seal_chunk(chunk + size, 0);
    }
    if (size > 0)
        write_bytes(chunk, size);
    start_chunk();
}

// Compresses what deflater holds, handing over every chunk that fills.
void compress(int flush)
{
    for (;;) {
        const int result = deflate(&deflater, flush);
        if (result == Z_STREAM_END)
            return;
        if (result != Z_OK && result != Z_BUF_ERROR)
            pm_error("the compressor failed (zlib %d)", result);
        if (deflater.avail_out != 0 && deflater.avail_in == 0 && flush == Z_NO_FLUSH)
            return;
        if (deflater.avail_out == 0)
            write_chunk(false);
    }
}

void end_stream()
{
    if (deflating)
        deflateEnd(&deflater);
    deflating = false;
    arena_used = 0;
}

void finish_image()
{
    compress(Z_FINISH);
    write_chunk(true);
    end_stream();
    image_stream = nullptr;
}

}  // namespace

bool png_flush_writer(FILE* stream)
{
    if (stream != image_stream)
        return false;
    // Rows missing from the image would make a PNG that no reader takes.
    end_stream();
    image_stream = nullptr;
    pm_error("the PNG image ended %ld rows short", rows_to_come);
}

void png_writepnginit(FILE* file, int cols, int rows)
{
    if (cols <= 0 || rows <= 0)
        pm_error("an image of %d x %d pixels cannot be a PNG, which needs at least one row and one column", cols,
                 rows);
    if (cols > 65535)
        pm_error("invalid image width %d", cols);
    end_stream();
    deflater = z_stream{};
    deflater.zalloc = arena_alloc;
    deflater.zfree = arena_free;
    const int result =
        deflateInit2(&deflater, compression_level, Z_DEFLATED, window_bits, memory_level, compression_strategy);
    if (result != Z_OK)
        pm_error("the compressor cannot start (zlib %d)", result);
    search_depth = 0;
    std::memset(row_above, 0, sizeof row_above);
    deflating = true;
    image_stream = file;
    image_cols = cols;
    rows_to_come = rows;

    // The signature, and the header: width, height, bit depth 1, colour
    // type 0 (greyscale), compression 0, filter 0, no interlacing.
    platform_enlarge_pipe(file, block_size);
    unsigned char head[8 + 25];
    std::memcpy(head, "\x89PNG\r\n\x1a\n", 8);
    std::memcpy(head + 12, "IHDR", 4);
    put32(head + 16, static_cast<std::uint32_t>(cols));
    put32(head + 20, static_cast<std::uint32_t>(rows));
    const unsigned char rest[5] = {1, 0, 0, 0, 0};
    std::memcpy(head + 24, rest, 5);
    seal_chunk(head + 8, 13);
    write_bytes(head, sizeof head);
    start_chunk();
}

void png_writepngrow(FILE* file, const bit* row, int cols)
{
    if (file != image_stream || cols != image_cols || rows_to_come <= 0)
        pm_error("a PNG row of %d pixels that the image has no room for", cols);
    // PBM values are 1 for black, PNG's 0: packed, then every bit turned.
    const int whole = cols & ~7;
    pack_pixels(row, whole, png_row + 1);
    std::size_t bytes = static_cast<std::size_t>(whole) / 8;
    if (whole < cols)
        png_row[1 + bytes++] = pack_last_byte(row + whole, cols - whole);
    for (std::size_t i = 1; i <= bytes; ++i)
        png_row[i] = static_cast<unsigned char>(~png_row[i]);
    if (whole < cols)
        png_row[bytes] = static_cast<unsigned char>(png_row[bytes] & (0xff00 >> (cols - whole)));
    png_row[0] = filter_none;
    up_row[0] = filter_up;
    for (std::size_t i = 1; i <= bytes; ++i)
        up_row[i] = static_cast<unsigned char>(png_row[i] - row_above[i - 1]);
    std::memcpy(row_above, png_row + 1, bytes);
    const std::size_t cost_as_is = run_cost(png_row + 1, bytes);
    const std::size_t cost_up = run_cost(up_row + 1, bytes);
    const bool up = cost_up < cost_as_is;
    set_search_depth(bytes, up ? cost_up : cost_as_is);
    deflater.next_in = up ? up_row : png_row;
    deflater.avail_in = static_cast<uInt>(bytes + 1);
    compress(Z_NO_FLUSH);
    if (--rows_to_come == 0)
        finish_image();
}

#else

bool png_flush_writer(FILE*) { return false; }

void png_writepnginit(FILE*, int, int) { pm_error("PNG output is not built into this brushconv"); }

void png_writepngrow(FILE*, const bit*, int) { pm_error("PNG output is not built into this brushconv"); }

#endif
