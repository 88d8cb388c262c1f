#pragma once

#include <Python.h>

#include "py/native.hpp"
#include "py/ref.hpp"
#include "tavelin/engine.hpp"

namespace tavelin::py {

// The five column tuples of a Python Prediction.
struct Columns {
    Ref start;
    Ref end;
    Ref tvscore;
    Ref sequence;
    Ref conformation;
};

struct PyPrediction {
    PyObject ob_base;
    Columns record;
};

extern ClassObject PREDICTION_CLASS;

// A new Python Prediction made from a core record, which it consumes.
Ref from_prediction(Prediction prediction);

// Engine.predict, an entry of Engine's method table.
PyObject* engine_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char* const ENGINE_PREDICT_DOC;

}  // namespace tavelin::py
