#pragma once

#include <Python.h>

#include <utility>

namespace tavelin::py {

// Detaches the calling thread from the interpreter for its lifetime, so that
// every way out of the scope, exceptions included, attaches again.
//
// A thread that attaches while the interpreter finalises never runs Python
// again: CPython 3.14 and later park it for good, earlier ones end it with
// pthread_exit. That ending unwinds the thread's stack as a forced exception,
// which would meet this noexcept destructor (and the guard's catch-all) and
// abort the process, so it is caught here and the thread parked as 3.14 does:
// the stack is never unwound, and nothing on it is touched again.
class Detached {
public:
    Detached() : state_(PyEval_SaveThread()) {}
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
    ~Detached() { attach(state_); }

private:
    static void attach(PyThreadState* state) noexcept;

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
