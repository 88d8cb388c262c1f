#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "py/ref.hpp"

namespace tavelin::py {

// Builds a str piece by piece; finish() makes the object. From 3.14 on the
// interpreter's own writer assembles it in place; before, a byte buffer is
// decoded in one call at the end.
class TextWriter {
public:
#if PY_VERSION_HEX >= 0x030E0000
    TextWriter() : writer_(PyUnicodeWriter_Create(0)) {
        if (writer_ == nullptr) throw PythonError{};
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter() {
        if (writer_ != nullptr) PyUnicodeWriter_Discard(writer_);
    }

    TextWriter& operator<<(std::string_view text) {
        check_status(PyUnicodeWriter_WriteUTF8(writer_, text.data(), static_cast<Py_ssize_t>(text.size())));
        return *this;
    }
    // The writer is spent afterwards, whether or not it succeeded.
    Ref finish() { return Ref::check(PyUnicodeWriter_Finish(std::exchange(writer_, nullptr))); }

private:
    PyUnicodeWriter* writer_;
#else
    TextWriter& operator<<(std::string_view text) {
        text_ += text;
        return *this;
    }
    Ref finish() {
        return Ref::check(PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size())));
    }

private:
    std::string text_;
#endif
};

}  // namespace tavelin::py
