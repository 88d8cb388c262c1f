#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace tavelin::py {

// Builds a str piece by piece; finish() makes the object.
class TextWriter {
public:
    TextWriter& operator<<(std::string_view text) {
        text_ += text;
        return *this;
    }
    Ref finish() const {
        return Ref::check(PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size())));
    }

private:
    std::string text_;
};

}  // namespace tavelin::py
