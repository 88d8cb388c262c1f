/*
 * Lets Python walk a core prediction stream chunk by chunk. engine_stream binds the arguments,
 * builds the Stream while detached and stores it with the chunk size and a reference to the
 * engine. iterator_next then asks that stream for one chunk per call, while iterator_consume takes
 * the rest at once; both advance the same stream. Core failures come back as values and are raised
 * only after reattaching.
 */
#include "py/prediction_iterator.hpp"

#include <array>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/detached.hpp"
#include "py/engine.hpp"
#include "py/exception.hpp"
#include "py/prediction.hpp"
#include "tavelin/byte_source.hpp"

namespace tavelin::py {

namespace {

Stream& stream_of(PyObject* self) { return *native<PyPredictionIterator>(self).record.stream; }

PyObject* iterator_self(PyObject* self) {
    // tp_iter must return a new reference, so borrow adds one for the caller.
    return guarded_object([&] { return Ref::borrow(self); });
}

// The stream's lock is taken and released while detached; the chunk becomes
// Python objects only once attached again.
PyObject* iterator_next(PyObject* self) {
    return guarded_object([&] {
        Stream& stream = stream_of(self);
        // Read while still attached, so the detached call touches no Python object.
        const std::uint64_t chunk = native<PyPredictionIterator>(self).record.chunk;
        auto output = run_detached([&] { return stream.next_output(chunk); });
        if (!output) raise(std::move(output.error()));
        // An empty output is the normal end: tp_iternext reports exhaustion as null with no
        // exception set.
        if (!*output) return Ref();
        return from_prediction(std::move(**output));
    });
}

PyObject* iterator_consume(PyObject* self, PyObject*) {
    return guarded_object([&] {
        Stream& stream = stream_of(self);
        auto output = run_detached([&] { return stream.consume(); });
        if (!output) raise(std::move(output.error()));
        // No empty case here: an ordinary method may not return null without an exception, so
        // exhaustion has to arrive as an error above.
        return from_prediction(std::move(*output));
    });
}

// The interpreter's own refusal covers protocols 2 and up only: 0 and 1 would
// pickle a stream that no unpickling can rebuild.
PyObject* iterator_reduce(PyObject*, PyObject*) {
    // The return type is spelled out because the body only throws and would otherwise deduce void.
    return guarded_object([&]() -> Ref {
        PyErr_SetString(PyExc_TypeError, "cannot pickle 'tavelin.PredictionIterator' object");
        throw PythonError{};
    });
}

constexpr const char* PREDICTION_ITERATOR_DOC = "An iterator of prediction chunks, safe for concurrent consumers.";

PyMethodDef PREDICTION_ITERATOR_METHODS[] = {
    {"consume", iterator_consume, METH_NOARGS,
     "consume($self)\n--\n\nReturn all remaining predictions, or raise StopIteration if exhausted."},
    {"__reduce__", iterator_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot PREDICTION_ITERATOR_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(PREDICTION_ITERATOR_DOC)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate<PyPredictionIterator>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_methods, PREDICTION_ITERATOR_METHODS},
    {0, nullptr},
};

// Python code cannot instantiate the type, so no iterator exists without the record engine_stream
// fills in.
PyType_Spec PREDICTION_ITERATOR_SPEC = {
    "tavelin.PredictionIterator",
    sizeof(PyPredictionIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    PREDICTION_ITERATOR_SLOTS,
};

constexpr std::array<const char*, 2> STREAM_PARAMETERS = {"sequence", "chunk"};
// Only sequence is required; an omitted chunk leaves bound[1] null and selects the default below.
constexpr Signature STREAM{"Engine", "stream", STREAM_PARAMETERS, 1};

}  // namespace

ClassObject PREDICTION_ITERATOR_CLASS{&PREDICTION_ITERATOR_SPEC};

const char* const ENGINE_STREAM_DOC =
    "stream($self, sequence, chunk=1024)\n--\n\n"
    "Stream predictions for up to `chunk` start positions per chunk.";

PyObject* engine_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded_object([&] {
        std::array<PyObject*, 2> bound{};
        bind_arguments(STREAM, args, nargsf, kwnames, bound);
        Ref engine_object = Ref::borrow(self);
        const auto bytes = convert_argument("sequence", [&] { return to_bytes(bound[0]); });
        const std::uint64_t chunk =
            bound[1] ? convert_argument("chunk", [&] { return to_u64(bound[1]); }) : Stream::DEFAULT_CHUNK;
        if (chunk == 0) raise(errors::ZeroStreamSize{});
        const Engine& engine = native<PyEngine>(self).record;
        // The source dies when the lambda returns, so create must take all the stream needs from
        // it.
        auto stream = run_detached([&] {
            MemorySource source(bytes);
            return Stream::create(engine, source, chunk);
        });
        if (!stream) raise(std::move(stream.error()));
        // Record members are destroyed in reverse order, so the stream goes before the reference
        // keeping its engine alive.
        return allocate<PyPredictionIterator>(
            PREDICTION_ITERATOR_CLASS.get(),
            IteratorRecord{std::move(engine_object), chunk, std::move(*stream)});
    });
}

}  // namespace tavelin::py
