#include <Python.h>

#include "py/engine.hpp"
#include "py/guard.hpp"
#include "py/prediction.hpp"
#include "py/prediction_iterator.hpp"

namespace tavelin::py {

namespace {

// The module's __all__, created as an empty list when missing.
Ref all_list(PyObject* module) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) {
        PyErr_Format(PyExc_TypeError, "__all__ must be a list, not '%s'", Py_TYPE(all.get())->tp_name);
        throw PythonError{};
    }
    return all;
}

void register_class(PyObject* module, ClassObject& class_object, const char* name) {
    PyObject* cls = reinterpret_cast<PyObject*>(class_object.obtain());
    Ref all = all_list(module);
    Ref text = Ref::check(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), text.get()));
    check_status(PyObject_SetAttrString(module, name, cls));
}

int module_exec(PyObject* module) {
    return guarded<int>(-1, [&] {
        register_class(module, PREDICTION_CLASS, "Prediction");
        register_class(module, ENGINE_CLASS, "Engine");
        register_class(module, PREDICTION_ITERATOR_CLASS, "PredictionIterator");
        return 0;
    });
}

// What a module export hook would return, less the name and docstring (kept
// in the definition below) and the ABI information (no slot for it in the
// interpreters built for): adopting the hook extends this table.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // The class objects are shared by the whole process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEFINITION = {
    PyModuleDef_HEAD_INIT,
    "tavelin",
    "",
    0,
    nullptr,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tavelin::py

PyMODINIT_FUNC PyInit_tavelin() { return PyModuleDef_Init(&tavelin::py::MODULE_DEFINITION); }
