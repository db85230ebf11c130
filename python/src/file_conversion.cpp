#include "file_conversion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "brush_decoder.h"
#include "unpack.h"

namespace {

#if defined(_WIN32)
// The C runtime's descriptors, which Python's os.open gives on Windows.
using io_size = int;
io_size read_some(int fd, void* buffer, std::size_t size) { return _read(fd, buffer, static_cast<unsigned>(size)); }
io_size write_some(int fd, const void* buffer, std::size_t size)
{
    return _write(fd, buffer, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
}
#else
using io_size = ssize_t;
io_size read_some(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
io_size write_some(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
#endif

class descriptor_sink final : public pm_sink {
public:
    explicit descriptor_sink(int fd) : fd_(fd) {}

    int write(const unsigned char* bytes, std::size_t size) override
    {
        while (size > 0) {
            const io_size written = write_some(fd_, bytes, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return written < 0 ? errno : EIO;
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return 0;
    }

private:
    int fd_;
};

constexpr std::size_t read_size = std::size_t{1} << 16;

// A thread's memory for its conversions, on the heap (a thread's stack is
// too small for the writers) and kept from one conversion to the next: a
// tree of small files would otherwise spend most of its time having the
// system map and clear the writers afresh for each file, as it does where
// malloc hands blocks this large back at once (Dask's workers set
// MALLOC_TRIM_THRESHOLD_, which makes it so).
struct conversion_memory {
    brush_decoder decoder;
    unsigned char input[read_size];
    // One row unpacked, a byte a pixel, rounded up to whole data bytes.
    bit pixels[brush_max_row_bytes * 8];
    // Each made when first asked for, and made again after an image that
    // did not end well: a writer that failed stays failed, and one left
    // part way through an image would still hold some of it.
    std::unique_ptr<pbm_writer> pbm;
#if defined(PM_PNG)
    std::unique_ptr<png_writer> png;
#endif
};

// Given back when the thread ends.
thread_local std::unique_ptr<conversion_memory> thread_memory;

// The writer of the format asked for, behind one shape.
class image_writer {
public:
    image_writer(conversion_memory& memory, bool png) : memory_(memory), png_(png) {}

    bool make()
    {
#if defined(PM_PNG)
        if (png_) {
            if (!memory_.png)
                memory_.png.reset(new (std::nothrow) png_writer);
            return memory_.png != nullptr;
        }
#endif
        if (!memory_.pbm)
            memory_.pbm.reset(new (std::nothrow) pbm_writer);
        return memory_.pbm != nullptr;
    }
    bool start(pm_sink* sink, int cols, int rows)
    {
#if defined(PM_PNG)
        if (png_)
            return memory_.png->start(sink, cols, rows);
#endif
        return memory_.pbm->start(sink, cols, rows, false);
    }
    bool write_row(const bit* row, int cols)
    {
#if defined(PM_PNG)
        if (png_)
            return memory_.png->write_row(row, cols);
#endif
        return memory_.pbm->write_row(row, cols, false);
    }
    bool flush()
    {
#if defined(PM_PNG)
        if (png_)
            return memory_.png->flush();
#endif
        return memory_.pbm->flush();
    }
    const pm_writer_failure& failure() const
    {
#if defined(PM_PNG)
        if (png_)
            return memory_.png->failure();
#endif
        return memory_.pbm->failure();
    }

private:
    conversion_memory& memory_;
    bool png_;
};

conversion_result failed(const pm_writer_failure& failure)
{
    conversion_result result;
    result.failure = failure;
    result.system_error = failure.write_error;
    return result;
}

conversion_result convert_with(conversion_memory& memory, image_writer& writer, int in_fd, int out_fd)
{
    conversion_result result;
    brush_decoder& decoder = memory.decoder;
    decoder = brush_decoder{};
    descriptor_sink sink(out_fd);
    std::size_t have = 0;
    std::size_t at = 0;
    bool ended = false;
    for (;;) {
        brush_decoder::event event;
        if (ended) {
            event = decoder.finish();
        } else {
            if (at == have) {
                const io_size got = read_some(in_fd, memory.input, read_size);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    // As in the command, a failed read is reported as such
                    // and the image is no success.
                    result.system_error = errno;
                    std::snprintf(result.failure.message, sizeof result.failure.message, "read error: %s",
                                  std::strerror(errno));
                    return result;
                }
                if (got == 0) {
                    ended = true;
                    continue;
                }
                have = static_cast<std::size_t>(got);
                at = 0;
            }
            std::size_t used = 0;
            event = decoder.feed(memory.input + at, have - at, &used);
            at += used;
        }
        switch (event) {
        case brush_decoder::event::need_more:
            continue;
        case brush_decoder::event::error:
            std::snprintf(result.failure.message, sizeof result.failure.message, "%s",
                          brush_error_message(decoder.error()));
            return result;
        case brush_decoder::event::header:
            if (!writer.start(&sink, decoder.width(), decoder.height()))
                return failed(writer.failure());
            continue;
        case brush_decoder::event::row:
            unpack_bytes(decoder.row(), brush_row_bytes(decoder.width()), memory.pixels);
            if (!writer.write_row(memory.pixels, decoder.width()))
                return failed(writer.failure());
            continue;
        case brush_decoder::event::done:
            if (!writer.flush())
                return failed(writer.failure());
            return result;
        }
    }
}

}  // namespace

conversion_result convert_descriptor(int in_fd, int out_fd, bool png)
{
    conversion_result result;
#if !defined(PM_PNG)
    if (png) {
        std::snprintf(result.failure.message, sizeof result.failure.message, "PNG output is not built in");
        return result;
    }
#endif
    if (!thread_memory)
        thread_memory.reset(new (std::nothrow) conversion_memory);
    if (!thread_memory) {
        result.out_of_memory = true;
        return result;
    }
    image_writer writer(*thread_memory, png);
    if (!writer.make()) {
        result.out_of_memory = true;
        return result;
    }
    result = convert_with(*thread_memory, writer, in_fd, out_fd);
    if (result.failure.message[0] != '\0') {
        thread_memory->pbm.reset();
#if defined(PM_PNG)
        thread_memory->png.reset();
#endif
    }
    return result;
}
