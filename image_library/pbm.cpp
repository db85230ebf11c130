// The PBM writer: raw rows packed eight pixels to a byte, or plain rows of
// ASCII digits.
#include "pbm.h"
#include "options.h"
#include "pack.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int plain_line_length = 70;

void check_written(FILE* file)
{
    if (std::ferror(file))
        pm_error("write error: %s", std::strerror(errno));
}

void write_raw_row(FILE* file, const bit* row, int cols)
{
    constexpr int chunk_bytes = 4096;
    unsigned char packed[chunk_bytes];
    int done = 0;
    while (cols - done >= 8) {
        int whole = (cols - done) / 8;
        if (whole > chunk_bytes)
            whole = chunk_bytes;
        pack_pixels(row + done, whole * 8, packed);
        fwrite_unlocked(packed, 1, static_cast<size_t>(whole), file);
        done += whole * 8;
    }
    if (done < cols) {
        // The last byte of a row: its unused low bits stay 0.
        unsigned char last = 0;
        for (int j = 0; done + j < cols; ++j)
            last = static_cast<unsigned char>(last | (row[done + j] & 1) << (7 - j));
        putc_unlocked(last, file);
    }
}

void write_plain_row(FILE* file, const bit* row, int cols)
{
    for (int col = 0; col < cols; ++col) {
        putc_unlocked((row[col] & 1) ? '1' : '0', file);
        if ((col + 1) % plain_line_length == 0 || col + 1 == cols)
            putc_unlocked('\n', file);
    }
}

}  // namespace

void pbm_writepbminit(FILE* file, int cols, int rows, int forceplain)
{
    if (cols < 0 || rows < 0)
        pm_error("invalid image size %d x %d", cols, rows);
    const bool plain = forceplain || pm_plain_output;
    std::fprintf(file, "%s\n%d %d\n", plain ? "P1" : "P4", cols, rows);
    check_written(file);
}

void pbm_writepbmrow(FILE* file, const bit* row, int cols, int forceplain)
{
    if (forceplain || pm_plain_output)
        write_plain_row(file, row, cols);
    else
        write_raw_row(file, row, cols);
    check_written(file);
}
