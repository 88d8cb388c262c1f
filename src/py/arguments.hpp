#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <utility>

#include "py/raised_exception.hpp"
#include "py/ref.hpp"

namespace tavelin::py {

// What the argument parser knows of a callable. Every parameter can be given
// by position or by keyword; the first `required` have no default.
struct Signature {
    const char* class_name;
    const char* method_name;
    std::span<const char* const> names;
    std::size_t required;
};

// Binds the arguments of a call to the parameters: `bound` receives one
// borrowed reference per parameter, null where an optional one was omitted.
// Binding errors raise TypeError (PythonError).
void bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound);
void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, std::span<PyObject*> bound);

// Runs the conversion of one parameter; its failure gets the note naming it.
template <class Conversion>
decltype(auto) convert_argument(const char* name, Conversion&& conversion) {
    try {
        return std::forward<Conversion>(conversion)();
    } catch (const PythonError&) {
        add_processing_note(name);
        throw;
    }
}

}  // namespace tavelin::py
