/*
 * Functions for Python that turn its arguments into C++ values, ask the output rules for an answer
 * and turn that into a Python object. A failure returns nullptr with a Python exception set. No
 * state is kept here between calls: create_output hands the pending file to Python as a descriptor
 * and a temporary name, and Python passes both back to commit_output or abandon_output, which
 * rebuild the pending file from them. The functions that open, create, commit or abandon files
 * release the interpreter's lock around that work alone.
 */
#include "output_functions.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "guarded.h"
#include "internal.h"  // pm_not_regular
#include "output.h"
#include "platform.h"
#include "shown.h"
#include "writer.h"  // pm_format_of_name

namespace {

// OSError(number, words, filename), as Python raises it for a call that
// failed.
PyObject* os_error(int number, const char* words, const char* filename)
{
    PyObject* error = Py_BuildValue("(isy)", number, words, filename);
    // When the tuple cannot be built, Python has already set an exception, and the nullptr below
    // reports that one instead.
    if (error) {
        // The tuple becomes OSError's arguments, so the number picks the subclass: ENOENT arrives
        // as FileNotFoundError. The error indicator takes its own reference, hence the release
        // after it.
        PyErr_SetObject(PyExc_OSError, error);
        Py_DECREF(error);
    }
    return nullptr;
}

// A name given as bytes.
bool name_of(PyObject* args, const char* format, std::string_view* name, int* flag = nullptr)
{
    // The view points into the caller's object, not a copy, so it holds only while args is alive.
    // The length comes with it, so a zero byte does not end the name.
    const char* bytes = nullptr;
    Py_ssize_t length = 0;
    // flag must be given exactly when the format has a second item, since the parser writes
    // through one pointer for each.
    if (flag ? !PyArg_ParseTuple(args, format, &bytes, &length, flag) : !PyArg_ParseTuple(args, format, &bytes, &length))
        return false;
    *name = std::string_view(bytes, static_cast<std::size_t>(length));
    return true;
}

PyObject* text(const std::string& words)
{
    // Names need not be UTF-8: bytes that do not decode become U+FFFD rather than raising an
    // exception.
    return PyUnicode_DecodeUTF8(words.data(), static_cast<Py_ssize_t>(words.size()), "replace");
}

}  // namespace

PyObject* image_name(PyObject*, PyObject* args)
{
    std::string_view name;
    int png = 0;
    if (!name_of(args, "y#p:image_name", &name, &png))
        return nullptr;
    const std::string image = output_image_name(name, png != 0);
    return PyBytes_FromStringAndSize(image.data(), static_cast<Py_ssize_t>(image.size()));
}

PyObject* format_of(PyObject*, PyObject* args)
{
    std::string_view name;
    if (!name_of(args, "y#:format_of", &name))
        return nullptr;
    switch (pm_format_of_name(name)) {
    case pm_named_format::png:
        Py_RETURN_TRUE;
    case pm_named_format::pbm:
        Py_RETURN_FALSE;
    case pm_named_format::neither:
        break;
    }
    Py_RETURN_NONE;
}

PyObject* is_brush_name(PyObject*, PyObject* args)
{
    std::string_view name;
    if (!name_of(args, "y#:is_brush_name", &name))
        return nullptr;
    return PyBool_FromLong(output_is_brush_name(name));
}

PyObject* shown(PyObject*, PyObject* args)
{
    std::string_view name;
    if (!name_of(args, "y#:shown", &name))
        return nullptr;
    return text(pm_shown(name));
}

PyObject* failure_words(PyObject*, PyObject* args)
{
    const char* kind = nullptr;
    const char* target = nullptr;
    int cause = 0;
    // The number is optional and stays 0 when left out; "clash" does not use it.
    if (!PyArg_ParseTuple(args, "sy|i:failure_words", &kind, &target, &cause))
        return nullptr;
    if (std::strcmp(kind, "clash") == 0)
        return text(output_clash_words(target));
    if (std::strcmp(kind, "folder") == 0)
        return text(output_folder_words(target, cause));
    if (std::strcmp(kind, "output") == 0)
        return text(output_failure_words(target, cause));
    PyErr_SetString(PyExc_ValueError, "the kind of failure is one of 'clash', 'folder' and 'output'");
    return nullptr;
}

PyObject* open_input(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    int found = 0;
    if (!PyArg_ParseTuple(args, "yp:open_input", &path, &found))
        return nullptr;
    int fd = -1;
    int cause = 0;
    {
        // The inner block ends before os_error is reached, because raising an exception needs the
        // lock back.
        gil_released unlocked;
        cause = platform_open_input(path, found != 0, &fd);
    }
    // This result is the platform layer's own and not a system error number, so it is tested
    // before strerror and reported as EINVAL.
    if (cause == platform_not_regular)
        return os_error(EINVAL, pm_not_regular, path);
    if (cause != 0)
        return os_error(cause, std::strerror(cause), path);
    return PyLong_FromLong(fd);
}

PyObject* create_output(PyObject*, PyObject* args)
{
    const char* target = nullptr;
    int replace = 0;
    if (!PyArg_ParseTuple(args, "yp:create", &target, &replace))
        return nullptr;
    output_pending pending;
    const std::string name = target;
    int cause = 0;
    {
        gil_released unlocked;
        cause = output_create(name, replace != 0, &pending);
    }
    if (cause != 0)
        return os_error(cause, std::strerror(cause), target);
    // An empty temporary name becomes None, which pending_of reads back as no name.
    if (pending.temporary.empty())
        return Py_BuildValue("(iO)", pending.fd, Py_None);
    return Py_BuildValue("(iy)", pending.fd, pending.temporary.c_str());
}

namespace {

// The pending file Python holds as (descriptor, temporary name as bytes
// or None).
bool pending_of(int fd, PyObject* temporary, output_pending* pending)
{
    pending->fd = fd;
    if (temporary == Py_None)
        return true;
    const char* name = PyBytes_AsString(temporary);
    // PyBytes_AsString has set TypeError when the object is not bytes.
    if (!name)
        return false;
    pending->temporary = name;
    return true;
}

}  // namespace

PyObject* commit_output(PyObject*, PyObject* args)
{
    output_pending pending;
    int fd = -1;
    PyObject* temporary = nullptr;
    const char* target = nullptr;
    int replace = 0;
    // The order matters: pending_of reads fd and temporary, which are set only once parsing has
    // succeeded.
    if (!PyArg_ParseTuple(args, "iOyp:commit", &fd, &temporary, &target, &replace) ||
        !pending_of(fd, temporary, &pending))
        return nullptr;
    pending.target = target;
    int cause = 0;
    output_outcome outcome;
    {
        gil_released unlocked;
        outcome = output_commit(&pending, replace != 0, &cause);
    }
    // Only this outcome raises, with the number left in cause; one that is neither failed nor
    // committed returns False.
    if (outcome == output_outcome::failed)
        return os_error(cause, std::strerror(cause), pending.target.c_str());
    return PyBool_FromLong(outcome == output_outcome::committed);
}

PyObject* abandon_output(PyObject*, PyObject* args)
{
    output_pending pending;
    int fd = -1;
    PyObject* temporary = nullptr;
    if (!PyArg_ParseTuple(args, "iO:abandon", &fd, &temporary) || !pending_of(fd, temporary, &pending))
        return nullptr;
    {
        gil_released unlocked;
        output_abandon(&pending);
    }
    Py_RETURN_NONE;
}
