#pragma once

#include <Python.h>

#include <utility>

namespace tavelin::py {

// Thrown when a Python exception is already set; the entry guard turns it
// back into the interpreter's failure value.
struct PythonError {};

// One owned reference. Move-only; releases it in the destructor.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference; null stays null.
    static Ref steal(PyObject* object) { return Ref(object); }
    // Takes over a new reference from a C API call: null means an exception is set.
    static Ref check(PyObject* object) {
        if (object == nullptr) throw PythonError{};
        return Ref(object);
    }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) Py_XDECREF(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    // Hands the reference to the caller (the interpreter, or a stealing API).
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Throws PythonError when a C API call that returns -1 on failure failed.
inline int check_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

}  // namespace tavelin::py
