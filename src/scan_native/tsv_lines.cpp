// Plain TSV lines of a scan's rows (`tsv_row_lines`, `tsv_column_lines`): the
// text `tavelin_scan.tsv.plain_lines` makes, byte for byte, the score as
// repr writes a float. The fields are read under the interpreter lock; a
// prediction's many rows are then written without it, as BED's are. Rows
// this cannot write as the Python would (an item not an exact int, float or
// ASCII str; a name that is not ASCII) give None, and the caller takes its
// Python path.
#include "lines.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace scan_native::lines;

// An exact str of ASCII characters, whose text is its bytes.
bool read_text(PyObject* item, const char*& text, std::size_t& length) {
    if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_ASCII(item)) {
        return false;
    }
    text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(item));
    length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
    return true;
}

// Appends to a buffer known to be large enough (`line_bound`).
struct Out {
    char* at;
    void operator+=(char c) { *at++ = c; }
    void operator+=(const char* text) { append(text, std::strlen(text)); }
    void append(const char* text, std::size_t length) {
        std::memcpy(at, text, length);
        at += length;
    }
    void append(std::size_t count, char c) {
        std::memset(at, c, count);
        at += count;
    }
};

void put_int(Out& out, std::int64_t value) { out.at = decimal(value, out.at); }

// What the line of one row needs; false where only the Python can format it.
struct Fields {
    std::int64_t start, end;
    double tvscore;
    const char *sequence, *conformation;
    std::size_t sequence_length, conformation_length;
};

bool read_fields(PyObject* start, PyObject* end, PyObject* tvscore, PyObject* sequence,
                 PyObject* conformation, std::int64_t shift, Fields& fields) {
    if (!read_int(start, fields.start) || !read_int(end, fields.end) || !PyFloat_CheckExact(tvscore) ||
        !read_text(sequence, fields.sequence, fields.sequence_length) ||
        !read_text(conformation, fields.conformation, fields.conformation_length)) {
        return false;
    }
    fields.tvscore = PyFloat_AS_DOUBLE(tvscore);
    return !__builtin_add_overflow(fields.start, shift, &fields.start) &&
           !__builtin_add_overflow(fields.end, shift, &fields.end);
}

// repr(value) of a float, as float.__repr__ writes it: the shortest digits
// that read back as the value (the digits std::to_chars gives, shortest
// round trip, nearest the value), laid out as the interpreter lays them out:
// with an exponent (at least two digits, signed) when the decimal point
// would fall more than 16 places after the first digit or 4 or more before
// it, else positional with ".0" after an integer. NaN is "nan" whatever its
// sign. Needs no interpreter lock.
void put_repr(Out& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char text[32];
    const std::to_chars_result done =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    // "-d.ddde+XX": the sign, the digits, the exponent of the first digit.
    const char* at = text;
    if (*at == '-') {
        out += '-';
        ++at;
    }
    char digits[20];
    std::size_t count = 0;
    for (; *at != 'e'; ++at) {
        if (*at != '.') {
            digits[count++] = *at;
        }
    }
    ++at;  // the 'e'
    const bool negative = *at == '-';
    ++at;
    int exponent = 0;
    for (; at < done.ptr; ++at) {
        exponent = exponent * 10 + (*at - '0');
    }
    if (negative) {
        exponent = -exponent;
    }
    // The decimal point after `point` digits: value = 0.digits x 10^point.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        char exponent_digits[4];
        const std::to_chars_result end = std::to_chars(exponent_digits, exponent_digits + 4, magnitude);
        out.append(exponent_digits, static_cast<std::size_t>(end.ptr - exponent_digits));
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, count);
    } else if (static_cast<std::size_t>(point) >= count) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(point) - count, '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, count - static_cast<std::size_t>(point));
    }
}

// f"{chrom}\t{start}\t{end}\t{tvscore!r}\t{sequence}\t{conformation}\n".
void put_line(Out& out, const char* chrom, std::size_t chrom_length, const Fields& f) {
    out.append(chrom, chrom_length);
    out += '\t';
    put_int(out, f.start);
    out += '\t';
    put_int(out, f.end);
    out += '\t';
    put_repr(out, f.tvscore);
    out += '\t';
    out.append(f.sequence, f.sequence_length);
    out += '\t';
    out.append(f.conformation, f.conformation_length);
    out += '\n';
}

// A line's length at most: the numbers (20 characters each), the score's
// repr (at most 24: "-2.2250738585072014e-308"), five tabs and the end.
std::size_t line_bound(std::size_t chrom_length, const Fields& f) {
    return chrom_length + 2 * 20 + 24 + f.sequence_length + f.conformation_length + 6;
}

// (text, lines) of the rows; `detach` where nothing the rows point into can
// change meanwhile (strs held by tuples the caller holds).
PyObject* lines_of(const char* chrom, std::size_t chrom_length, const std::vector<Fields>& rows,
                   bool detach) {
    std::size_t bound = 0;
    for (const Fields& f : rows) {
        bound += line_bound(chrom_length, f);
    }
    PyObject* text = new_text(bound, 127);
    if (text == nullptr) {
        return nullptr;
    }
    char* begin = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
    Out out{begin};
    auto format = [&] {
        for (const Fields& f : rows) {
            put_line(out, chrom, chrom_length, f);
        }
    };
    // The new string is not handed out yet.
    if (detach && rows.size() >= DETACHED_ROWS) {
        Py_BEGIN_ALLOW_THREADS
        format();
        Py_END_ALLOW_THREADS
    } else {
        format();
    }
    return finished(text, static_cast<std::size_t>(out.at - begin), bound, rows.size());
}

// tsv_row_lines(chrom, rows, row_type): rows of the named tuple `row_type`
// (start, end, tvscore, sequence, conformation), which the Python reads by
// name. Written with the lock held: the list could change without it.
PyObject* tsv_row_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_count("tsv_row_lines", nargs, 3) || !check_name(args[0]) || !check_rows(args[1])) {
        return nullptr;
    }
    if (!PyType_Check(args[2]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[2]), &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, "row_type must be a tuple type");
        return nullptr;
    }
    const char* chrom;
    std::size_t chrom_length;
    if (!read_text(args[0], chrom, chrom_length)) {
        Py_RETURN_NONE;
    }
    const Py_ssize_t count = PyList_GET_SIZE(args[1]);
    std::vector<Fields> rows;
    if (!make_room(rows, count)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* row = PyList_GET_ITEM(args[1], i);
        // Of that type alone: its fields are its first five items.
        if (reinterpret_cast<PyObject*>(Py_TYPE(row)) != args[2] || PyTuple_GET_SIZE(row) < 5 ||
            !read_fields(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1), PyTuple_GET_ITEM(row, 2),
                         PyTuple_GET_ITEM(row, 3), PyTuple_GET_ITEM(row, 4), 0, rows[static_cast<std::size_t>(i)])) {
            Py_RETURN_NONE;
        }
    }
    return lines_of(chrom, chrom_length, rows, false);
}

// tsv_column_lines(chrom, starts, ends, tvscores, sequences, conformations,
// shift): a prediction's columns (tuples or lists of equal length), starts
// and ends moved on by `shift`.
PyObject* tsv_column_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t count = 0;
    bool tuples = true;
    if (!check_count("tsv_column_lines", nargs, 7) || !check_name(args[0]) ||
        !check_columns(args + 1, 5, count, tuples)) {
        return nullptr;
    }
    const char* chrom;
    std::size_t chrom_length;
    std::int64_t shift = 0;
    if (!read_text(args[0], chrom, chrom_length) || !read_int(args[6], shift)) {
        Py_RETURN_NONE;
    }
    PyObject** columns[5];
    for (int k = 0; k < 5; ++k) {
        columns[k] = PySequence_Fast_ITEMS(args[k + 1]);
    }
    std::vector<Fields> rows;
    if (!make_room(rows, count)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!read_fields(columns[0][i], columns[1][i], columns[2][i], columns[3][i], columns[4][i], shift,
                         rows[static_cast<std::size_t>(i)])) {
            Py_RETURN_NONE;
        }
    }
    // A tuple's strs stay as they are while the caller holds it.
    return lines_of(chrom, chrom_length, rows, tuples);
}

PyMethodDef METHODS[] = {
    {"tsv_row_lines", scan_native::fastcall<tsv_row_lines>(),
     METH_FASTCALL,
     "tsv_row_lines(chrom, rows, row_type)\n--\n\n"
     "(text, lines): tsv.plain_lines of a list of rows; None where only the Python\n"
     "can format them."},
    {"tsv_column_lines", scan_native::fastcall<tsv_column_lines>(),
     METH_FASTCALL,
     "tsv_column_lines(chrom, starts, ends, tvscores, sequences, conformations, shift)\n--\n\n"
     "(text, lines): tsv.plain_lines of the rows the columns give, starts and ends\n"
     "moved on by shift; None where only the Python can format them."},
    {nullptr, nullptr, 0, nullptr},
};

static scan_native::Register registration{METHODS};

}  // namespace
