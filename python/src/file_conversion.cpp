#include "file_conversion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "brush_decoder.h"
#include "unpack.h"

namespace {

class descriptor_sink final : public pm_sink {
public:
    explicit descriptor_sink(int fd) : fd_(fd) {}

    int write(const unsigned char* bytes, std::size_t size) override
    {
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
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

// The work of one conversion, all of it on the heap: a thread's stack is
// too small for the writers.
struct work {
    brush_decoder decoder;
    unsigned char input[read_size];
    // One row unpacked, a byte a pixel, rounded up to whole data bytes.
    bit pixels[brush_max_row_bytes * 8];
};

// The writer of the format asked for, behind one shape.
class image_writer {
public:
    explicit image_writer(bool png) : png_(png) {}
    ~image_writer()
    {
#if defined(PM_PNG)
        delete png_writer_;
#endif
        delete pbm_writer_;
    }
    image_writer(const image_writer&) = delete;
    image_writer& operator=(const image_writer&) = delete;

    bool make()
    {
#if defined(PM_PNG)
        if (png_)
            return (png_writer_ = new (std::nothrow) png_writer) != nullptr;
#endif
        return (pbm_writer_ = new (std::nothrow) pbm_writer) != nullptr;
    }
    bool start(pm_sink* sink, int cols, int rows)
    {
#if defined(PM_PNG)
        if (png_writer_)
            return png_writer_->start(sink, cols, rows);
#endif
        return pbm_writer_->start(sink, cols, rows, false);
    }
    bool write_row(const bit* row, int cols)
    {
#if defined(PM_PNG)
        if (png_writer_)
            return png_writer_->write_row(row, cols);
#endif
        return pbm_writer_->write_row(row, cols, false);
    }
    bool flush()
    {
#if defined(PM_PNG)
        if (png_writer_)
            return png_writer_->flush();
#endif
        return pbm_writer_->flush();
    }
    const pm_writer_failure& failure() const
    {
#if defined(PM_PNG)
        if (png_writer_)
            return png_writer_->failure();
#endif
        return pbm_writer_->failure();
    }

private:
    bool png_;
#if defined(PM_PNG)
    png_writer* png_writer_ = nullptr;
#endif
    pbm_writer* pbm_writer_ = nullptr;
};

conversion_result failed(const pm_writer_failure& failure)
{
    conversion_result result;
    result.failure = failure;
    result.system_error = failure.write_error;
    return result;
}

}  // namespace

conversion_result convert_descriptor(int in_fd, int out_fd, bool png)
{
    conversion_result result;
    std::unique_ptr<work> w(new (std::nothrow) work);
    image_writer writer(png);
    if (!w || !writer.make()) {
        result.out_of_memory = true;
        return result;
    }
#if !defined(PM_PNG)
    if (png) {
        std::snprintf(result.failure.message, sizeof result.failure.message, "PNG output is not built in");
        return result;
    }
#endif
    descriptor_sink sink(out_fd);
    brush_decoder& decoder = w->decoder;
    std::size_t have = 0;
    std::size_t at = 0;
    bool ended = false;
    for (;;) {
        brush_decoder::event event;
        if (ended) {
            event = decoder.finish();
        } else {
            if (at == have) {
                const ssize_t got = ::read(in_fd, w->input, read_size);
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
            event = decoder.feed(w->input + at, have - at, &used);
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
            unpack_bytes(decoder.row(), brush_row_bytes(decoder.width()), w->pixels);
            if (!writer.write_row(w->pixels, decoder.width()))
                return failed(writer.failure());
            continue;
        case brush_decoder::event::done:
            if (!writer.flush())
                return failed(writer.failure());
            return result;
        }
    }
}
