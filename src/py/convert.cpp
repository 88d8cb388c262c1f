/*
 * Turns borrowed Python objects into native integers, floating-point numbers, flags, bytes and
 * text. Each conversion tests the object's type or calls the matching C API function, and on
 * failure leaves a Python exception set and throws PythonError, so a returned value needs no
 * further error check. Only to_bytes returns a view into the object; the others return independent
 * values.
 */
#include "py/convert.hpp"

#include <cstring>
#include <string_view>

#include "py/ref.hpp"

namespace tavelin::py {

namespace {

std::uint64_t long_to_u64(PyObject* integer) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    // All bits set is both the error marker and the valid value 2^64 - 1, so only a pending
    // exception tells them apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return value;
}

[[noreturn]] void raise_not_instance(PyObject* object, const char* expected) {
    Ref name = Ref::check(PyType_GetQualName(Py_TYPE(object)));
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    throw PythonError{};
}

// A failed lookup or a non-string value counts as unequal, and its exception is cleared so that
// the caller can raise its own.
bool attribute_equals(PyObject* object, const char* attribute, std::string_view expected) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, attribute));
    if (!value || !PyUnicode_Check(value.get())) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(text, static_cast<std::size_t>(size)) == expected;
}

// Recognises the scalar by its class's module and name, which needs no import of NumPy; the class
// is called bool_ or bool depending on the release.
bool is_numpy_bool(PyObject* object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    return attribute_equals(type, "__module__", "numpy") &&
           (attribute_equals(type, "__name__", "bool_") || attribute_equals(type, "__name__", "bool"));
}

}  // namespace

std::uint64_t to_u64(PyObject* object) {
    if (PyLong_Check(object)) return long_to_u64(object);
    // An object without __index__, such as a float, is refused here instead of being truncated.
    Ref index = Ref::check(PyNumber_Index(object));
    return long_to_u64(index.get());
}

std::uint64_t to_nonzero_u64(PyObject* object) {
    const std::uint64_t value = to_u64(object);
    if (value == 0) {
        PyErr_SetString(PyExc_ValueError, "invalid zero value");
        throw PythonError{};
    }
    return value;
}

double to_double(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return value;
}

bool to_bool(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    // Plain integers do not pass, so 1 raises TypeError instead of counting as True.
    if (!is_numpy_bool(object)) raise_not_instance(object, "bool");
    PyTypeObject* type = Py_TYPE(object);
    auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
    if (truth == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                     reinterpret_cast<PyObject*>(type));
        throw PythonError{};
    }
    return check_status(truth(object)) != 0;
}

std::span<const std::uint8_t> to_bytes(PyObject* object) {
    if (!PyBytes_Check(object)) raise_not_instance(object, "bytes");
    // The span borrows the object's storage, so the caller must keep the object alive while
    // reading it.
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
}

std::string to_utf8(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_not_instance(object, "str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) throw PythonError{};
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace tavelin::py
