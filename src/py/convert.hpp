#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>

namespace tavelin::py {

// Conversions of Python arguments to native values. Each failure raises the
// interpreter's exception (PythonError).

// An int, or an object with __index__, in 0 .. 2^64 - 1.
std::uint64_t to_u64(PyObject* object);
// As to_u64, and 0 is refused with ValueError.
std::uint64_t to_nonzero_u64(PyObject* object);
// Exactly a float unchanged; anything else through __float__ / __index__.
double to_double(PyObject* object);
// True or False, or a NumPy boolean scalar.
bool to_bool(PyObject* object);
// The bytes of a bytes object (or subclass), read in place.
std::span<const std::uint8_t> to_bytes(PyObject* object);
// The UTF-8 text of a str (or subclass).
std::string to_utf8(PyObject* object);

}  // namespace tavelin::py
