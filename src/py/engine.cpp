/*
 * Defines the Python class tavelin.Engine, whose instances each hold one native Engine record
 * inline. engine_new binds and converts the arguments and lets Engine::create validate them
 * together; the getters, repr, comparison and pickling support then read the record without
 * changing it. The tables near the end connect these functions, along with predict and stream, to
 * ENGINE_SPEC, from which ENGINE_CLASS is made. Bodies run inside guarded_object, because C++
 * exceptions must not pass into the interpreter's C code.
 */
#include "py/engine.hpp"

#include <array>
#include <string>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/exception.hpp"
#include "py/prediction.hpp"
#include "py/prediction_iterator.hpp"
#include "py/text_writer.hpp"
#include "py/threshold_format.hpp"

namespace tavelin::py {

namespace {

const Engine& engine_of(PyObject* self) { return native<PyEngine>(self).record; }

constexpr std::array<const char*, 4> CONSTRUCTOR_PARAMETERS = {"mindn", "maxdn", "threshold", "wrap"};
constexpr Signature CONSTRUCTOR{"Engine", "__new__", CONSTRUCTOR_PARAMETERS, 2};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded_object([&] {
        std::array<PyObject*, 4> bound{};
        bind_arguments(CONSTRUCTOR, args, kwargs, bound);
        const auto mindn = convert_argument("mindn", [&] { return to_nonzero_u64(bound[0]); });
        const auto maxdn = convert_argument("maxdn", [&] { return to_nonzero_u64(bound[1]); });
        // A null slot means the argument was omitted; the defaults 0.0 and False are also spelled
        // out in ENGINE_DOC and must agree with it.
        const double threshold =
            bound[2] ? convert_argument("threshold", [&] { return to_double(bound[2]); }) : 0.0;
        const bool wrap = bound[3] ? convert_argument("wrap", [&] { return to_bool(bound[3]); }) : false;
        auto engine = Engine::create(mindn, maxdn, threshold, wrap);
        // Values that convert well one by one can still be refused here. raise does not return, so
        // the record is read only on success.
        if (!engine) raise(std::move(engine.error()));
        return allocate<PyEngine>(type, *engine);
    });
}

PyObject* engine_repr(PyObject* self) {
    return guarded_object([&] {
        fault::point(fault::Site::Repr);
        const Engine& engine = engine_of(self);
        TextWriter writer;
        writer << "Engine(mindn=" << std::to_string(engine.mindn) << ", maxdn=" << std::to_string(engine.maxdn)
               << ", threshold=" << format_threshold(engine.threshold)
               << ", wrap=" << (engine.wrap ? "True" : "False") << ")";
        return writer.finish();
    });
}

PyObject* engine_richcompare(PyObject* self, PyObject* other, int op) {
    return guarded_object([&] {
        // Ordering comparisons and foreign types yield NotImplemented, which lets Python try the
        // other operand; == then falls back to identity and < raises TypeError.
        if ((op != Py_EQ && op != Py_NE) || !Py_IS_TYPE(other, ENGINE_CLASS.get())) {
            return Ref::borrow(Py_NotImplemented);
        }
        const bool equal = engine_of(self) == engine_of(other);
        // For two unequal engines under !=, equal and op == Py_EQ are both false, so they match
        // and the result is True.
        return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
    });
}

// Returns the pair (Engine, (mindn, maxdn, threshold, wrap)). Unpickling calls the class with the
// inner tuple, so the values must stay in constructor order and are validated again.
PyObject* engine_reduce(PyObject* self, PyObject*) {
    return guarded_object([&] {
        const Engine& engine = engine_of(self);
        return Ref::check(Py_BuildValue("O(KKdO)", reinterpret_cast<PyObject*>(ENGINE_CLASS.get()),
                                        static_cast<unsigned long long>(engine.mindn),
                                        static_cast<unsigned long long>(engine.maxdn), engine.threshold,
                                        engine.wrap ? Py_True : Py_False));
    });
}

PyObject* get_mindn(PyObject* self, void*) {
    return guarded_object([&] { return Ref::check(PyLong_FromUnsignedLongLong(engine_of(self).mindn)); });
}
PyObject* get_maxdn(PyObject* self, void*) {
    return guarded_object([&] { return Ref::check(PyLong_FromUnsignedLongLong(engine_of(self).maxdn)); });
}
PyObject* get_threshold(PyObject* self, void*) {
    return guarded_object([&] { return Ref::check(PyFloat_FromDouble(engine_of(self).threshold)); });
}
PyObject* get_wrap(PyObject* self, void*) {
    return guarded_object([&] { return Ref::borrow(engine_of(self).wrap ? Py_True : Py_False); });
}

// Python takes the text before the -- line as the signature shown by inspect and help, so that
// separator must stay exactly as it is.
constexpr const char* ENGINE_DOC =
    "Engine(mindn, maxdn, threshold=0.0, wrap=False)\n--\n\n"
    "Validated, immutable Tavelin parameters.\n\n"
    "Window lengths are in dinucleotides. Only scores at least `threshold` are\n"
    "returned. `wrap` enables circular sequences. Instances can be shared across\n"
    "threads and pickled; each prediction call or iterator uses separate buffers.";

// The null setters make the attributes read-only, and the all-null entry ends the table.
PyGetSetDef ENGINE_GETSET[] = {
    {"mindn", get_mindn, nullptr, nullptr, nullptr},
    {"maxdn", get_maxdn, nullptr, nullptr, nullptr},
    {"threshold", get_threshold, nullptr, nullptr, nullptr},
    {"wrap", get_wrap, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef ENGINE_METHODS[] = {
    {"predict", as_method(engine_predict), METH_FASTCALL | METH_KEYWORDS, ENGINE_PREDICT_DOC},
    {"stream", as_method(engine_stream), METH_FASTCALL | METH_KEYWORDS, ENGINE_STREAM_DOC},
    {"__reduce__", engine_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ENGINE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(ENGINE_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate<PyEngine>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(engine_richcompare)},
    {Py_tp_methods, ENGINE_METHODS},
    {Py_tp_getset, ENGINE_GETSET},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Engine and the exact type test in
// engine_richcompare misses no instance. Py_TPFLAGS_HAVE_GC requires a traverse slot, which
// ENGINE_SLOTS supplies.
PyType_Spec ENGINE_SPEC = {
    "tavelin.Engine",
    sizeof(PyEngine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    ENGINE_SLOTS,
};

}  // namespace

ClassObject ENGINE_CLASS{&ENGINE_SPEC};

}  // namespace tavelin::py
