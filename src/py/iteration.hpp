#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tavelin::py {

// The next item of an iterator, or a null Ref at its end; PythonError on failure.
inline Ref next_item(PyObject* iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator));
    if (!item && PyErr_Occurred()) throw PythonError{};
    return item;
}

}  // namespace tavelin::py
