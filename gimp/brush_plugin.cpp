// A GIMP file plug-in for brush images, one source for GIMP 2.10 and GIMP 3,
// on the decoder core compiled in.
//
// Three procedures:
//
// - file-brush-load opens files named *.brush. It has no magic, so GIMP
//   asks it by the name before it tries any magic: a brush file whose
//   header looks like another format's (a width of 2304 starts as a WMF
//   file does) still opens as a brush file.
// - file-brush-load-by-content opens files whose names say nothing, by a
//   magic as strict as the MIME type's: 01 00, a width and a height, then
//   the ten unused header bytes zero.
// - file-brush-load-thumb makes the Open dialog's preview, reduced while it
//   decodes (brush_reducer.h): one row of counters, whatever the size, so
//   that the largest brush image previews at once.
//
// The image is what GIMP's own PBM loader makes of a raw PBM image: grey,
// 8 bits with the sRGB curve, one layer named Background, no alpha, black 0
// and white 255. A file cut short opens with the rest white, as the command
// converts it; a bad header fails with the command's words. Images of more
// than max_pixels pixels are refused, at 1 byte a pixel 256 MiB before
// GIMP's own copies: a 16-byte file may declare 4 GiB.
//
// It runs as a process of its own, but inside GIMP's session: it reports
// every failure to GIMP and returns, built without exceptions.
#include <libgimp/gimp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "brush_decoder.h"
#include "brush_feed.h"
#include "brush_reducer.h"

namespace {

constexpr const char* load_proc = "file-brush-load";
constexpr const char* content_proc = "file-brush-load-by-content";
constexpr const char* thumb_proc = "file-brush-load-thumb";

// The core's sniff (brush_looks_like) in GIMP's syntax: each run of bytes
// its mask tests (whole bytes: the mask holds 0 or 0xff), as longs, shorts
// and bytes, numbers big-endian, and each
// "offset&" joining its test to the next: "0&,short,256,6&,long,0,10&,long,
// 0,14,short,0" for 01 00 at 0, then zero bytes 6 to 15.
const char* magic()
{
    static char text[256];
    if (text[0] != '\0')
        return text;
    struct test {
        int at;
        int size;
        unsigned long value;
    };
    test tests[brush_header_bytes];
    int count = 0;
    for (int at = 0; at < brush_header_bytes;) {
        int run = 0;
        while (at + run < brush_header_bytes && brush_sniff_mask[at + run] != 0)
            ++run;
        if (run == 0) {
            ++at;
            continue;
        }
        const int size = run >= 4 ? 4 : run >= 2 ? 2 : 1;
        unsigned long value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | brush_sniff_pattern[at + i];
        tests[count++] = {at, size, value};
        at += size;
    }
    std::size_t length = 0;
    for (int i = 0; i < count; ++i) {
        std::snprintf(text + length, sizeof text - length, "%s%d%s,%s,%lu", i > 0 ? "," : "", tests[i].at,
                      i + 1 < count ? "&" : "", tests[i].size == 4 ? "long" : tests[i].size == 2 ? "short" : "byte",
                      tests[i].value);
        length = std::strlen(text);
    }
    return text;
}

// The largest image opened at full size: 16384 x 16384 pixels, or as many in
// another shape, as the image viewers' plugins allow.
constexpr int max_side = 16384;
constexpr std::uint64_t max_pixels = std::uint64_t{max_side} * max_side;

#if GIMP_MAJOR_VERSION >= 3
using image_id = GimpImage*;
constexpr GimpPrecision precision = GIMP_PRECISION_U8_NON_LINEAR;
GeglBuffer* layer_buffer(image_id image)
{
    GimpLayer** layers = gimp_image_get_layers(image);
    GeglBuffer* buffer = gimp_drawable_get_buffer(GIMP_DRAWABLE(layers[0]));
    g_free(layers);
    return buffer;
}
bool valid(image_id image) { return image != nullptr; }
const image_id no_image = nullptr;
#else
using image_id = gint32;
constexpr GimpPrecision precision = GIMP_PRECISION_U8_GAMMA;
GeglBuffer* layer_buffer(image_id image)
{
    gint layers = 0;
    gint* ids = gimp_image_get_layers(image, &layers);
    GeglBuffer* buffer = gimp_drawable_get_buffer(ids[0]);
    g_free(ids);
    return buffer;
}
bool valid(image_id image) { return image != -1; }
const image_id no_image = -1;
#endif

// A grey image of one layer, as GIMP's PBM loader makes it.
image_id new_grey_image(int width, int height)
{
    image_id image = gimp_image_new_with_precision(width, height, GIMP_GRAY, precision);
    if (!valid(image))
        return no_image;
    auto layer = gimp_layer_new(image, "Background", width, height, GIMP_GRAY_IMAGE, 100,
                                gimp_image_get_default_new_layer_mode(image));
#if GIMP_MAJOR_VERSION >= 3
    gimp_image_insert_layer(image, layer, nullptr, 0);
#else
    gimp_image_insert_layer(image, layer, -1, 0);
#endif
    return image;
}

// The decoder fed from the file.
struct stream_reader {
    GInputStream* input;
    GError** error;
    gssize operator()(unsigned char* buffer, std::size_t size) const
    {
        return g_input_stream_read(input, buffer, size, nullptr, error);
    }
};

// What one load needs, on the heap: the decoder holds a row of the widest
// image and the feed its buffer.
struct load {
    brush_decoder decoder;
    brush_feed<stream_reader> feed;
    load(GInputStream* input, GError** error) : feed(stream_reader{input, error}) {}
};

// Reads the header: false, with error set, for a file that cannot be read,
// a bad header, or a picture with no pixels.
bool read_header(load& l, GFile* file, GError** error)
{
    if (l.feed.next(l.decoder) == brush_decoder::event::error) {
        if (!l.feed.read_failed())
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", gimp_file_get_utf8_name(file),
                        brush_error_message(l.decoder.error()));
        return false;
    }
    if (l.decoder.width() == 0 || l.decoder.height() == 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "%s: the brush image is %d x %d pixels: there is nothing to open",
                    gimp_file_get_utf8_name(file), l.decoder.width(), l.decoder.height());
        return false;
    }
    return true;
}

// Memory from GLib's allocator, which reports failure rather than ending
// the plug-in as a failed new would without exceptions.
struct g_free_deleter {
    void operator()(guchar* memory) const { g_free(memory); }
};
using bytes = std::unique_ptr<guchar[], g_free_deleter>;
bytes try_bytes(std::size_t count) { return bytes(static_cast<guchar*>(g_try_malloc(count))); }

// The grey of one pixel of a row as the file holds it.
inline guchar grey_of(const unsigned char* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0; }

// Decodes every row into the layer, a band of tile rows at a time.
bool read_pixels(load& l, GeglBuffer* buffer, GFile* file, GError** error)
{
    const int width = l.decoder.width();
    const int height = l.decoder.height();
    const int band_rows = static_cast<int>(gimp_tile_height());
    const bytes band = try_bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(band_rows));
    if (!band) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "not enough memory to open a brush image");
        return false;
    }
    int band_start = 0;
    while (band_start < height) {
        const brush_decoder::event event = l.feed.next(l.decoder);
        if (event == brush_decoder::event::error) {
            g_prefix_error(error, "%s: ", gimp_file_get_utf8_name(file));
            return false;
        }
        const int y = l.decoder.rows_done() - 1;
        guchar* out = band.get() + static_cast<std::size_t>(y - band_start) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x)
            out[x] = grey_of(l.decoder.row(), x);
        if (y + 1 == height || y + 1 - band_start == band_rows) {
            gegl_buffer_set(buffer, GEGL_RECTANGLE(0, band_start, width, y + 1 - band_start), 0,
                            babl_format("Y' u8"), band.get(), GEGL_AUTO_ROWSTRIDE);
            band_start = y + 1;
            gimp_progress_update(static_cast<double>(band_start) / height);
        }
    }
    return true;
}

// Opens a file at full size.
image_id load_image(GFile* file, GError** error)
{
    GInputStream* input = G_INPUT_STREAM(g_file_read(file, nullptr, error));
    if (!input)
        return no_image;
    auto* l = new (std::nothrow) load(input, error);
    image_id image = no_image;
    if (!l) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "not enough memory to open a brush image");
    } else if (read_header(*l, file, error)) {
        const int width = l->decoder.width();
        const int height = l->decoder.height();
        if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels) {
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                        "%s: a %d x %d brush image is too large to open: this plug-in opens images of at most "
                        "%d x %d pixels (or as many in another shape); brushconv converts it to PNG",
                        gimp_file_get_utf8_name(file), width, height, max_side, max_side);
        } else {
            gimp_progress_init_printf("Opening '%s'", gimp_file_get_utf8_name(file));
            image = new_grey_image(width, height);
            GeglBuffer* buffer = valid(image) ? layer_buffer(image) : nullptr;
            if (!buffer || !read_pixels(*l, buffer, file, error)) {
                if (valid(image))
                    gimp_image_delete(image);
                image = no_image;
            }
            if (buffer)
                g_object_unref(buffer);
            gimp_progress_update(1.0);
        }
    }
    delete l;
    g_object_unref(input);
    return image;
}

// Reduces every row into picture, which starts white: false when the file
// could not be read.
bool reduce(load& l, brush_reducer& reducer, guchar* picture)
{
    while (!reducer.done()) {
        if (l.decoder.input_ended()) {
            // Every row from here on is white: the rest follows from the
            // counts.
            reducer.end_input();
        } else {
            const brush_decoder::event event = l.feed.next(l.decoder);
            if (event == brush_decoder::event::error)
                return false;
            if (event == brush_decoder::event::row)
                reducer.add_row(l.decoder.row());
            else if (event == brush_decoder::event::done)
                reducer.end_input();
        }
        while (reducer.row_ready() && !reducer.rest_white())
            reducer.write_row(picture + static_cast<std::size_t>(reducer.rows_out()) * reducer.out_width());
        if (reducer.rest_white())
            return true;
    }
    return true;
}

// The preview: the image reduced to fit in size x size, never enlarged,
// and no larger than an image opened at full size may be, whatever size
// is asked for. Sets the image's own size.
image_id load_thumbnail(GFile* file, int size, int* width, int* height, GError** error)
{
    GInputStream* input = G_INPUT_STREAM(g_file_read(file, nullptr, error));
    if (!input)
        return no_image;
    auto* l = new (std::nothrow) load(input, error);
    brush_reducer reducer;
    bytes picture;
    image_id image = no_image;
    if (!l) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "not enough memory to preview a brush image");
    } else if (read_header(*l, file, error)) {
        *width = l->decoder.width();
        *height = l->decoder.height();
        const double scale = static_cast<double>(std::min(size, max_side)) / std::max(*width, *height);
        const int out_width = scale >= 1 ? *width : std::max(1, static_cast<int>(*width * scale + 0.5));
        const int out_height = scale >= 1 ? *height : std::max(1, static_cast<int>(*height * scale + 0.5));
        const std::size_t picture_bytes = static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height);
        if (reducer.start(*width, *height, out_width, out_height))
            picture = try_bytes(picture_bytes);
        if (!picture) {
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "not enough memory to preview a brush image");
        } else {
            // White until written, which the rows the reducer knows to be
            // white stay.
            std::memset(picture.get(), 255, picture_bytes);
            const bool failed = !reduce(*l, reducer, picture.get());
            if (failed) {
                g_prefix_error(error, "%s: ", gimp_file_get_utf8_name(file));
            } else {
                image = new_grey_image(out_width, out_height);
                GeglBuffer* buffer = valid(image) ? layer_buffer(image) : nullptr;
                if (buffer) {
                    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, out_width, out_height), 0, babl_format("Y' u8"),
                                    picture.get(), GEGL_AUTO_ROWSTRIDE);
                    g_object_unref(buffer);
                }
            }
        }
    }
    delete l;
    g_object_unref(input);
    return image;
}

}  // namespace

// How each GIMP asks for the procedures and runs them.
#if GIMP_MAJOR_VERSION >= 3

namespace {

GimpValueArray* run_load(GimpProcedure* procedure, GimpRunMode, GFile* file, GimpMetadata*,
                         GimpMetadataLoadFlags*, GimpProcedureConfig*, gpointer)
{
    GError* error = nullptr;
    image_id image = load_image(file, &error);
    if (!image)
        return gimp_procedure_new_return_values(procedure, GIMP_PDB_EXECUTION_ERROR, error);
    GimpValueArray* values = gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
    GIMP_VALUES_SET_IMAGE(values, 1, image);
    return values;
}

GimpValueArray* run_thumbnail(GimpProcedure* procedure, GFile* file, gint size, GimpProcedureConfig*, gpointer)
{
    GError* error = nullptr;
    int width = 0;
    int height = 0;
    image_id image = load_thumbnail(file, size, &width, &height, &error);
    if (!image)
        return gimp_procedure_new_return_values(procedure, GIMP_PDB_EXECUTION_ERROR, error);
    GimpValueArray* values = gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
    GIMP_VALUES_SET_IMAGE(values, 1, image);
    GIMP_VALUES_SET_INT(values, 2, width);
    GIMP_VALUES_SET_INT(values, 3, height);
    gimp_value_array_truncate(values, 4);
    return values;
}

GimpProcedure* new_load_procedure(GimpPlugIn* plug_in, const gchar* name, bool by_content)
{
    GimpProcedure* procedure =
        gimp_load_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN, run_load, nullptr, nullptr);
    gimp_procedure_set_menu_label(procedure, "Brush image");
    gimp_procedure_set_documentation(procedure, "Loads brush images",
                                     by_content ? "Opens a brush image (one bit a pixel) known by its first bytes."
                                                : "Opens a brush image (one bit a pixel) named *.brush.",
                                     name);
    gimp_procedure_set_attribution(procedure, "brushconv developers", "brushconv developers", "2027");
    auto* file_procedure = GIMP_FILE_PROCEDURE(procedure);
    gimp_file_procedure_set_format_name(file_procedure, "Brush");
    gimp_file_procedure_set_mime_types(file_procedure, "image/x-brush");
    if (by_content)
        gimp_file_procedure_set_magics(file_procedure, magic());
    else
        gimp_file_procedure_set_extensions(file_procedure, "brush");
    gimp_load_procedure_set_thumbnail_loader(GIMP_LOAD_PROCEDURE(procedure), thumb_proc);
    return procedure;
}

}  // namespace

#define BRUSH_TYPE_PLUG_IN (brush_plug_in_get_type())
G_DECLARE_FINAL_TYPE(BrushPlugIn, brush_plug_in, BRUSH, PLUG_IN, GimpPlugIn)

struct _BrushPlugIn {
    GimpPlugIn parent_instance;
};

G_DEFINE_TYPE(BrushPlugIn, brush_plug_in, GIMP_TYPE_PLUG_IN)

namespace {

// The thumbnail procedure first: GIMP 3 drops a load procedure's thumbnail
// loader, without a word, when it is not yet known.
GList* query_procedures(GimpPlugIn*)
{
    GList* names = nullptr;
    for (const char* name : {thumb_proc, load_proc, content_proc})
        names = g_list_append(names, g_strdup(name));
    return names;
}

GimpProcedure* create_procedure(GimpPlugIn* plug_in, const gchar* name)
{
    if (!std::strcmp(name, load_proc))
        return new_load_procedure(plug_in, name, false);
    if (!std::strcmp(name, content_proc))
        return new_load_procedure(plug_in, name, true);
    if (!std::strcmp(name, thumb_proc)) {
        GimpProcedure* procedure =
            gimp_thumbnail_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN, run_thumbnail, nullptr, nullptr);
        gimp_procedure_set_documentation(procedure, "Previews brush images",
                                         "Makes the Open dialog's preview of a brush image.", name);
        gimp_procedure_set_attribution(procedure, "brushconv developers", "brushconv developers", "2027");
        return procedure;
    }
    return nullptr;
}

// No translations of its own: without this GIMP looks for a locale folder
// and warns at every start.
gboolean set_i18n(GimpPlugIn*, const gchar*, gchar**, gchar**) { return FALSE; }

}  // namespace

static void brush_plug_in_class_init(BrushPlugInClass* klass)
{
    GimpPlugInClass* plug_in_class = GIMP_PLUG_IN_CLASS(klass);
    plug_in_class->query_procedures = query_procedures;
    plug_in_class->create_procedure = create_procedure;
    plug_in_class->set_i18n = set_i18n;
}

static void brush_plug_in_init(BrushPlugIn*) {}

GIMP_MAIN(BRUSH_TYPE_PLUG_IN)

#else

namespace {

void query()
{
    static const GimpParamDef load_args[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to load")},
        {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
    };
    static const GimpParamDef load_values[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Output image")},
    };
    static const GimpParamDef thumb_args[] = {
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to load")},
        {GIMP_PDB_INT32, const_cast<gchar*>("thumb-size"), const_cast<gchar*>("Preferred thumbnail size")},
    };
    static const GimpParamDef thumb_values[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Thumbnail image")},
        {GIMP_PDB_INT32, const_cast<gchar*>("image-width"), const_cast<gchar*>("Width of the full-sized image")},
        {GIMP_PDB_INT32, const_cast<gchar*>("image-height"), const_cast<gchar*>("Height of the full-sized image")},
    };
    for (const char* name : {load_proc, content_proc}) {
        gimp_install_procedure(name, "Loads brush images",
                               name == load_proc ? "Opens a brush image (one bit a pixel) named *.brush."
                                                 : "Opens a brush image (one bit a pixel) known by its first bytes.",
                               "brushconv developers", "brushconv developers", "2027", "Brush image", nullptr,
                               GIMP_PLUGIN, G_N_ELEMENTS(load_args), G_N_ELEMENTS(load_values), load_args,
                               load_values);
        gimp_register_file_handler_mime(name, "image/x-brush");
        gimp_register_thumbnail_loader(name, thumb_proc);
    }
    gimp_register_load_handler(load_proc, "brush", "");
    gimp_register_magic_load_handler(content_proc, "", "", magic());
    gimp_install_procedure(thumb_proc, "Previews brush images", "Makes the Open dialog's preview of a brush image.",
                           "brushconv developers", "brushconv developers", "2027", nullptr, nullptr, GIMP_PLUGIN,
                           G_N_ELEMENTS(thumb_args), G_N_ELEMENTS(thumb_values), thumb_args, thumb_values);
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals)
{
    static GimpParam values[4];
    static GError* error = nullptr;
    g_clear_error(&error);
    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
    gegl_init(nullptr, nullptr);

    const bool load = !std::strcmp(name, load_proc) || !std::strcmp(name, content_proc);
    const bool thumbnail = !std::strcmp(name, thumb_proc);
    if (!(load && nparams >= 2) && !(thumbnail && nparams >= 2))
        return;
    GFile* file = g_file_new_for_path(param[load ? 1 : 0].data.d_string);
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    if (load) {
        const image_id image = load_image(file, &error);
        if (valid(image)) {
            values[0].data.d_status = GIMP_PDB_SUCCESS;
            *nreturn_vals = 2;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
        }
    } else {
        int width = 0;
        int height = 0;
        const image_id image = load_thumbnail(file, param[1].data.d_int32, &width, &height, &error);
        if (valid(image)) {
            values[0].data.d_status = GIMP_PDB_SUCCESS;
            *nreturn_vals = 4;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
            values[2].type = GIMP_PDB_INT32;
            values[2].data.d_int32 = width;
            values[3].type = GIMP_PDB_INT32;
            values[3].data.d_int32 = height;
        }
    }
    g_object_unref(file);
    if (values[0].data.d_status != GIMP_PDB_SUCCESS && error) {
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = error->message;
    }
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()

#endif
