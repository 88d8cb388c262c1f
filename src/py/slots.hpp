#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030F0000

#include <cstdint>

namespace tavelin::py {

// Entries of the interpreter's slot arrays (3.15 on) with every field written
// out: the header's initialiser macros leave fields out, which C++ warns about.

inline PySlot data_slot(std::uint16_t id, const void* value) {
    return {.sl_id = id, .sl_flags = PySlot_INTPTR, .sl_reserved = 0, .sl_ptr = const_cast<void*>(value)};
}

template <class Function>
PySlot function_slot(std::uint16_t id, Function* function) {
    return {.sl_id = id, .sl_flags = 0, .sl_reserved = 0, .sl_func = reinterpret_cast<_Py_funcptr_t>(function)};
}

inline PySlot size_slot(std::uint16_t id, Py_ssize_t value) {
    return {.sl_id = id, .sl_flags = 0, .sl_reserved = 0, .sl_size = value};
}

inline PySlot unsigned_slot(std::uint16_t id, std::uint64_t value) {
    return {.sl_id = id, .sl_flags = 0, .sl_reserved = 0, .sl_uint64 = value};
}

inline PySlot end_slot() { return {.sl_id = Py_slot_end, .sl_flags = 0, .sl_reserved = 0, .sl_ptr = nullptr}; }

}  // namespace tavelin::py

#endif
