#include "py/detached.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace tavelin::py {

void Detached::attach(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Leaving this handler would unwind (or abort); the interpreter is
        // gone, so the thread waits for the process to end, holding nothing
        // of it.
        for (;;) pause();
    }
}

}  // namespace tavelin::py
