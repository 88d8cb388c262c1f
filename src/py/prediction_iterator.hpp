#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "py/native.hpp"
#include "py/ref.hpp"
#include "tavelin/iterator.hpp"

namespace tavelin::py {

struct IteratorRecord {
    Ref engine;  // the Engine object the stream was made from, kept alive
    std::uint64_t chunk;
    std::unique_ptr<Stream> stream;  // the lock, the poisoned flag and the state
};

struct PyPredictionIterator {
    PyObject ob_base;
    IteratorRecord record;
};

extern ClassObject PREDICTION_ITERATOR_CLASS;

// Engine.stream, an entry of Engine's method table.
PyObject* engine_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char* const ENGINE_STREAM_DOC;

}  // namespace tavelin::py
