// Each source of the `_tavelin_scan` module registers its functions here, at
// load time, so that sources never need to know of one another.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace scan_native {

inline std::vector<PyMethodDef*>& registered_methods() {
    static std::vector<PyMethodDef*> methods;
    return methods;
}

// `static scan_native::Register registration{METHODS};` in a source, where
// METHODS ends with a zeroed entry as PyModule_AddFunctions requires.
struct Register {
    explicit Register(PyMethodDef* methods) { registered_methods().push_back(methods); }
};

// A function of the module as Python calls it: memory that C++ cannot have
// becomes MemoryError, never an abort (`guarded<f>` in a METH_VARARGS entry,
// `fastcall<f>()` in a METH_FASTCALL one).
template <typename Call>
PyObject* memory_guarded(Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    }
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* args) noexcept {
    return memory_guarded([&] { return F(self, args); });
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t)>
PyObject* guarded_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return memory_guarded([&] { return F(self, args, nargs); });
}

// The entry of a METH_FASTCALL function, whose type PyMethodDef does not name.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t)>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_fast<F>));
}

// Lets go of the interpreter lock for its scope where `detach`, and takes it
// back on every way out, an exception's too.
class Detached {
public:
    explicit Detached(bool detach) : state_(detach ? PyEval_SaveThread() : nullptr) {}
    ~Detached() {
        if (state_ != nullptr) {
            PyEval_RestoreThread(state_);
        }
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace scan_native
