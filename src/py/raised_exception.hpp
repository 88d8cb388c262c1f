#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace tavelin::py {

// The current exception taken out of the thread's error indicator, to be
// looked at or changed and then put back. Interpreters before 3.12 keep it as
// a (type, value, traceback) triple; later ones as one normalised object.
class RaisedException {
public:
    static RaisedException take();
    // The exception instance (borrowed); null when none was set.
    PyObject* value() const { return value_.get(); }
    // Sets it as the current exception again; the object becomes empty.
    void restore();

private:
    Ref value_;
#if PY_VERSION_HEX < 0x030C0000
    Ref type_;
    Ref traceback_;
#endif
};

// Adds "while processing '{name}'" to the current exception; a failure to add
// it is discarded.
void add_processing_note(const char* name) noexcept;

}  // namespace tavelin::py
