#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tavelin::py {

// The next item of an iterator, or a null Ref at its end; PythonError on failure.
inline Ref next_item(PyObject* iterator) {
#if PY_VERSION_HEX >= 0x030E0000
    PyObject* item = nullptr;
    check_status(PyIter_NextItem(iterator, &item));
    return Ref::steal(item);
#else
    Ref item = Ref::steal(PyIter_Next(iterator));
    if (!item && PyErr_Occurred()) throw PythonError{};
    return item;
#endif
}

}  // namespace tavelin::py
