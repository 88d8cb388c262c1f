// What the text formats' native lines (bed_lines.cpp, tsv_lines.cpp) share:
// reading exact ints, writing them, checking the calls' arguments, and
// handing out the string they filled.
#pragma once

#include "registry.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace scan_native::lines {

// An exact int within 64 bits; false where the Python must do it (None):
// a bool (str(True) is not "1"), an int subclass with its own str, a larger int.
inline bool read_int(PyObject* item, std::int64_t& value) {
    if (!PyLong_CheckExact(item)) {
        return false;
    }
    int overflow = 0;
    const long long read = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) {
        return false;
    }
    value = read;
    return true;
}

// Pairs of decimal digits, "00" to "99".
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs DIGIT_PAIRS;

// Writes str(value) at `out`, returns its end (at most 20 characters on).
inline char* decimal(std::int64_t value, char* out) {
    char reversed[20];
    char* at = reversed + sizeof reversed;
    // The magnitude as unsigned: -INT64_MIN does not fit in int64.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    while (magnitude >= 100) {
        const std::size_t pair = static_cast<std::size_t>(magnitude % 100) * 2;
        magnitude /= 100;
        at -= 2;
        std::memcpy(at, DIGIT_PAIRS.text + pair, 2);
    }
    if (magnitude >= 10) {
        at -= 2;
        std::memcpy(at, DIGIT_PAIRS.text + magnitude * 2, 2);
    } else {
        *--at = static_cast<char>('0' + magnitude);
    }
    if (value < 0) {
        *out++ = '-';
    }
    const std::size_t length = static_cast<std::size_t>(reversed + sizeof reversed - at);
    std::memcpy(out, at, length);
    return out + length;
}

// The arguments' checks: false with a TypeError or ValueError set.
inline bool check_count(const char* function, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs != expected) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", function, expected, nargs);
        return false;
    }
    return true;
}

inline bool check_name(PyObject* chrom) {
    if (!PyUnicode_Check(chrom)) {
        PyErr_Format(PyExc_TypeError, "chrom must be str, not %.200s", Py_TYPE(chrom)->tp_name);
        return false;
    }
    return true;
}

inline bool check_rows(PyObject* rows) {
    if (!PyList_Check(rows)) {
        PyErr_Format(PyExc_TypeError, "rows must be a list, not %.200s", Py_TYPE(rows)->tp_name);
        return false;
    }
    return true;
}

// `number` columns, tuples or lists of one length (`count`), then the shift,
// an int; `tuples` tells whether all are tuples (whose items never change).
inline bool check_columns(PyObject* const* columns, int number, Py_ssize_t& count, bool& tuples) {
    tuples = true;
    for (int k = 0; k < number; ++k) {
        if (!PyTuple_Check(columns[k]) && !PyList_Check(columns[k])) {
            PyErr_Format(PyExc_TypeError, "columns must be tuples or lists, not %.200s",
                         Py_TYPE(columns[k])->tp_name);
            return false;
        }
        tuples = tuples && PyTuple_Check(columns[k]);
    }
    if (!PyLong_Check(columns[number])) {
        PyErr_Format(PyExc_TypeError, "shift must be int, not %.200s", Py_TYPE(columns[number])->tp_name);
        return false;
    }
    count = PySequence_Fast_GET_SIZE(columns[0]);
    for (int k = 1; k < number; ++k) {
        if (PySequence_Fast_GET_SIZE(columns[k]) != count) {
            PyErr_SetString(PyExc_ValueError, "columns of different lengths");
            return false;
        }
    }
    return true;
}

// `count` rows of room; false with a MemoryError set.
template <typename Row>
bool make_room(std::vector<Row>& rows, Py_ssize_t count) {
    try {
        rows.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// A new string of `bound` characters at most, of `maxchar`'s kind.
inline PyObject* new_text(std::size_t bound, Py_UCS4 maxchar) {
    if (bound > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        return PyErr_NoMemory();
    }
    return PyUnicode_New(static_cast<Py_ssize_t>(bound), maxchar);
}

// (text, lines), `text` (a new string, taken over) cut to the `written` of
// its `bound` characters that were filled.
inline PyObject* finished(PyObject* text, std::size_t written, std::size_t bound, std::size_t lines) {
    if (written < bound && PyUnicode_Resize(&text, static_cast<Py_ssize_t>(written)) < 0) {
        Py_DECREF(text);
        return nullptr;
    }
    PyObject* count = PyLong_FromSize_t(lines);
    if (count == nullptr) {
        Py_DECREF(text);
        return nullptr;
    }
    PyObject* result = PyTuple_Pack(2, text, count);
    Py_DECREF(text);
    Py_DECREF(count);
    return result;
}

// From this many rows a batch's lines are written without the interpreter
// lock: below it, taking the lock back costs more than the writing it frees.
inline constexpr std::size_t DETACHED_ROWS = 1024;

}  // namespace scan_native::lines
