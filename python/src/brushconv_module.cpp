// brushconv._brushconv: the decoder core for Python, under the package's
// Pillow plugin (brushconv/__init__.py).
//
// Built on the limited API (abi3) of Python 3.8, so that one binary loads
// in every later CPython. It runs inside the interpreter: it is built
// without exceptions, never exits or aborts, reports every failure as a
// Python exception, and keeps its memory to one decoder, the reducer's two
// numbers per picture column when reducing, and an output buffer of about
// 256 KiB.
// Decoding runs with the GIL released.
//
//   header(data) -> (width, height)
//       The size a brush file's first bytes give; BrushError with the
//       command's text for a bad header.
//   Decoder(width, height, out_width, out_height, packed)
//       Decodes the file whose header gave width x height. packed: the
//       image at full size, its rows as the file holds them (Pillow's raw
//       mode "1" with the padded row as stride). Otherwise a grey picture
//       of out_width x out_height, each pixel the share of white it covers.
//     feed(data, start) -> (next, rows)
//       Decodes data[start:] as far as the output buffer allows and hands
//       out the rows completed: whole rows of the output, possibly none.
//     finish() -> rows
//       The input has ended: the rows that remain, white from where it
//       ended, a buffer at a time; b"" once every row is out.
//   convert(in_fd, out_fd, png)
//       Converts the brush image read from in_fd to a PNG (png true) or raw
//       PBM image written to out_fd, with the command's writers: the
//       command's bytes. BrushError with the command's message for an image
//       refused; OSError (errno, the command's message) for a failed read or
//       write. Runs with the GIL released, so threads convert side by side.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "brush_decoder.h"
#include "brush_reducer.h"
#include "file_conversion.h"
#include "guarded.h"
#include "output_functions.h"

namespace {

PyObject* brush_error_type = nullptr;

// Most output each call hands back, rounded down to whole rows (one row at
// least).
constexpr std::size_t output_budget = std::size_t{1} << 18;

struct decoder_object {
    PyObject_HEAD
    brush_decoder decoder;
    brush_reducer reducer;  // when not packed
    int width;   // the image's, as the header gave it when the file was opened
    int height;
    bool packed;
    bool header_seen;
    bool done;
    bool busy;      // a call is decoding with the GIL released
    int rows_out;   // output rows handed out
    std::size_t row_size;  // bytes of one output row
    unsigned char* out;
    std::size_t capacity;
    std::size_t length;
    const char* failure;   // set while the GIL is released, raised after
};

void set_brush_error(const char* text) { PyErr_SetString(brush_error_type, text); }

constexpr const char* changed_text = "the file changed since it was opened: its header gives another size";

int out_rows_total(const decoder_object* d)
{
    return d->packed ? d->decoder.height() : d->reducer.out_height();
}

bool room_for_a_row(const decoder_object* d) { return d->length + d->row_size <= d->capacity; }

// Writes the picture rows the reducer has complete, as many as there is
// room for. Runs without the GIL.
void take_reduced(decoder_object* d)
{
    while (d->reducer.row_ready() && room_for_a_row(d)) {
        d->reducer.write_row(d->out + d->length);
        d->length += d->row_size;
        if (++d->rows_out == out_rows_total(d))
            d->done = true;
    }
}

// Acts on one event: the header checked against the size the file had when
// opened, a row added to the output. False on a failure, left in
// d->failure. Runs without the GIL.
bool take_event(decoder_object* d, brush_decoder::event event)
{
    switch (event) {
    case brush_decoder::event::need_more:
        return true;
    case brush_decoder::event::done:
        d->done = true;
        return true;
    case brush_decoder::event::error:
        d->failure = brush_error_message(d->decoder.error());
        return false;
    case brush_decoder::event::header:
        if (d->decoder.width() != d->width || d->decoder.height() != d->height) {
            d->failure = changed_text;
            return false;
        }
        d->header_seen = true;
        return true;
    case brush_decoder::event::row:
        if (!d->packed) {
            d->reducer.add_row(d->decoder.row());
            take_reduced(d);
            return true;
        }
        std::memcpy(d->out + d->length, d->decoder.row(), d->row_size);
        d->length += d->row_size;
        if (++d->rows_out == out_rows_total(d))
            d->done = true;
        return true;
    }
    return true;
}

// Runs without the GIL.
std::size_t decode_some(decoder_object* d, const unsigned char* data, std::size_t size)
{
    std::size_t at = 0;
    // A reduced row may still wait for room from the last call.
    if (!d->packed)
        take_reduced(d);
    while (!d->done && room_for_a_row(d)) {
        std::size_t used = 0;
        const brush_decoder::event event = d->decoder.feed(data + at, size - at, &used);
        at += used;
        if (!take_event(d, event) || event == brush_decoder::event::need_more)
            break;
    }
    return at;
}

// Runs without the GIL.
void finish_some(decoder_object* d)
{
    while (!d->done && room_for_a_row(d)) {
        if (!d->packed && d->header_seen && d->decoder.input_ended()) {
            // Every image row from here on is white: the picture rows left
            // are written from the counts, not from the rows.
            d->reducer.end_input();
            take_reduced(d);
            continue;
        }
        if (!take_event(d, d->decoder.finish()))
            break;
    }
}

// Claims the decoder for one call; another thread may be inside it with the
// GIL released.
bool claim(decoder_object* d)
{
    if (d->busy) {
        PyErr_SetString(PyExc_RuntimeError, "this brush decoder is in use by another thread");
        return false;
    }
    if (!d->out) {
        PyErr_SetString(PyExc_RuntimeError, "this brush decoder was not set up");
        return false;
    }
    d->busy = true;
    d->failure = nullptr;
    d->length = 0;
    return true;
}

// Ends a call: the rows made, or the failure.
PyObject* release(decoder_object* d)
{
    d->busy = false;
    if (d->failure) {
        d->done = true;
        set_brush_error(d->failure);
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d->out), static_cast<Py_ssize_t>(d->length));
}

PyObject* decoder_feed(PyObject* self, PyObject* args)
{
    auto* d = reinterpret_cast<decoder_object*>(self);
    const char* data = nullptr;
    Py_ssize_t size = 0;
    Py_ssize_t start = 0;
    if (!PyArg_ParseTuple(args, "y#n:feed", &data, &size, &start))
        return nullptr;
    if (start < 0 || start > size) {
        PyErr_SetString(PyExc_ValueError, "start is outside the data");
        return nullptr;
    }
    if (!claim(d))
        return nullptr;
    std::size_t used = 0;
    // The data is a bytes object, which nothing can change meanwhile, held
    // by the call's arguments.
    {
        gil_released unlocked;
        used = decode_some(d, reinterpret_cast<const unsigned char*>(data) + start,
                           static_cast<std::size_t>(size - start));
    }
    PyObject* rows = release(d);
    if (!rows)
        return nullptr;
    return Py_BuildValue("(nN)", start + static_cast<Py_ssize_t>(used), rows);
}

PyObject* decoder_finish(PyObject* self, PyObject*)
{
    auto* d = reinterpret_cast<decoder_object*>(self);
    if (!claim(d))
        return nullptr;
    {
        gil_released unlocked;
        finish_some(d);
    }
    return release(d);
}

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    int width = 0, height = 0, out_width = 0, out_height = 0, packed = 0;
    static const char* keywords[] = {"width", "height", "out_width", "out_height", "packed", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iiiip:Decoder", const_cast<char**>(keywords), &width, &height,
                                     &out_width, &out_height, &packed))
        return nullptr;
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        PyErr_SetString(PyExc_ValueError, "a brush image to decode is 1 to 65535 pixels wide and high");
        return nullptr;
    }
    if (packed ? (out_width != width || out_height != height)
               : (out_width < 1 || out_width > width || out_height < 1 || out_height > height)) {
        PyErr_SetString(PyExc_ValueError, "the picture is at most the image's size, and exactly it when packed");
        return nullptr;
    }

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self)
        return nullptr;
    auto* d = reinterpret_cast<decoder_object*>(self);
    new (&d->decoder) brush_decoder;
    new (&d->reducer) brush_reducer;
    d->packed = packed != 0;
    d->header_seen = d->done = d->busy = false;
    d->rows_out = 0;
    d->length = 0;
    d->failure = nullptr;
    d->width = width;
    d->height = height;
    d->row_size = packed ? static_cast<std::size_t>(brush_row_bytes(width)) : static_cast<std::size_t>(out_width);
    d->capacity = output_budget / d->row_size * d->row_size;
    if (d->capacity == 0)
        d->capacity = d->row_size;
    d->out = static_cast<unsigned char*>(std::malloc(d->capacity));
    if (!d->out || (!packed && !d->reducer.start(width, height, out_width, out_height))) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

void decoder_dealloc(PyObject* self)
{
    auto* d = reinterpret_cast<decoder_object*>(self);
    std::free(d->out);
    d->reducer.~brush_reducer();
    d->decoder.~brush_decoder();
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

PyMethodDef decoder_methods[] = {
    {"feed", guarded<decoder_feed>, METH_VARARGS,
     "feed(data, start) -> (next, rows)\n\nDecodes data[start:] (bytes) as far as the output buffer allows; "
     "returns where to go on from and the output rows completed."},
    {"finish", guarded<decoder_finish>, METH_NOARGS,
     "finish() -> rows\n\nThe input has ended: the next output rows, white from where it ended; b'' once all are out."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, const_cast<char*>("Decoder(width, height, out_width, out_height, packed): one brush image's rows, "
                                  "at full size as the file packs them, or reduced to grey.")},
    {0, nullptr},
};

PyType_Spec decoder_spec = {
    "brushconv._brushconv.Decoder",
    static_cast<int>(sizeof(decoder_object)),
    0,
    Py_TPFLAGS_DEFAULT,
    decoder_slots,
};

PyObject* read_header(PyObject*, PyObject* args)
{
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "y#:header", &data, &size))
        return nullptr;
    brush_decoder decoder;
    std::size_t used = 0;
    brush_decoder::event event = decoder.feed(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(size), &used);
    if (event == brush_decoder::event::need_more)
        event = decoder.finish();
    if (event == brush_decoder::event::error) {
        set_brush_error(brush_error_message(decoder.error()));
        return nullptr;
    }
    return Py_BuildValue("(ii)", decoder.width(), decoder.height());
}

PyObject* looks_like(PyObject*, PyObject* args)
{
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "y#:looks_like", &data, &size))
        return nullptr;
    return PyBool_FromLong(size >= brush_header_bytes &&
                           brush_looks_like(reinterpret_cast<const unsigned char*>(data)));
}

PyObject* convert_file(PyObject*, PyObject* args)
{
    int in_fd = -1;
    int out_fd = -1;
    int png = 0;
    if (!PyArg_ParseTuple(args, "iip:convert", &in_fd, &out_fd, &png))
        return nullptr;
    conversion_result result;
    {
        gil_released unlocked;
        result = convert_descriptor(in_fd, out_fd, png != 0);
    }
    if (result.out_of_memory)
        return PyErr_NoMemory();
    if (result.system_error != 0) {
        PyObject* error = Py_BuildValue("(is)", result.system_error, result.failure.message);
        if (error) {
            PyErr_SetObject(PyExc_OSError, error);
            Py_DECREF(error);
        }
        return nullptr;
    }
    if (result.failure.message[0] != '\0') {
        set_brush_error(result.failure.message);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"header", guarded<read_header>, METH_VARARGS,
     "header(data) -> (width, height)\n\nThe size that a brush file's first bytes give. Raises BrushError, "
     "with the command's message, for a bad header."},
    {"looks_like", guarded<looks_like>, METH_VARARGS,
     "looks_like(data) -> bool\n\nWhether data starts as a brush file does, by the core's sniff that every "
     "front end and the MIME type share."},
    {"convert", guarded<convert_file>, METH_VARARGS,
     "convert(in_fd, out_fd, png)\n\nWrites the brush image read from in_fd to out_fd as the command's PNG (png "
     "true) or PBM bytes. Raises BrushError or OSError with the command's message."},
    {"image_name", guarded<image_name>, METH_VARARGS, "image_name(name, png) -> bytes\n\nThe image's name for a source's."},
    {"format_of", guarded<format_of>, METH_VARARGS,
     "format_of(name) -> bool or None\n\nTrue for a PNG's name, False for a PBM's, None for another."},
    {"is_brush_name", guarded<is_brush_name>, METH_VARARGS, "is_brush_name(name) -> bool\n\nWhether it ends in .brush."},
    {"shown", guarded<shown>, METH_VARARGS, "shown(name) -> str\n\nA name as the command's reports show it."},
    {"failure_words", guarded<failure_words>, METH_VARARGS,
     "failure_words(kind, target[, errno]) -> str\n\nThe command's words for a failure of target."},
    {"open_input", guarded<open_input>, METH_VARARGS, "open_input(path, found) -> fd\n\nOpens an input as the command does."},
    {"create", guarded<create_output>, METH_VARARGS,
     "create(target, replace) -> (fd, temporary)\n\nThe pending file for target, beside it."},
    {"commit", guarded<commit_output>, METH_VARARGS,
     "commit(fd, temporary, target, replace) -> bool\n\nPuts the pending file in place; False when kept."},
    {"abandon", guarded<abandon_output>, METH_VARARGS, "abandon(fd, temporary)\n\nDrops the pending file."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_brushconv",
    "The brush decoder core, under brushconv's Pillow plugin.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The one symbol seen from outside, whatever the default visibility: the
// headers of older Pythons do not mark it.
#if defined(__GNUC__)
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__brushconv(void);
#endif

PyMODINIT_FUNC PyInit__brushconv(void)
{
    PyObject* module = PyModule_Create(&module_def);
    if (!module)
        return nullptr;
    PyObject* decoder_type = PyType_FromSpec(&decoder_spec);
    if (!brush_error_type) {
        // filename: the file's name where brushconv.open was given one.
        PyObject* attributes = Py_BuildValue("{sO}", "filename", Py_None);
        if (attributes)
            brush_error_type = PyErr_NewExceptionWithDoc(
                "brushconv.BrushError",
                "A file that is not a brush image, or whose header is cut short: the command's message, and the "
                "file's name, when known, as filename.",
                PyExc_ValueError, attributes);
        Py_XDECREF(attributes);
    }
    if (!decoder_type || !brush_error_type || PyModule_AddObject(module, "Decoder", decoder_type) < 0) {
        Py_XDECREF(decoder_type);
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(brush_error_type);
    if (PyModule_AddObject(module, "BrushError", brush_error_type) < 0) {
        Py_DECREF(brush_error_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
