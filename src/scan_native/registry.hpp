// Each source of the `_tavelin_scan` module registers its functions here, at
// load time, so that sources never need to know of one another.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

}  // namespace scan_native
