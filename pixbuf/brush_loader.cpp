// A gdk-pixbuf 2 loader module for brush images, so that GTK viewers open
// them and file managers show them as thumbnails.
//
// It runs inside someone else's process: it never exits, aborts or throws
// (it is built without exceptions, and every allocation is one that reports
// failure), reports every failure as a GError, and keeps its memory in
// proportion to the picture it makes:
//
// - The picture is made at the size the viewer asks for through size_func
//   (a thumbnailer asks for 128 to 512 pixels), never larger than the
//   image. Each of its pixels is the average of the image's pixels it
//   covers, grey RGB without alpha, reduced row by row as the data arrives
//   (brush_reducer.h): besides the picture, two numbers per picture column.
// - A picture of more than max_pixels pixels is refused. At full size that
//   is every image larger than 16384 x 16384; the largest brush image,
//   65535 x 65535, would take 12 GiB.
// - Data that ends early leaves the rest of the picture white, as the
//   command does; a bad header is an error with the command's message, and
//   a file whose magic bytes are wrong is called no brush file, the
//   command's message in brackets (gdk-pixbuf puts the file's name before
//   it where it has one).
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdint>
#include <cstring>
#include <new>

#include "brush_decoder.h"
#include "brush_reducer.h"

namespace {

// The largest picture made: 16384 x 16384 pixels, or as many in another
// shape, 768 MiB of RGB.
constexpr int max_side = 16384;
constexpr std::uint64_t max_pixels = std::uint64_t{max_side} * max_side;

struct context {
    GdkPixbufModuleSizeFunc size_func = nullptr;
    GdkPixbufModulePreparedFunc prepared_func = nullptr;
    GdkPixbufModuleUpdatedFunc updated_func = nullptr;
    gpointer user_data = nullptr;

    brush_decoder decoder;
    bool finished = false;  // decoder.finish() has been called
    bool skip = false;      // the viewer wants only the size: take the rest unread

    GdkPixbuf* pixbuf = nullptr;
    brush_reducer reducer;
    guchar* grey = nullptr;  // one picture row from the reducer, spread to RGB
};

// Writes each picture row the reducer has complete into the picture, grey
// spread over the three channels, and announces it.
void emit_rows(context* c)
{
    const int out_width = c->reducer.out_width();
    while (c->reducer.row_ready()) {
        const int row = c->reducer.rows_out();
        if (c->reducer.rest_white()) {
            // The picture starts white: the rows left are announced, not
            // written.
            if (c->updated_func)
                c->updated_func(c->pixbuf, 0, row, out_width, c->reducer.out_height() - row, c->user_data);
            return;
        }
        c->reducer.write_row(c->grey);
        guchar* pixel = gdk_pixbuf_get_pixels(c->pixbuf) +
                        static_cast<std::size_t>(row) * static_cast<std::size_t>(gdk_pixbuf_get_rowstride(c->pixbuf));
        for (int x = 0; x < out_width; ++x, pixel += 3)
            pixel[0] = pixel[1] = pixel[2] = c->grey[x];
        if (c->updated_func)
            c->updated_func(c->pixbuf, 0, row, out_width, 1, c->user_data);
    }
}

gboolean start_picture(context* c, GError** error)
{
    const int width = c->decoder.width();
    const int height = c->decoder.height();
    if (width == 0 || height == 0) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "the brush image is %d x %d pixels: there is nothing to show", width, height);
        return FALSE;
    }

    int asked_width = width;
    int asked_height = height;
    if (c->size_func)
        c->size_func(&asked_width, &asked_height, c->user_data);
    if (asked_width <= 0 || asked_height <= 0) {
        // Only the size was wanted.
        c->skip = true;
        return TRUE;
    }
    // A larger picture holds nothing more; gdk-pixbuf enlarges ours.
    const int out_width = asked_width < width ? asked_width : width;
    const int out_height = asked_height < height ? asked_height : height;
    if (static_cast<std::uint64_t>(out_width) * static_cast<std::uint64_t>(out_height) > max_pixels) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "a %d x %d brush image is too large to show at %d x %d: this loader makes pictures of "
                    "at most %d x %d pixels (or as many in another shape); ask for a smaller size",
                    width, height, out_width, out_height, max_side, max_side);
        return FALSE;
    }

    c->grey = c->reducer.start(width, height, out_width, out_height)
                  ? static_cast<guchar*>(g_try_malloc(static_cast<gsize>(out_width)))
                  : nullptr;
    c->pixbuf = c->grey ? gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, out_width, out_height) : nullptr;
    if (!c->pixbuf) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "not enough memory for a %d x %d picture of a brush image", out_width, out_height);
        return FALSE;
    }
    // White until decoded, which is also what a file cut short shows.
    gdk_pixbuf_fill(c->pixbuf, 0xffffffff);
    if (c->prepared_func)
        c->prepared_func(c->pixbuf, nullptr, c->user_data);
    return TRUE;
}

// Acts on one event of the decoder.
gboolean handle(context* c, brush_decoder::event event, GError** error)
{
    switch (event) {
    case brush_decoder::event::need_more:
    case brush_decoder::event::done:
        return TRUE;
    case brush_decoder::event::error:
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            brush_error_message(c->decoder.error()));
        return FALSE;
    case brush_decoder::event::header:
        return start_picture(c, error);
    case brush_decoder::event::row:
        if (c->pixbuf) {
            c->reducer.add_row(c->decoder.row());
            emit_rows(c);
        }
        return TRUE;
    }
    return TRUE;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error)
{
    void* memory = g_try_malloc(sizeof(context));
    if (!memory) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to load a brush image");
        return nullptr;
    }
    auto* c = new (memory) context;
    c->size_func = size_func;
    c->prepared_func = prepared_func;
    c->updated_func = updated_func;
    c->user_data = user_data;
    return c;
}

gboolean load_increment(gpointer data, const guchar* buf, guint size, GError** error)
{
    auto* c = static_cast<context*>(data);
    std::size_t at = 0;
    while (!c->skip && !c->finished) {
        std::size_t used = 0;
        const brush_decoder::event event = c->decoder.feed(buf + at, size - at, &used);
        at += used;
        if (!handle(c, event, error))
            return FALSE;
        if (event == brush_decoder::event::need_more || event == brush_decoder::event::done)
            break;
    }
    // Bytes after the last row, or after only the size was wanted, are
    // taken and ignored.
    return TRUE;
}

gboolean stop_load(gpointer data, GError** error)
{
    auto* c = static_cast<context*>(data);
    gboolean ok = TRUE;
    while (ok && !c->skip) {
        if (c->pixbuf && c->decoder.input_ended()) {
            // Every row from here on is white: the picture is done without
            // decoding each of them.
            c->reducer.end_input();
            emit_rows(c);
            break;
        }
        const brush_decoder::event event = c->decoder.finish();
        c->finished = true;
        ok = handle(c, event, error);
        if (event == brush_decoder::event::done || event == brush_decoder::event::error)
            break;
    }
    if (c->pixbuf)
        g_object_unref(c->pixbuf);
    g_free(c->grey);
    c->~context();
    g_free(c);
    return ok;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module)
{
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

void fill_info(GdkPixbufFormat* info)
{
    // The core's sniff (brush_looks_like) in gdk-pixbuf's words: a byte
    // matched (' '), any byte ('x'), a zero byte ('z'). Brush files with
    // other unused bytes open by their name.
    static char prefix[brush_header_bytes + 1];
    static char mask[brush_header_bytes + 1];
    for (int i = 0; i < brush_header_bytes; ++i) {
        const bool zero = brush_sniff_pattern[i] == 0;
        prefix[i] = zero ? 'x' : static_cast<char>(brush_sniff_pattern[i]);
        mask[i] = brush_sniff_mask[i] == 0 ? 'x' : zero ? 'z' : ' ';
    }
    static GdkPixbufModulePattern signature[] = {
        {prefix, mask, 80},
        {nullptr, nullptr, 0},
    };
    static const gchar* mime_types[] = {"image/x-brush", nullptr};
    static const gchar* extensions[] = {"brush", nullptr};

    info->name = const_cast<gchar*>("brush");
    info->signature = signature;
    info->description = const_cast<gchar*>("Brush image");
    info->mime_types = const_cast<gchar**>(mime_types);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}

}  // extern "C"
