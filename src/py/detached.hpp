#pragma once

#include <Python.h>

#include <utility>

namespace tavelin::py {

// Detaches the calling thread from the interpreter for its lifetime, so that
// every way out of the scope, exceptions included, attaches again.
class Detached {
public:
    Detached() : state_(PyEval_SaveThread()) {}
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
    ~Detached() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Runs a computation that touches no Python object with the thread detached;
// its result is converted by the caller once attached again.
template <class Computation>
decltype(auto) run_detached(Computation&& computation) {
    Detached detached;
    return std::forward<Computation>(computation)();
}

}  // namespace tavelin::py
