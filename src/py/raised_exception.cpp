/*
 * Moves the pending exception out of the error indicator and back, so that add_processing_note can
 * call Python code in between without that exception set.
 */
#include "py/raised_exception.hpp"

#include <string>

namespace tavelin::py {

RaisedException RaisedException::take() {
    RaisedException raised;
#if PY_VERSION_HEX >= 0x030C0000
    raised.value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Normalising does not attach the traceback to the instance, so code looking only at value()
    // would miss it.
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    raised.type_ = Ref::steal(type);
    raised.value_ = Ref::steal(value);
    raised.traceback_ = Ref::steal(traceback);
#endif
    return raised;
}

void RaisedException::restore() {
#if PY_VERSION_HEX >= 0x030C0000
    // The call steals the reference, hence release.
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
}

void add_processing_note(const char* name) noexcept {
    RaisedException raised = RaisedException::take();
    if (raised.value() != nullptr) {
        try {
            const std::string note = std::string("while processing '") + name + "'";
            Ref result = Ref::steal(PyObject_CallMethod(raised.value(), "add_note", "s", note.c_str()));
            // A failed add_note leaves its own exception set, which must go before the original
            // returns.
            if (!result) PyErr_Clear();
        } catch (...) {
            // Only the note is lost.
        }
    }
    // Reached on every path; an empty object just leaves the indicator clear.
    raised.restore();
}

}  // namespace tavelin::py
