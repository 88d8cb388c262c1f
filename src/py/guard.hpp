#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "py/ref.hpp"

namespace tavelin::py {

// Turns the exception being handled into the current Python exception:
// PythonError leaves the one already set, std::bad_alloc becomes MemoryError,
// anything else the internal-failure exception.
void set_exception_from_current() noexcept;

// The entry guard: runs the body of an entry point and gives the interpreter
// either the body's value or `failure` with an exception set.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_exception_from_current();
        return failure;
    }
}

// The guard of entry points that return a new object.
template <class Body>
PyObject* guarded_object(Body&& body) noexcept {
    return guarded<PyObject*>(nullptr, [&] { return std::forward<Body>(body)().release(); });
}

// Deallocation cannot report to a caller: a failure is reported as
// unraisable, and an exception that was pending is kept.
void report_unraisable(PyObject* context) noexcept;

template <class Body>
void guarded_dealloc(PyObject* context, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        report_unraisable(context);
    }
}

}  // namespace tavelin::py
