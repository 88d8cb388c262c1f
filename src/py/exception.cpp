/*
 * Turns native failures into pending Python exceptions. to_python_exception picks a built-in class
 * for an Error and sets it, with failed reads going through set_read_failed to keep their system
 * number; raise does the same and then throws PythonError to leave the native code.
 * raise_internal_failure reports through a separate class that internal_failure_class creates on
 * first use and shares between threads by an atomic pointer and a mutex. The calling thread must
 * be attached to the interpreter when it enters these functions.
 */
#include "py/exception.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "py/detached.hpp"
#include "py/ref.hpp"

namespace tavelin::py {

namespace {

constexpr const char* INTERNAL_FAILURE_NAME = "tavelin_native.InternalFailure";
constexpr const char* INTERNAL_FAILURE_DOC =
    "Raised when native code called from Python fails internally.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it normally propagates all the way up and ends the interpreter.";
constexpr const char* GENERIC_FAILURE = "Native code failed internally";

// Null until first needed. The stored pointer keeps the creation's reference, which is never
// released, so callers may borrow the class for the life of the process.
std::atomic<PyObject*> INTERNAL_FAILURE_CLASS{nullptr};
std::mutex INTERNAL_FAILURE_MUTEX;

PyObject* os_error_class(IoCategory category) {
    switch (category) {
        case IoCategory::NotFound: return PyExc_FileNotFoundError;
        case IoCategory::PermissionDenied: return PyExc_PermissionError;
        case IoCategory::ConnectionRefused: return PyExc_ConnectionRefusedError;
        case IoCategory::ConnectionReset: return PyExc_ConnectionResetError;
        case IoCategory::ConnectionAborted: return PyExc_ConnectionAbortedError;
        case IoCategory::BrokenPipe: return PyExc_BrokenPipeError;
        case IoCategory::AlreadyExists: return PyExc_FileExistsError;
        case IoCategory::WouldBlock: return PyExc_BlockingIOError;
        case IoCategory::NotADirectory: return PyExc_NotADirectoryError;
        case IoCategory::IsADirectory: return PyExc_IsADirectoryError;
        case IoCategory::TimedOut: return PyExc_TimeoutError;
        case IoCategory::Interrupted: return PyExc_InterruptedError;
        case IoCategory::OutOfMemory: return PyExc_MemoryError;
        case IoCategory::Other: break;
    }
    return PyExc_OSError;
}

PyObject* error_class(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidWindowLengths:
        case ErrorKind::InvalidThreshold:
        case ErrorKind::InvalidNucleotide:
        case ErrorKind::ZeroStreamSize: return PyExc_ValueError;
        case ErrorKind::WindowTooLarge:
        case ErrorKind::SequenceTooLong: return PyExc_OverflowError;
        case ErrorKind::NoPredictionsLeft: return PyExc_StopIteration;
        case ErrorKind::StreamPoisoned: return PyExc_RuntimeError;
        case ErrorKind::ReadFailed: break;
    }
    return PyExc_OSError;
}

// System descriptions come from the C library's locale; never fail on them.
Ref description_text(const std::string& description) {
    return Ref::check(PyUnicode_DecodeUTF8(description.data(),
                                           static_cast<Py_ssize_t>(description.size()), "replace"));
}

void set_read_failed(const IoError& source) {
    Ref description = description_text(source.description());
    if (const auto code = source.os_code()) {
        // The interpreter picks the OSError subclass for the number.
        Ref exception = Ref::check(
            PyObject_CallFunction(PyExc_OSError, "iOOi", *code, description.get(), Py_None, *code));
        // Calling OSError with number 2 creates a FileNotFoundError, so the class is read back
        // from the instance.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
        return;
    }
    PyErr_SetObject(os_error_class(source.category()), description.get());
}

}  // namespace

void to_python_exception(Error error) {
    try {
        // Failed reads are split off first; the remaining messages are plain ASCII, so the strict
        // decoding below cannot reject them.
        if (const auto* read_failed = error.get<errors::ReadFailed>()) {
            set_read_failed(read_failed->source);
            return;
        }
        const std::string text = error.to_string();
        Ref message = Ref::check(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        PyErr_SetObject(error_class(error.kind()), message.get());
    } catch (const PythonError&) {
        // The exception that stopped the conversion stays set.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

void raise(Error error) {
    to_python_exception(std::move(error));
    throw PythonError{};
}

PyObject* internal_failure_class() {
    if (PyObject* cls = INTERNAL_FAILURE_CLASS.load(std::memory_order_acquire)) return cls;
    {
        // Whoever waits for the creator must not hold the interpreter.
        Detached detached;
        INTERNAL_FAILURE_MUTEX.lock();
    }
    // The mutex was taken inside the detached scope and stays held after the thread attaches
    // again; adopt_lock only takes over the unlocking.
    std::lock_guard lock(INTERNAL_FAILURE_MUTEX, std::adopt_lock);
    // Another thread may have stored the class while this one waited; without a second look a
    // duplicate class would be created, and an except clause naming one would miss the other.
    if (PyObject* cls = INTERNAL_FAILURE_CLASS.load(std::memory_order_acquire)) return cls;
    PyObject* cls = PyErr_NewExceptionWithDoc(INTERNAL_FAILURE_NAME, INTERNAL_FAILURE_DOC,
                                              PyExc_BaseException, nullptr);
    // A failed creation is not stored, so the next call tries again, and the null return comes
    // with a Python exception set. The release store pairs with the acquire loads above, so a
    // thread that sees the pointer sees a finished class.
    if (cls != nullptr) INTERNAL_FAILURE_CLASS.store(cls, std::memory_order_release);
    return cls;
}

void raise_internal_failure(const char* text) noexcept {
    try {
        PyObject* cls = internal_failure_class();
        if (cls == nullptr) return;
        const std::string_view message_text = text != nullptr ? text : GENERIC_FAILURE;
        Ref message = Ref::check(PyUnicode_DecodeUTF8(
            message_text.data(), static_cast<Py_ssize_t>(message_text.size()), "replace"));
        PyErr_SetObject(cls, message.get());
    } catch (const PythonError&) {
        // The exception that stopped the conversion stays set.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        // Nothing may leave a noexcept function, so an unforeseen exception such as a failed mutex
        // lock ends the process.
        std::abort();
    }
}

}  // namespace tavelin::py
