// The extension runs inside the interpreter: nothing it does may end the
// process. It is built with exceptions so that a failed allocation (a
// std::string of a long name, say) arrives as std::bad_alloc, and every
// function Python calls goes through guarded<F>, which turns that into
// MemoryError and anything else thrown into RuntimeError.
#ifndef PYTHON_SRC_GUARDED_H
#define PYTHON_SRC_GUARDED_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>

template <PyCFunction F>
PyObject* guarded(PyObject* self, PyObject* args) noexcept
{
    try {
        return F(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "brushconv: an unexpected internal failure");
        return nullptr;
    }
}

// The interpreter's lock let go while the system works, and taken back
// however that work ends, so that what it throws reaches guarded with the
// lock held.
class gil_released {
public:
    gil_released() : state_(PyEval_SaveThread()) {}
    ~gil_released() { PyEval_RestoreThread(state_); }
    gil_released(const gil_released&) = delete;
    gil_released& operator=(const gil_released&) = delete;

private:
    PyThreadState* state_;
};

#endif
