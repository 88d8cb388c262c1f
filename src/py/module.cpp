#include <Python.h>

#include "py/engine.hpp"
#include "py/guard.hpp"
#include "py/initialisers.hpp"
#include "py/prediction.hpp"
#include "py/prediction_iterator.hpp"
#include "py/slots.hpp"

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

// The definition that PyInit_tavelin hands over; the export hook below
// describes the same module with the interpreter's newer slot array.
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

#if PY_VERSION_HEX >= 0x030F0000
// The interpreter build this module was compiled for (with or without the
// global interpreter lock); the interpreter checks it before anything runs.
PyABIInfo_VAR(ABI_INFO);

// What the module export hook returns.
PySlot MODULE_EXPORT_SLOTS[] = {
    function_slot(Py_mod_exec, module_exec),
    data_slot(Py_mod_abi, &ABI_INFO),
    data_slot(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    // The class objects are shared by the whole process.
    data_slot(Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    data_slot(Py_mod_name, "tavelin"),
    data_slot(Py_mod_doc, ""),
    end_slot(),
};
#endif

}  // namespace

}  // namespace tavelin::py

PyMODINIT_FUNC PyInit_tavelin() {
    tavelin::py::note_initialiser(tavelin::py::Initialiser::Init);
    return PyModuleDef_Init(&tavelin::py::MODULE_DEFINITION);
}

#if PY_VERSION_HEX >= 0x030F0000
// Interpreters from 3.15 on look this hook up first and then never call PyInit_tavelin.
PyMODEXPORT_FUNC PyModExport_tavelin() {
    tavelin::py::note_initialiser(tavelin::py::Initialiser::Export);
    return tavelin::py::MODULE_EXPORT_SLOTS;
}
#endif
