// Test builds only: a second module in the same shared library, loaded as
// _tavelin_faults, that arms the fault-injection points and raises every
// error kind and failure through the same conversions as the real entry points.
#ifdef TAVELIN_FAULT_INJECTION

#include <Python.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/detached.hpp"
#include "py/exception.hpp"
#include "py/guard.hpp"
#include "py/initialisers.hpp"
#include "py/native.hpp"
#include "tavelin/fault.hpp"
#include "tavelin/internal_failure.hpp"

namespace tavelin::py {

namespace {

// Matches the exact, case-sensitive text; any other name, the empty one included, leaves a
// ValueError set and throws, so arm never gets a site that was not asked for.
fault::Site site_named(PyObject* name) {
    const std::string text = to_utf8(name);
    if (text == "scan") return fault::Site::Scan;
    if (text == "dealloc") return fault::Site::Dealloc;
    if (text == "repr") return fault::Site::Repr;
    PyErr_Format(PyExc_ValueError, "unknown fault site '%s'", text.c_str());
    throw PythonError{};
}

// The order fixes the indices used after binding: bound[0] is the site, bound[1] the countdown.
constexpr std::array<const char*, 2> ARM_PARAMETERS = {"site", "countdown"};
constexpr Signature ARM{"_tavelin_faults", "arm", ARM_PARAMETERS, 2};

PyObject* arm(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded_object([&] {
        std::array<PyObject*, 2> bound{};
        bind_arguments(ARM, args, nargsf, kwnames, bound);
        // Both conversions come before the call that arms, so a bad site or countdown raises and
        // leaves the injection points as they were.
        const fault::Site site = convert_argument("site", [&] { return site_named(bound[0]); });
        const auto countdown = convert_argument("countdown", [&] { return to_u64(bound[1]); });
        fault::arm(site, countdown);
        return Ref::borrow(Py_None);
    });
}

PyObject* disarm(PyObject*, PyObject*) {
    return guarded_object([&] {
        fault::disarm();
        return Ref::borrow(Py_None);
    });
}

// An error of the given kind with a fixed payload.
Error sample_error(std::uint64_t tag) {
    // Callers pass these tags as plain numbers, so renumbering a case changes which error they
    // get. Kinds that carry data get a constant payload, which keeps the resulting exception the
    // same on each call.
    switch (tag) {
        case 0: return errors::InvalidWindowLengths{5, 3};
        case 1: return errors::InvalidThreshold{-1.0};
        // This is 2^63, one more than a signed 64-bit integer can hold, so a conversion that went
        // through a signed type would show up in the result.
        case 2: return errors::WindowTooLarge{9223372036854775808ULL};
        case 3: return errors::InvalidNucleotide{85};
        case 4: return errors::SequenceTooLong{};
        case 5: return errors::ZeroStreamSize{};
        case 6: return errors::NoPredictionsLeft{};
        case 7: return errors::StreamPoisoned{};
        // Tags from 8 up leave the switch and end in the ValueError below.
        default: break;
    }
    PyErr_SetString(PyExc_ValueError, "no such error kind; use the read_failed helpers for 8");
    throw PythonError{};
}

PyObject* raise_error(PyObject*, PyObject* tag) {
    // The body never returns, so its type has to be spelled out: a deduced void would not compile,
    // because guarded_object calls release() on the result.
    return guarded_object([&]() -> Ref { raise(sample_error(to_u64(tag))); });
}

PyObject* raise_os_error(PyObject*, PyObject* code) {
    return guarded_object([&]() -> Ref {
        raise(errors::ReadFailed{IoError::from_os(static_cast<int>(to_u64(code)))});
    });
}

constexpr std::array<const char*, 2> CATEGORY_PARAMETERS = {"category", "description"};
constexpr Signature CATEGORY{"_tavelin_faults", "raise_category_error", CATEGORY_PARAMETERS, 2};

PyObject* raise_category_error(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded_object([&]() -> Ref {
        std::array<PyObject*, 2> bound{};
        bind_arguments(CATEGORY, args, nargsf, kwnames, bound);
        const auto category = to_u64(bound[0]);
        // Compared before the cast, while the index is still a full 64-bit number. OutOfMemory
        // itself is accepted and the next index is refused, so an enumerator added after it stays
        // unreachable until this bound moves.
        if (category > static_cast<std::uint64_t>(IoCategory::OutOfMemory)) {
            PyErr_SetString(PyExc_ValueError, "no such category");
            throw PythonError{};
        }
        raise(errors::ReadFailed{
            IoError::from_category(static_cast<IoCategory>(category), to_utf8(bound[1]))});
    });
}

// Fails through the entry guard in the way named: "internal" (a broken
// invariant with a text), "opaque" (a failure without text), "memory"
// (std::bad_alloc), "detached" (a broken invariant inside run_detached).
PyObject* fail(PyObject*, PyObject* how) {
    return guarded_object([&]() -> Ref {
        const std::string text = to_utf8(how);
        if (text == "internal") throw InternalFailure("index 7 out of range for length 3");
        // An int is not a std::exception, so it reaches the guard's last handler, which passes
        // null and so produces the fixed sentence.
        if (text == "opaque") throw 42;
        if (text == "memory") throw std::bad_alloc();
        if (text == "detached") {
            // The exception has to travel out of run_detached to reach the guard; if it were
            // swallowed there, control would go on to the ValueError below.
            run_detached([] { throw InternalFailure("failure while detached"); });
        }
        PyErr_Format(PyExc_ValueError, "unknown failure '%s'", text.c_str());
        throw PythonError{};
    });
}

// One bit per initialiser, only ever added: 1 after PyInit_tavelin, 2 after PyModExport_tavelin, 3
// after both.
std::atomic<unsigned> INITIALISERS_REACHED{0};

PyObject* initialisers(PyObject*, PyObject*) {
    return guarded_object([&] {
        const unsigned reached = INITIALISERS_REACHED.load();
        Ref names = Ref::check(PyList_New(0));
        // The list follows this order, not the order of the calls. With a mask of 2 the first pair
        // is skipped and only PyModExport_tavelin is listed; with 0 the list is empty.
        for (const auto& [which, name] : {std::pair{Initialiser::Init, "PyInit_tavelin"},
                                          std::pair{Initialiser::Export, "PyModExport_tavelin"}}) {
            if ((reached & static_cast<unsigned>(which)) == 0) continue;
            Ref text = Ref::check(PyUnicode_FromString(name));
            check_status(PyList_Append(names.get(), text.get()));
        }
        return names;
    });
}

// The flags must agree with each function's parameters: as_method casts the type away, so the
// compiler cannot notice a four-parameter function registered under the wrong convention.
PyMethodDef FAULT_METHODS[] = {
    {"arm", as_method(arm), METH_FASTCALL | METH_KEYWORDS,
     "arm($module, site, countdown)\n--\n\nMake the countdown-th pass through site ('scan', 'dealloc', "
     "'repr') fail internally."},
    {"disarm", disarm, METH_NOARGS, "disarm($module)\n--\n\nDisarm every site."},
    {"raise_error", raise_error, METH_O,
     "raise_error($module, tag)\n--\n\nRaise the error of kind tag (0 to 7) with a fixed payload."},
    {"raise_os_error", raise_os_error, METH_O,
     "raise_os_error($module, code)\n--\n\nRaise a read failure carrying an OS error number."},
    {"raise_category_error", as_method(raise_category_error), METH_FASTCALL | METH_KEYWORDS,
     "raise_category_error($module, category, description)\n--\n\nRaise a read failure carrying a "
     "category (its index) and a description."},
    {"fail", fail, METH_O, "fail($module, how)\n--\n\nFail through the entry guard."},
    {"initialisers", initialisers, METH_NOARGS,
     "initialisers($module)\n--\n\nThe names of the tavelin initialisers that the interpreter called "
     "in this library."},
    {nullptr, nullptr, 0, nullptr},
};

// Without the GIL slot, a free-threaded interpreter would switch its lock back on when importing
// this module.
PyModuleDef_Slot FAULT_SLOTS[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The state size is 0 because the module keeps nothing per instance; the initialiser mask belongs
// to the process.
PyModuleDef FAULT_DEFINITION = {
    PyModuleDef_HEAD_INIT, "_tavelin_faults", "Fault injection for tests.", 0, FAULT_METHODS, FAULT_SLOTS,
    nullptr, nullptr, nullptr,
};

}  // namespace

// The atomic OR keeps a bit set by a concurrent call, and repeating a call changes nothing.
void note_initialiser(Initialiser which) noexcept {
    INITIALISERS_REACHED.fetch_or(static_cast<unsigned>(which));
}

}  // namespace tavelin::py

// The name must be PyInit_ followed by the module name, whose own leading underscore makes the
// double one. It returns the definition, from which the interpreter then builds the module.
PyMODINIT_FUNC PyInit__tavelin_faults() { return PyModuleDef_Init(&tavelin::py::FAULT_DEFINITION); }

#endif
