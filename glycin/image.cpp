#include "image.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "brush_reducer.h"

namespace {

// The largest picture made: 16384 x 16384 grey bytes, 256 MiB, or as many
// in another shape.
constexpr int max_side = 16384;
constexpr std::uint64_t max_pixels = std::uint64_t{max_side} * max_side;

void fail(GError** error, image_failure failure, const char* format, ...) G_GNUC_PRINTF(3, 4);
void fail(GError** error, image_failure failure, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    g_propagate_error(error, g_error_new_valist(image_failure_quark(), static_cast<int>(failure), format, args));
    va_end(args);
}

// Reads more of the input into the empty buffer; sets input_ended at the
// end of the file. A read error is an end of the input too, as for the
// command: every pixel after it is white.
void refill(brush_image& image)
{
    image.start = image.end = 0;
    while (!image.input_ended) {
        const ssize_t n = read(image.fd, image.input, sizeof image.input);
        if (n > 0) {
            image.end = static_cast<std::size_t>(n);
            return;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{image.fd, POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        image.input_ended = true;
    }
}

// The decoder's next event, reading input as it needs; once the input has
// ended, each call is one of finish().
brush_decoder::event next_event(brush_image& image)
{
    for (;;) {
        if (image.start == image.end)
            refill(image);
        if (image.input_ended)
            return image.decoder.finish();
        std::size_t used = 0;
        const brush_decoder::event event = image.decoder.feed(image.input + image.start, image.end - image.start, &used);
        image.start += used;
        if (event != brush_decoder::event::need_more)
            return event;
    }
}

// The frame's bytes, gathered into writes of 64 KiB on the memfd.
struct frame_writer {
    int memfd;
    std::size_t held = 0;
    unsigned char chunk[64 * 1024];
};

bool write_out(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool flush(frame_writer& out)
{
    const bool written = write_out(out.memfd, out.chunk, out.held);
    out.held = 0;
    return written;
}

bool append(frame_writer& out, const unsigned char* row, std::size_t size)
{
    if (out.held + size > sizeof out.chunk && !flush(out))
        return false;
    if (size > sizeof out.chunk)
        return write_out(out.memfd, row, size);
    std::memcpy(out.chunk + out.held, row, size);
    out.held += size;
    return true;
}

// Feeds the reducer every row of the image and writes every picture row
// it makes; after the input's end the rest follows from the counts.
bool reduce_into(brush_image& image, brush_reducer& reducer, unsigned char* row, frame_writer& out)
{
    const auto width = static_cast<std::size_t>(reducer.out_width());
    while (!reducer.done()) {
        if (reducer.row_ready()) {
            reducer.write_row(row);
            if (!append(out, row, width))
                return false;
            continue;
        }
        if (image.decoder.input_ended()) {
            reducer.end_input();
            continue;
        }
        if (next_event(image) == brush_decoder::event::row)
            reducer.add_row(image.decoder.row());
    }
    return flush(out);
}

// The memfd of a frame of size bytes, its size set. -1 when refused.
int frame_memfd(std::size_t size)
{
    const int memfd = memfd_create("brush-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd >= 0 && ftruncate(memfd, static_cast<off_t>(size)) != 0) {
        close(memfd);
        return -1;
    }
    return memfd;
}

// The memfd of the out_width x out_height frame, every row of it written;
// -1 when memory is refused.
int write_frame(brush_image& image, int out_width, int out_height)
{
    brush_reducer reducer;
    auto* row = reducer.start(image.decoder.width(), image.decoder.height(), out_width, out_height)
                    ? static_cast<unsigned char*>(g_try_malloc(static_cast<gsize>(out_width)))
                    : nullptr;
    auto* out = row ? static_cast<frame_writer*>(g_try_malloc(sizeof(frame_writer))) : nullptr;
    int memfd = out ? frame_memfd(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height)) : -1;
    if (memfd >= 0) {
        out->memfd = memfd;
        out->held = 0;
        if (!reduce_into(image, reducer, row, *out)) {
            close(memfd);
            memfd = -1;
        }
    }
    g_free(out);
    g_free(row);
    return memfd;
}

}  // namespace

GQuark image_failure_quark() { return g_quark_from_static_string("brushconv-glycin-image-failure"); }

const char* image_failure_name(int code)
{
    return code == static_cast<int>(image_failure::out_of_memory) ? "org.gnome.glycin.Error.OutOfMemory"
                                                                   : "org.gnome.glycin.Error.LoadingError";
}

bool image_open(brush_image& image, int fd, GError** error)
{
    image.fd = fd;
    brush_decoder::event event = next_event(image);
    if (event == brush_decoder::event::error) {
        image_close(image);
        fail(error, image_failure::loading, "%s", brush_error_message(image.decoder.error()));
        return false;
    }
    const int width = image.decoder.width();
    const int height = image.decoder.height();
    if (width == 0 || height == 0) {
        image_close(image);
        fail(error, image_failure::loading, "the brush image is %d x %d pixels: there is nothing to show", width,
             height);
        return false;
    }
    image.header_read = true;
    return true;
}

bool image_frame(brush_image& image, int scale_width, int scale_height, brush_frame* frame, GError** error)
{
    if (!image.header_read) {
        fail(error, image_failure::loading, "no brush image to make a frame of: Init has not succeeded");
        return false;
    }
    if (image.frame_made) {
        fail(error, image_failure::loading, "a brush file holds one picture, and it has been sent already");
        return false;
    }
    image.frame_made = true;
    const int width = image.decoder.width();
    const int height = image.decoder.height();
    // A larger picture holds nothing more; the viewer enlarges ours.
    const int out_width = scale_width > 0 && scale_width < width ? scale_width : width;
    const int out_height = scale_height > 0 && scale_height < height ? scale_height : height;
    const std::uint64_t pixels = static_cast<std::uint64_t>(out_width) * static_cast<std::uint64_t>(out_height);
    if (pixels > max_pixels) {
        image_close(image);
        fail(error, image_failure::out_of_memory,
             "a %d x %d brush image is too large to show at %d x %d: this loader makes pictures of at most "
             "%d x %d pixels (or as many in another shape)",
             width, height, out_width, out_height, max_side, max_side);
        return false;
    }

    const int memfd = write_frame(image, out_width, out_height);
    image_close(image);
    if (memfd < 0) {
        fail(error, image_failure::out_of_memory, "not enough memory for a %d x %d picture of a brush image",
             out_width, out_height);
        return false;
    }
    frame->width = out_width;
    frame->height = out_height;
    frame->stride = out_width;
    frame->memfd = memfd;
    return true;
}

void image_close(brush_image& image)
{
    if (image.fd < 0)
        return;
    while (!image.input_ended)
        refill(image);
    close(image.fd);
    image.fd = -1;
}
