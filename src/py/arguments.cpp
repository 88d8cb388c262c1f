/*
 * Matches the arguments of a Python call to the parameters named in a Signature and raises
 * TypeError when they do not fit. The two bind_arguments overloads cover a tuple with a dict and a
 * flat array with a tuple of names; each hands bind its positional values and a callback that
 * walks its keywords. bind then fills the positional slots, places the keywords and looks for
 * missing required parameters, in that order.
 */
#include "py/arguments.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tavelin::py {

namespace {

std::string callable_name(const Signature& signature) {
    return std::string(signature.class_name) + "." + signature.method_name + "()";
}

[[noreturn]] void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonError{};
}

// With two required parameters out of four and five values given, the text reads: Engine.__new__()
// takes from 2 to 4 positional arguments but 5 were given.
[[noreturn]] void raise_too_many(const Signature& signature, std::size_t given) {
    std::string message = callable_name(signature) + " takes ";
    const std::size_t count = signature.names.size();
    if (signature.required == count) {
        message += std::to_string(count);
    } else {
        message += "from " + std::to_string(signature.required) + " to " + std::to_string(count);
    }
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
               " given";
    raise_type_error(message);
}

[[noreturn]] void raise_missing(const Signature& signature, const std::vector<const char*>& missing) {
    std::string message = callable_name(signature) + " missing " + std::to_string(missing.size()) +
                          " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                          ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            // Two names join as 'a' and 'b', three as 'a', 'b', and 'c'.
            if (missing.size() == 2) {
                message += " and ";
            } else {
                message += i + 1 == missing.size() ? ", and " : ", ";
            }
        }
        message += std::string("'") + missing[i] + "'";
    }
    raise_type_error(message);
}

// Places one keyword argument; `positional` parameters are already filled.
void bind_keyword(const Signature& signature, PyObject* name, PyObject* value, std::size_t positional,
                  std::span<PyObject*> bound) {
    if (!PyUnicode_Check(name)) raise_type_error(callable_name(signature) + " keywords must be strings");
    for (std::size_t i = 0; i < signature.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, signature.names[i]) != 0) continue;
        // A slot can be taken by a positional value or by an earlier keyword; either way a second
        // value is refused instead of replacing the first.
        if (i < positional || bound[i] != nullptr) {
            raise_type_error(callable_name(signature) + " got multiple values for argument '" +
                             signature.names[i] + "'");
        }
        bound[i] = value;
        return;
    }
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) throw PythonError{};
    raise_type_error(callable_name(signature) + " got an unexpected keyword argument '" + text + "'");
}

template <class ForEachKeyword>
void bind(const Signature& signature, PyObject* const* positional, std::size_t count,
          ForEachKeyword&& for_each_keyword, std::span<PyObject*> bound) {
    // This check must precede the copy, which would otherwise write past the slots; bound needs at
    // least one slot per name.
    if (count > signature.names.size()) raise_too_many(signature, count);
    std::fill(bound.begin(), bound.end(), nullptr);
    std::copy_n(positional, count, bound.begin());
    for_each_keyword([&](PyObject* name, PyObject* value) {
        bind_keyword(signature, name, value, count, bound);
    });
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (bound[i] == nullptr) missing.push_back(signature.names[i]);
    }
    if (!missing.empty()) raise_missing(signature, missing);
}

}  // namespace

void bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound) {
    PyObject* const* positional = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    bind(signature, positional, count, [&](auto&& place) {
        if (kwargs == nullptr) return;
        Py_ssize_t index = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &index, &name, &value)) place(name, value);
    }, bound);
}

void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, std::span<PyObject*> bound) {
    // nargsf may carry a flag in its top bit, which PyVectorcall_NARGS removes.
    const auto count = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    bind(signature, args, count, [&](auto&& place) {
        if (kwnames == nullptr) return;
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            // Keyword values follow the positional ones in the same array: with one positional
            // value, the first keyword's value is args[1].
            place(PyTuple_GET_ITEM(kwnames, i), args[count + static_cast<std::size_t>(i)]);
        }
    }, bound);
}

}  // namespace tavelin::py
