// The PBM writer: raw rows packed eight pixels to a byte, or plain rows of
// ASCII digits. Both go into one block of the writer's own, which is handed
// to the stream whole: a block at least as large as a stream's buffer goes
// straight through to the system, with no copy on the way, and into a pipe
// in one piece.
#include "pbm.h"
#include "internal.h"
#include "pack.h"
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t block_size = 1 << 18;
// A pipe of one block takes each block in one piece. A larger one keeps
// pace no better, and every pipe page counts against the user's quota
// (fs.pipe-user-pages-soft), beyond which new pipes of that user shrink.
constexpr std::size_t pipe_size = block_size;
constexpr int plain_line_length = 70;

// The image being written: its stream, the rows still to come, and the
// block of bytes not yet handed to the stream.
FILE* image_stream = nullptr;
long rows_to_come = 0;
unsigned char block[block_size];
std::size_t filled = 0;

void flush_block()
{
    if (filled == 0)
        return;
    const std::size_t size = filled;
    filled = 0;
    if (platform_write(block, size, image_stream) != size)
        pm_write_error(errno);
}

// Room for at least bytes more in the block.
void make_room(std::size_t bytes)
{
    if (block_size - filled < bytes)
        flush_block();
}

void start_image(FILE* file, int rows)
{
    if (file != image_stream) {
        flush_block();
        image_stream = file;
    }
    rows_to_come = rows;
}

void end_row()
{
    if (--rows_to_come <= 0)
        flush_block();
}

void write_raw_row(const bit* row, int cols)
{
    int done = 0;
    while (cols - done >= 8) {
        make_room(1);
        std::size_t whole = static_cast<std::size_t>(cols - done) / 8;
        if (whole > block_size - filled)
            whole = block_size - filled;
        pack_pixels(row + done, static_cast<int>(whole * 8), block + filled);
        filled += whole;
        done += static_cast<int>(whole * 8);
    }
    if (done < cols) {
        make_room(1);
        block[filled++] = pack_last_byte(row + done, cols - done);
    }
}

// Eight pixel values to their eight digits at once: each byte is 0 or 1
// once masked, so adding '0' to every byte carries into none.
void eight_digits(const bit* pixels, unsigned char* digits)
{
    std::uint64_t eight;
    std::memcpy(&eight, pixels, 8);
    eight = (eight & 0x0101010101010101u) + 0x3030303030303030u;
    std::memcpy(digits, &eight, 8);
}

void write_plain_row(const bit* row, int cols)
{
    // Each line whole, at most 70 digits and its newline.
    for (int start = 0; start < cols; start += plain_line_length) {
        const int length = cols - start < plain_line_length ? cols - start : plain_line_length;
        make_room(static_cast<std::size_t>(plain_line_length) + 1);
        unsigned char* out = block + filled;
        int i = 0;
        for (; i + 8 <= length; i += 8)
            eight_digits(row + start + i, out + i);
        for (; i < length; ++i)
            out[i] = (row[start + i] & 1) ? '1' : '0';
        out[length] = '\n';
        filled += static_cast<std::size_t>(length) + 1;
    }
}

}  // namespace

bool pbm_flush_writer(FILE* stream)
{
    if (stream != image_stream)
        return false;
    flush_block();
    image_stream = nullptr;
    return true;
}

void pbm_writepbminit(FILE* file, int cols, int rows, int forceplain)
{
    if (cols < 0 || rows < 0)
        pm_error("invalid image size %d x %d", cols, rows);
    // Room in a pipe for a whole block, so that the converter goes on
    // while the next program reads.
    platform_enlarge_pipe(file, pipe_size);
    start_image(file, rows);
    const bool plain = forceplain || pm_plain_output;
    make_room(32);
    filled += static_cast<std::size_t>(std::snprintf(reinterpret_cast<char*>(block + filled), 32, "%s\n%d %d\n",
                                                     plain ? "P1" : "P4", cols, rows));
    if (rows == 0)
        flush_block();
}

void pbm_writepbmrow(FILE* file, const bit* row, int cols, int forceplain)
{
    if (file != image_stream)
        start_image(file, 1);
    if (forceplain || pm_plain_output)
        write_plain_row(row, cols);
    else
        write_raw_row(row, cols);
    end_row();
}
