// The PNG writer: greyscale at one bit a pixel, 0 black and 1 white, each
// row stored as it is or as its difference from the row above, whichever
// looks cheaper, as one zlib stream compressed as the rows come. The
// compressor's output fills a block that becomes an IDAT chunk whole, its
// length and type in front and its CRC behind, handed to the sink in one
// write.
//
// A confined run cannot ask the system for memory (see platform_confine),
// so zlib's state comes from an arena inside the writer, which is taken
// back whole when the image ends.
#include "writer.h"
#include "pack.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(PM_PNG)
const bool pm_png_built = true;
#else
const bool pm_png_built = false;
#endif

#if defined(PM_PNG)
namespace {

// How the rows are compressed, chosen on the pictures of
// bench/png_corpus.py so that each PNG is no larger than the usual tools'
// and made in a fraction of their time; doc/png.md has the figures.
//
// Two ways, for two kinds of picture. Type, dithering and small drawings
// repeat what came well before (the same letters on another line, the
// same pattern a few rows up): each row stored as it is, and zlib's lazy
// matcher searching as deep as its level 7 does, find that best. Drawings
// of lines and shapes continue each row from the one above: there each
// row goes as it is or as its difference from the row above, whichever
// has fewer bytes outside runs (filter_up below), and what is left is
// runs of zeros or of white between a few changed bytes, which deflate's
// run-length matching (Z_RLE: matches one byte back only, no search)
// codes as well as a search finds and several times faster. Which kind a
// picture is shows only in its bytes: both ways compress the first rows
// side by side, until they have taken trial_bytes of rows (to the end where
// no more than that would be left) or a chunk fills, and the one that made
// fewer bytes goes on alone. The trial costs a PNG a few bytes where it
// ends before the image (both ways end a deflate block there, to be
// counted whole) and the time of the search over its rows.
//
// Where a row stored as it is is mostly runs and begins and ends as the
// row above did (a white row after a white row, above all), the cheapest
// code is one long match with the row above that runs over the filter byte
// between them. Deflate finds it only when its search reaches back a whole
// row, past every nearer position of the same bytes, and goes on to the
// longest match (258 bytes): so for such a row the search goes a row and a
// few positions deep (a mostly white 4096-pixel-wide picture came out a
// third larger when it stopped at half a row). The depth is set before each
// row; deflate holds back a few hundred bytes, so the two overlap a little,
// which costs bytes, never correctness.
constexpr int as_is = 0;    // each row as it is
constexpr int per_row = 1;  // each row as it is or as its difference from the row above
constexpr int compression_level = 9;
constexpr int compression_strategy[2] = {Z_DEFAULT_STRATEGY, Z_RLE};
// Each row as it is looks back 8 KiB: the repeats that type and dithering
// make are near, and nearer matches cost fewer bits, so the smaller window
// made every such picture smaller, and its search quicker (a third less
// time on dithering). Run-length matching looks one byte back, whatever
// the window; 15 bits kept it quickest.
constexpr int window_bits[2] = {13, 15};
constexpr int memory_level = 8;

// The window and the memory level for a picture whose filtered rows come
// to raw bytes: no larger than the whole of it needs, so that a small
// picture does not clear and touch a compressor sized for a large one.
// Matches never reach further back than the window minus deflate's
// lookahead and the symbol buffer (1 << (level + 6) symbols) is never
// filled before the end, so the data deflate makes is the one it makes with
// the full sizes; only the window's size in the stream's header changes.
int fitted_bits(std::uint64_t raw, int most)
{
    int bits = 9;
    while (bits < most && (std::uint64_t{1} << bits) < raw + 262)
        ++bits;
    return bits;
}

int fitted_level(std::uint64_t raw)
{
    int level = 1;
    while (level < memory_level && (std::uint64_t{1} << (level + 6)) < raw)
        ++level;
    return level;
}
// The search of each row as it is (deflateTune's good_length, max_lazy,
// nice_length and max_chain).
constexpr int good_length = 8;
constexpr int max_lazy = 32;
constexpr int nice_length = 258;
constexpr int shallow_search = 256;
constexpr int search_beyond_row = 16;
constexpr uLong trial_bytes = 128 * 1024;
// How much smaller, in thousandths, each row as it is must have come out
// to be kept: a picture of lines can start level and turn the other way.
constexpr uLong as_is_lead = 10;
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

// What deflate will roughly make of a row: a run of four or more equal
// bytes as two bytes' worth, every other byte as one. Counted without a
// branch on the bytes, which in a busy drawing change every few bytes: a
// byte is in such a run when one of the four stretches of four bytes that
// hold it is all one byte, and the run begins where the byte before
// differs.
std::size_t run_cost(const unsigned char* bytes, std::size_t size)
{
    // same[margin + i]: byte i is followed by an equal byte; 0 around the
    // row.
    constexpr std::size_t margin = 3;
    unsigned char same[margin + 8192 + margin];
    same[0] = same[1] = same[2] = 0;
    for (std::size_t i = 0; i + 1 < size; ++i)
        same[margin + i] = bytes[i] == bytes[i + 1];
    for (std::size_t i = size - 1; i < size + margin - 1; ++i)
        same[margin + i] = 0;
    std::uint32_t in_runs = 0;
    std::uint32_t runs = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char* at = same + margin + i;
        const unsigned in_run = (at[-3] & at[-2] & at[-1]) | (at[-2] & at[-1] & at[0]) | (at[-1] & at[0] & at[1]) |
                                (at[0] & at[1] & at[2]);
        in_runs += in_run;
        runs += in_run & (at[-1] ^ 1u);
    }
    return size - in_runs + 2 * std::size_t{runs};
}

}  // namespace

voidpf png_writer::arena_alloc(voidpf self, uInt items, uInt size)
{
    auto* way = static_cast<stream*>(self);
    const std::size_t bytes = (static_cast<std::size_t>(items) * size + 15) & ~std::size_t{15};
    if (size != 0 && bytes / size < items)
        return Z_NULL;
    if (bytes > sizeof way->arena - way->arena_used)
        return Z_NULL;
    void* piece = way->arena + way->arena_used;
    way->arena_used += bytes;
    return piece;
}

// Sets how deep the search of each row as it is goes for the row of bytes
// whose difference from the row above is in up_row_ and whose run_cost as
// it is is cost (see shallow_search).
void png_writer::set_search_depth(std::size_t bytes, std::size_t cost)
{
    const unsigned char* difference = up_row_ + 1;
    bool deep = cost * 8 <= bytes * eighths_outside_runs;
    for (std::size_t i = 0; i < edge_bytes && i < bytes; ++i)
        deep = deep && difference[i] == 0 && difference[bytes - 1 - i] == 0;
    stream& s = streams_[as_is];
    const int depth = deep ? static_cast<int>(bytes) + 1 + search_beyond_row : shallow_search;
    if (depth != s.search_depth)
        deflateTune(&s.deflater, good_length, max_lazy, nice_length, depth);
    s.search_depth = depth;
}

// Keeps the way that has made fewer bytes, each row as it is only by a
// clear lead, and drops the other.
void png_writer::choose()
{
    const uLong made_as_is = streams_[as_is].deflater.total_out;
    const uLong made_per_row = streams_[per_row].deflater.total_out;
    kept_ = made_as_is * (1000 + as_is_lead) < made_per_row * 1000 ? as_is : per_row;
    chosen_ = true;
    stream& dropped = streams_[1 - kept_];
    if (dropped.deflating)
        deflateEnd(&dropped.deflater);
    dropped.deflating = false;
}

bool png_writer::fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure_.message, sizeof failure_.message, format, args);
    va_end(args);
    end_stream();
    return false;
}

bool png_writer::write_bytes(const unsigned char* bytes, std::size_t size)
{
    if (const int cause = sink_->write(bytes, size)) {
        pm_describe_write_error(&failure_, cause);
        end_stream();
        return false;
    }
    return true;
}

void png_writer::start_chunk(int way)
{
    stream& s = streams_[way];
    std::memcpy(s.chunk + 4, "IDAT", 4);
    s.deflater.next_out = s.chunk + 8;
    s.deflater.avail_out = block_size;
}

// Hands over the way's IDAT chunk filled so far, and IEND with it when last.
bool png_writer::write_chunk(int way, bool last)
{
    stream& s = streams_[way];
    const std::size_t length = block_size - s.deflater.avail_out;
    std::size_t size = 0;
    if (length > 0 || last)
        size = seal_chunk(s.chunk, length);
    if (last) {
        std::memcpy(s.chunk + size + 4, "IEND", 4);
        size += seal_chunk(s.chunk + size, 0);
    }
    if (size > 0 && !write_bytes(s.chunk, size))
        return false;
    start_chunk(way);
    return true;
}

// Compresses what the way's deflater holds, handing over every chunk that
// fills. A chunk that fills while both ways still run makes the choice
// then, since it cannot wait; a way dropped stops there.
bool png_writer::compress(int way, int flush)
{
    z_stream& deflater = streams_[way].deflater;
    for (;;) {
        const int result = deflate(&deflater, flush);
        if (result == Z_STREAM_END)
            return true;
        if (result != Z_OK && result != Z_BUF_ERROR)
            return fail("the compressor failed (zlib %d)", result);
        if (deflater.avail_out != 0 && deflater.avail_in == 0 && flush != Z_FINISH)
            return true;
        if (deflater.avail_out == 0) {
            if (!chosen_)
                choose();
            if (kept_ != way)
                return true;
            if (!write_chunk(way, false))
                return false;
        }
    }
}

void png_writer::end_stream()
{
    for (stream& s : streams_) {
        if (s.deflating)
            deflateEnd(&s.deflater);
        s.deflating = false;
        s.arena_used = 0;
    }
    rows_to_come_ = 0;
}

bool png_writer::flush()
{
    sink_ = nullptr;
    if (failed())
        return false;
    if (rows_to_come_ == 0)
        return true;
    // Rows missing from the image would make a PNG that no reader takes.
    const long missing = rows_to_come_;
    return fail("the PNG image ended %ld rows short", missing);
}

bool png_writer::start(pm_sink* sink, int cols, int rows)
{
    if (failed())
        return false;
    if (cols <= 0 || rows <= 0)
        return fail("an image of %d x %d pixels cannot be a PNG, which needs at least one row and one column", cols,
                    rows);
    if (cols > 65535)
        return fail("invalid image width %d", cols);
    end_stream();
    for (int way : {as_is, per_row}) {
        stream& s = streams_[way];
        s.deflater = z_stream{};
        s.deflater.zalloc = arena_alloc;
        s.deflater.zfree = arena_free;
        s.deflater.opaque = &s;
        const std::uint64_t raw = static_cast<std::uint64_t>(rows) * (1 + (static_cast<std::uint64_t>(cols) + 7) / 8);
        const int result = deflateInit2(&s.deflater, compression_level, Z_DEFLATED, fitted_bits(raw, window_bits[way]),
                                        fitted_level(raw),
                                        compression_strategy[way]);
        if (result != Z_OK)
            return fail("the compressor cannot start (zlib %d)", result);
        s.deflating = true;
        s.search_depth = 0;
    }
    chosen_ = false;
    std::memset(row_above_, 0, sizeof row_above_);
    sink_ = sink;
    cols_ = cols;
    rows_to_come_ = rows;

    // The signature, and the header: width, height, bit depth 1, colour
    // type 0 (greyscale), compression 0, filter 0, no interlacing.
    unsigned char head[8 + 25];
    std::memcpy(head, "\x89PNG\r\n\x1a\n", 8);
    std::memcpy(head + 12, "IHDR", 4);
    put32(head + 16, static_cast<std::uint32_t>(cols));
    put32(head + 20, static_cast<std::uint32_t>(rows));
    const unsigned char rest[5] = {1, 0, 0, 0, 0};
    std::memcpy(head + 24, rest, 5);
    seal_chunk(head + 8, 13);
    if (!write_bytes(head, sizeof head))
        return false;
    start_chunk(as_is);
    start_chunk(per_row);
    return true;
}

bool png_writer::write_row(const bit* row, int cols)
{
    if (failed())
        return false;
    if (!sink_ || cols != cols_ || rows_to_come_ <= 0)
        return fail("a PNG row of %d pixels that the image has no room for", cols);
    // PBM values are 1 for black, PNG's 0: packed, then every bit turned.
    const int whole = cols & ~7;
    pack_pixels(row, whole, row_ + 1);
    std::size_t bytes = static_cast<std::size_t>(whole) / 8;
    if (whole < cols)
        row_[1 + bytes++] = pack_last_byte(row + whole, cols - whole);
    for (std::size_t i = 1; i <= bytes; ++i)
        row_[i] = static_cast<unsigned char>(~row_[i]);
    if (whole < cols)
        row_[bytes] = static_cast<unsigned char>(row_[bytes] & (0xff00 >> (cols - whole)));
    row_[0] = filter_none;
    up_row_[0] = filter_up;
    for (std::size_t i = 1; i <= bytes; ++i)
        up_row_[i] = static_cast<unsigned char>(row_[i] - row_above_[i - 1]);
    std::memcpy(row_above_, row_ + 1, bytes);
    const std::size_t cost_as_is = run_cost(row_ + 1, bytes);
    const std::size_t cost_up = run_cost(up_row_ + 1, bytes);
    const bool up = cost_up < cost_as_is;
    const bool last = --rows_to_come_ == 0;
    for (int way : {as_is, per_row}) {
        if (chosen_ && kept_ != way)
            continue;
        const bool differences = way == per_row && up;
        if (way == as_is)
            set_search_depth(bytes, cost_as_is);
        z_stream& deflater = streams_[way].deflater;
        deflater.next_in = differences ? up_row_ : row_;
        deflater.avail_in = static_cast<uInt>(bytes + 1);
        // The last row: the rest of the stream.
        if (!compress(way, last ? Z_FINISH : Z_NO_FLUSH))
            return false;
    }
    if (!chosen_) {
        const bool tried = streams_[as_is].deflater.total_in >= trial_bytes &&
                           static_cast<uLong>(rows_to_come_) * (bytes + 1) >= trial_bytes;
        // What each has made so far, counted whole: deflate holds a block's
        // worth of codes back until the block ends, so both end theirs.
        for (int way : {as_is, per_row})
            if (tried && (!chosen_ || kept_ == way) && !compress(way, Z_BLOCK))
                return false;
        if (!chosen_ && (last || tried))
            choose();
    }
    if (!last)
        return true;
    // The last chunk and IEND.
    if (!write_chunk(kept_, true))
        return false;
    end_stream();
    return true;
}

#endif
