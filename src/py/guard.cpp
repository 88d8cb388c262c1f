/*
 * Sorts the C++ exception in flight by rethrowing it, so both functions must be called from inside
 * a catch handler; elsewhere the bare throw terminates.
 */
#include "py/guard.hpp"

#include <exception>
#include <new>

#include "py/exception.hpp"
#include "py/raised_exception.hpp"

namespace tavelin::py {

void set_exception_from_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) raise_internal_failure("failure reported without a Python exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        raise_internal_failure(failure.what());
    } catch (...) {
        raise_internal_failure(nullptr);
    }
}

void report_unraisable(PyObject* context) noexcept {
    // Set aside first, because converting and reporting the failure would overwrite it.
    RaisedException pending = RaisedException::take();
    set_exception_from_current();
    PyErr_WriteUnraisable(context);
    pending.restore();
}

}  // namespace tavelin::py
