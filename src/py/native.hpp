#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "py/guard.hpp"
#include "py/ref.hpp"
#include "py/slots.hpp"
#include "tavelin/fault.hpp"

namespace tavelin::py {

// Instances are the object header followed by the class's native record
// (a `record` member); these helpers construct, reach and destroy it.

template <class Native>
Native& native(PyObject* self) {
    return *reinterpret_cast<Native*>(self);
}

template <class Native, class Record>
Ref allocate(PyTypeObject* type, Record&& record) {
    Ref self = Ref::check(type->tp_alloc(type, 0));
    new (&native<Native>(self.get()).record) decltype(Native::record)(std::forward<Record>(record));
    return self;
}

template <class Native>
void deallocate(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    guarded_dealloc(reinterpret_cast<PyObject*>(type), [&] {
        std::destroy_at(&native<Native>(self).record);
        fault::point(fault::Site::Dealloc);
    });
    type->tp_free(self);
    Py_DECREF(type);
}

// No instance holds references that could form a cycle. The edge to the
// class object is not visited either: class objects are kept alive for the
// whole process, so the collector never needs that edge to reclaim anything.
inline int traverse_nothing(PyObject*, visitproc, void*) { return 0; }
// object has no clear function to defer to.
inline int clear_nothing(PyObject*) { return 0; }

// A class object shared by the whole process: created once, and the first one
// stored is the one everybody uses.
class ClassObject {
public:
    constexpr explicit ClassObject(PyType_Spec* spec) : spec_(spec) {}
    // Borrowed; null before the first module execution.
    PyTypeObject* get() const {
        return reinterpret_cast<PyTypeObject*>(stored_.load(std::memory_order_acquire));
    }
    // Borrowed; creates the class on first use.
    PyTypeObject* obtain();

private:
    PyType_Spec* spec_;
    std::atomic<PyObject*> stored_{nullptr};
};

// A new class object from a class's spec and slot table: from 3.15 on through
// PyType_FromSlots, which takes the same table as a nested legacy array.
inline PyObject* create_class(PyType_Spec& spec) {
#if PY_VERSION_HEX >= 0x030F0000
    PySlot slots[] = {
        data_slot(Py_tp_name, spec.name),
        size_slot(Py_tp_basicsize, spec.basicsize),
        unsigned_slot(Py_tp_flags, spec.flags),
        data_slot(Py_tp_slots, spec.slots),
        // An item size must be positive when given: for classes without items
        // (all of ours) the array ends here.
        spec.itemsize > 0 ? size_slot(Py_tp_itemsize, spec.itemsize) : end_slot(),
        end_slot(),
    };
    return PyType_FromSlots(slots);
#else
    return PyType_FromSpec(&spec);
#endif
}

inline PyTypeObject* ClassObject::obtain() {
    if (PyTypeObject* existing = get()) return existing;
    Ref created = Ref::check(create_class(*spec_));
    PyObject* expected = nullptr;
    if (stored_.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) {
        expected = created.release();
    }
    return reinterpret_cast<PyTypeObject*>(expected);
}

// Method tables hold PyCFunction; fast-call methods are stored cast to it.
template <class Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tavelin::py
