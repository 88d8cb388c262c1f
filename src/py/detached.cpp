#include "py/detached.hpp"

#include <unistd.h>

namespace tavelin::py {

void Detached::attach(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Only pthread_exit's forced unwind comes out of the C call (caught
        // as any exception: its object is no C++ object to bind a reference
        // to). Leaving this handler would unwind, or abort; the interpreter
        // is gone, so the thread waits for the process to end, holding
        // nothing of it.
        for (;;) pause();
    }
}

}  // namespace tavelin::py
