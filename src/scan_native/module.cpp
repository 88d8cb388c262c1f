// `_tavelin_scan`: native helpers of the command-line scanner. Private: the
// scanner falls back to its own Python where this module is missing, and
// every function here gives exactly what that Python gives.
#include "registry.hpp"

namespace {

int module_exec(PyObject* module) {
    for (PyMethodDef* methods : scan_native::registered_methods()) {
        if (PyModule_AddFunctions(module, methods) < 0) {
            return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    // Every function works on its arguments alone and keeps no state. Lists
    // and bytearrays are read without per-object locks: a caller must not
    // change them from another thread during a call (the scanner never
    // shares them).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_tavelin_scan", "Native helpers of tavelin_scan (private).",
    0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tavelin_scan() { return PyModuleDef_Init(&module_definition); }
