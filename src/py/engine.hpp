#pragma once

#include <Python.h>

#include "py/native.hpp"
#include "tavelin/engine.hpp"

namespace tavelin::py {

struct PyEngine {
    PyObject ob_base;
    Engine record;
};

// The Engine class object of the process.
extern ClassObject ENGINE_CLASS;

}  // namespace tavelin::py
