// The PBM writer: raw rows packed eight pixels to a byte, or plain rows of
// ASCII digits. Both go into one block of the writer's own, which is handed
// to the sink whole: a block at least as large as a stream's buffer goes
// straight through to the system, with no copy on the way, and into a pipe
// in one piece.
#include "writer.h"
#include "pack.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Whether name ends in suffix (".png", say; lower case), in any case.
bool ends_in(std::string_view name, std::string_view suffix)
{
    if (name.size() < suffix.size())
        return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if ((name[i] >= 'A' && name[i] <= 'Z' ? name[i] - 'A' + 'a' : name[i]) != suffix[i])
            return false;
    return true;
}

constexpr int plain_line_length = 70;

// Eight pixel values to their eight digits at once: each byte is 0 or 1
// once masked, so adding '0' to every byte carries into none.
void eight_digits(const bit* pixels, unsigned char* digits)
{
    std::uint64_t eight;
    std::memcpy(&eight, pixels, 8);
    eight = (eight & 0x0101010101010101u) + 0x3030303030303030u;
    std::memcpy(digits, &eight, 8);
}

}  // namespace

pm_named_format pm_format_of_name(std::string_view name)
{
    if (ends_in(name, ".png"))
        return pm_named_format::png;
    if (ends_in(name, ".pbm"))
        return pm_named_format::pbm;
    return pm_named_format::neither;
}

void pm_describe_write_error(pm_writer_failure* failure, int cause)
{
    failure->write_error = cause;
    std::snprintf(failure->message, sizeof failure->message, "write error: %s", pm_strerror(cause));
}

bool pbm_writer::fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure_.message, sizeof failure_.message, format, args);
    va_end(args);
    return false;
}

bool pbm_writer::flush_block()
{
    if (filled_ == 0)
        return !failed();
    const std::size_t size = filled_;
    filled_ = 0;
    if (failed())
        return false;
    if (const int cause = sink_->write(block_, size)) {
        pm_describe_write_error(&failure_, cause);
        return false;
    }
    return true;
}

// Room for at least bytes more in the block.
bool pbm_writer::make_room(std::size_t bytes)
{
    if (block_size - filled_ < bytes)
        return flush_block();
    return !failed();
}

bool pbm_writer::start_image(pm_sink* sink, int rows)
{
    if (sink != sink_) {
        if (!flush_block())
            return false;
        sink_ = sink;
    }
    rows_to_come_ = rows;
    return !failed();
}

bool pbm_writer::end_row()
{
    if (--rows_to_come_ <= 0)
        return flush_block();
    return !failed();
}

bool pbm_writer::write_raw_row(const bit* row, int cols)
{
    int done = 0;
    while (cols - done >= 8) {
        if (!make_room(1))
            return false;
        std::size_t whole = static_cast<std::size_t>(cols - done) / 8;
        if (whole > block_size - filled_)
            whole = block_size - filled_;
        pack_pixels(row + done, static_cast<int>(whole * 8), block_ + filled_);
        filled_ += whole;
        done += static_cast<int>(whole * 8);
    }
    if (done < cols) {
        if (!make_room(1))
            return false;
        block_[filled_++] = pack_last_byte(row + done, cols - done);
    }
    return true;
}

std::size_t pbm_writer::row_bytes(int cols, bool plain)
{
    const std::size_t count = cols > 0 ? static_cast<std::size_t>(cols) : 0;
    if (!plain)
        return (count + 7) / 8;
    return count + (count + plain_line_length - 1) / plain_line_length;
}

bool pbm_writer::write_plain_row(const bit* row, int cols)
{
    // Each line whole, at most 70 digits and its newline.
    for (int start = 0; start < cols; start += plain_line_length) {
        const int length = cols - start < plain_line_length ? cols - start : plain_line_length;
        if (!make_room(static_cast<std::size_t>(plain_line_length) + 1))
            return false;
        unsigned char* out = block_ + filled_;
        int i = 0;
        for (; i + 8 <= length; i += 8)
            eight_digits(row + start + i, out + i);
        for (; i < length; ++i)
            out[i] = (row[start + i] & 1) ? '1' : '0';
        out[length] = '\n';
        filled_ += static_cast<std::size_t>(length) + 1;
    }
    return true;
}

bool pbm_writer::flush()
{
    const bool written = flush_block();
    sink_ = nullptr;
    return written;
}

bool pbm_writer::start(pm_sink* sink, int cols, int rows, bool plain)
{
    if (failed())
        return false;
    if (cols < 0 || rows < 0)
        return fail("invalid image size %d x %d", cols, rows);
    if (!start_image(sink, rows) || !make_room(32))
        return false;
    // "P4\nCOLS ROWS\n", written without the C library's formatter, which a
    // batch's worker would otherwise load and run for this one line.
    char* const header = reinterpret_cast<char*>(block_ + filled_);
    char* at = std::copy_n(plain ? "P1\n" : "P4\n", 3, header);
    at = std::to_chars(at, header + 32, cols).ptr;
    *at++ = ' ';
    at = std::to_chars(at, header + 32, rows).ptr;
    *at++ = '\n';
    filled_ += static_cast<std::size_t>(at - header);
    if (rows == 0)
        return flush_block();
    return true;
}

bool pbm_writer::write_row(const bit* row, int cols, bool plain)
{
    if (failed())
        return false;
    if (!(plain ? write_plain_row(row, cols) : write_raw_row(row, cols)))
        return false;
    return end_row();
}

bool pbm_writer::write_lone_row(pm_sink* sink, const bit* row, int cols, bool plain)
{
    if (failed() || !start_image(sink, 1))
        return false;
    return write_row(row, cols, plain);
}
