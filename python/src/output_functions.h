// The output part's rules for Python's files.py, so that a tree converted
// from Python is named, made, committed and reported as the command's batch
// does it. Paths are bytes (os.fsencode); every failure of the system is an
// OSError with its number, the system's words and the path.
//
//   image_name(name, png) -> bytes    the image's name for a source's name
//   format_of(name) -> bool or None   True for a PNG's name, False for a
//                                     PBM's, None for neither, as -o decides
//   is_brush_name(name) -> bool       whether it ends in .brush, in any case
//   shown(name) -> str                a name as a report shows it
//   failure_words(kind, target[, errno]) -> str
//       The command's words after a source's name: kind "clash", "folder"
//       (the pending file cannot be made) or "output" (cannot be put in place).
//   open_input(path, found) -> fd
//       Opens an input as the command does; found (by a walk): a regular file
//       only, else OSError(EINVAL, "not a regular file").
//   create(target, replace) -> (fd, temporary or None)
//   commit(fd, temporary, target, replace) -> bool
//       True once the image is target, False when without replace a file
//       there was kept. The descriptor is closed either way.
//   abandon(fd, temporary)
#ifndef PYTHON_SRC_OUTPUT_FUNCTIONS_H
#define PYTHON_SRC_OUTPUT_FUNCTIONS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject* image_name(PyObject* self, PyObject* args);
PyObject* format_of(PyObject* self, PyObject* args);
PyObject* is_brush_name(PyObject* self, PyObject* args);
PyObject* shown(PyObject* self, PyObject* args);
PyObject* failure_words(PyObject* self, PyObject* args);
PyObject* open_input(PyObject* self, PyObject* args);
PyObject* create_output(PyObject* self, PyObject* args);
PyObject* commit_output(PyObject* self, PyObject* args);
PyObject* abandon_output(PyObject* self, PyObject* args);

#endif
