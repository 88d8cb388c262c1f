#pragma once

#include <Python.h>

#include "error/error.hpp"

namespace tavelin::py {

// Sets the Python exception that the error's kind maps to. The caller
// returns the interpreter's failure value.
void to_python_exception(Error error);

// to_python_exception, then leaves the entry point through its guard.
[[noreturn]] void raise(Error error);

// The process-wide class raised for internal failures (borrowed), created on
// first use; null with an exception set if it cannot be created.
PyObject* internal_failure_class();

// Sets an internal-failure exception carrying `text`, or a fixed sentence when
// null. Aborts if converting the failure itself fails internally.
void raise_internal_failure(const char* text) noexcept;

}  // namespace tavelin::py
