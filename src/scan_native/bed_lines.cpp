// Plain BED9 lines of a scan's rows (`bed_column_lines`, `bed_row_lines`):
// the text `tavelin_scan.bed.plain_lines` makes, byte for byte. The numbers
// are read under the interpreter lock; a batch of many rows is then formatted
// without it, into the new string, so that the scanning threads format in
// parallel. Whatever this cannot format as the Python would (an item not an
// exact int or float, a position beyond 64 bits) gives None, and the caller
// takes its Python path.
#include "lines.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace scan_native::lines;

// The colour of each hundred of the score (score + 50) // 100, as bed.SHADES.
struct Shade {
    const char* text;
    std::size_t length;
};
constexpr Shade SHADES[11] = {
    {"220,220,220", 11}, {"212,198,198", 11}, {"204,176,176", 11}, {"196,154,154", 11},
    {"188,132,132", 11}, {"180,110,110", 11}, {"172,88,88", 9},    {"164,66,66", 9},
    {"156,44,44", 9},    {"148,22,22", 9},    {"140,0,0", 7},
};
constexpr std::size_t LONGEST_SHADE = 11;
// Eight tabs, ':', '-', '.' and the line's end; the score's at most four digits.
constexpr std::size_t FIXED = 12;
constexpr std::size_t LONGEST_SCORE = 4;

// bed.bed_score: 100 x log10(tvscore) rounded half up, within 0..1000. The
// same comparisons, libm's log10 (math.log10 calls it for a finite positive
// value), then one product and one sum in double (no contraction), floored.
int bed_score(double tvscore) {
    if (!(tvscore > 1.0)) {
        return 0;  // NaN too
    }
    if (tvscore >= 1e10) {
        return 1000;
    }
    const double product = 100.0 * std::log10(tvscore);
    const double rounded = std::floor(product + 0.5);
    return rounded >= 1000.0 ? 1000 : static_cast<int>(rounded);
}

struct Row {
    std::int64_t start;
    std::int64_t end;
    double tvscore;
};

std::size_t digits(std::int64_t value) {
    // The magnitude as unsigned: -INT64_MIN does not fit in int64.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::size_t count = value < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++count;
    }
    return count;
}

// A line but the record's name, twice, goes through this: at most seven
// numbers of 20 characters, the shade and the separators.
constexpr std::size_t LINE_BUFFER = 7 * 20 + LONGEST_SHADE + FIXED + LONGEST_SCORE;

// Copies ASCII text into a string of any kind.
template <typename Char>
Char* widen(const char* text, std::size_t length, Char* out) {
    if constexpr (sizeof(Char) == 1) {
        std::memcpy(out, text, length);
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            out[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
        }
    }
    return out + length;
}

// f"{chrom}\t{start}\t{end}\t{chrom}:{start + 1}-{end}\t{score}\t.\t{start}\t{end}\t{rgb}\n"
// for each row with a window, the text in the new string's kind (the
// numbers and separators are ASCII, so the record's name sets it); returns
// the characters written.
template <typename Char>
std::size_t format_rows(const std::vector<Row>& rows, const void* name, std::size_t name_length,
                        void* data) {
    const Char* chrom = static_cast<const Char*>(name);
    Char* out = static_cast<Char*>(data);
    Char* const begin = out;
    char line[LINE_BUFFER];
    char first[20], last[20];
    for (const Row& row : rows) {
        if (row.end == row.start) {
            continue;
        }
        const int score = bed_score(row.tvscore);
        const std::size_t first_length = static_cast<std::size_t>(decimal(row.start, first) - first);
        const std::size_t last_length = static_cast<std::size_t>(decimal(row.end, last) - last);
        // The name, then up to its second copy.
        std::memcpy(out, chrom, name_length * sizeof(Char));
        out += name_length;
        char* at = line;
        *at++ = '\t';
        std::memcpy(at, first, first_length);
        at += first_length;
        *at++ = '\t';
        std::memcpy(at, last, last_length);
        at += last_length;
        *at++ = '\t';
        out = widen(line, static_cast<std::size_t>(at - line), out);
        std::memcpy(out, chrom, name_length * sizeof(Char));
        out += name_length;
        at = line;
        *at++ = ':';
        at = decimal(row.start + 1, at);
        *at++ = '-';
        std::memcpy(at, last, last_length);
        at += last_length;
        *at++ = '\t';
        at = decimal(score, at);
        std::memcpy(at, "\t.\t", 3);
        at += 3;
        std::memcpy(at, first, first_length);
        at += first_length;
        *at++ = '\t';
        std::memcpy(at, last, last_length);
        at += last_length;
        *at++ = '\t';
        const Shade& shade = SHADES[(score + 50) / 100];
        std::memcpy(at, shade.text, shade.length);
        at += shade.length;
        *at++ = '\n';
        out = widen(line, static_cast<std::size_t>(at - line), out);
    }
    return static_cast<std::size_t>(out - begin);
}

bool read_score(PyObject* item, double& value) {
    if (!PyFloat_CheckExact(item)) {
        return false;  // an int compares and takes log10 exactly, not as a double
    }
    value = PyFloat_AS_DOUBLE(item);
    return true;
}

// A row's start and end moved on by `shift`, with start + 1 too within 64 bits.
bool place(Row& row, std::int64_t shift) {
    return !__builtin_add_overflow(row.start, shift, &row.start) &&
           !__builtin_add_overflow(row.end, shift, &row.end) &&
           row.start != std::numeric_limits<std::int64_t>::max();
}

// The lines of the rows, as (text, lines).
PyObject* lines_of(PyObject* chrom, const std::vector<Row>& rows) {
    const std::size_t chrom_length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(chrom));
    std::size_t bound = 0;
    std::size_t lines = 0;
    for (const Row& row : rows) {
        if (row.end == row.start) {
            continue;
        }
        ++lines;
        bound += 2 * chrom_length + FIXED + LONGEST_SCORE + LONGEST_SHADE + 3 * digits(row.start) +
                 3 * digits(row.end) + digits(row.start + 1);
    }
    PyObject* text = new_text(bound, PyUnicode_MAX_CHAR_VALUE(chrom));
    if (text == nullptr) {
        return nullptr;
    }
    const int kind = PyUnicode_KIND(text);
    const void* name = PyUnicode_DATA(chrom);
    void* data = PyUnicode_DATA(text);
    std::size_t written = 0;
    auto format = [&] {
        switch (kind) {
            case PyUnicode_1BYTE_KIND:
                written = format_rows<Py_UCS1>(rows, name, chrom_length, data);
                break;
            case PyUnicode_2BYTE_KIND:
                written = format_rows<Py_UCS2>(rows, name, chrom_length, data);
                break;
            default:
                written = format_rows<Py_UCS4>(rows, name, chrom_length, data);
                break;
        }
    };
    // The new string is not yet handed out, and the name is immutable.
    if (rows.size() >= DETACHED_ROWS) {
        Py_BEGIN_ALLOW_THREADS
        format();
        Py_END_ALLOW_THREADS
    } else {
        format();
    }
    return finished(text, written, bound, lines);
}

// bed_column_lines(chrom, starts, ends, tvscores, shift): the columns of a
// prediction (tuples or lists of equal length), starts and ends moved on by
// `shift`.
PyObject* bed_column_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t count = 0;
    bool tuples = true;
    if (!check_count("bed_column_lines", nargs, 5) || !check_name(args[0]) ||
        !check_columns(args + 1, 3, count, tuples)) {
        return nullptr;
    }
    PyObject* chrom = args[0];
    std::int64_t shift = 0;
    if (!PyUnicode_CheckExact(chrom) || !read_int(args[4], shift)) {
        Py_RETURN_NONE;
    }
    PyObject** starts = PySequence_Fast_ITEMS(args[1]);
    PyObject** ends = PySequence_Fast_ITEMS(args[2]);
    PyObject** scores = PySequence_Fast_ITEMS(args[3]);
    std::vector<Row> rows;
    if (!make_room(rows, count)) {
        return nullptr;
    }
    // Items are read straight from the columns: nothing here runs Python code
    // that could change a list meanwhile.
    for (Py_ssize_t i = 0; i < count; ++i) {
        Row& row = rows[static_cast<std::size_t>(i)];
        if (!read_int(starts[i], row.start) || !read_int(ends[i], row.end) ||
            !read_score(scores[i], row.tvscore) || !place(row, shift)) {
            Py_RETURN_NONE;
        }
    }
    return lines_of(chrom, rows);
}

// bed_row_lines(chrom, rows): rows as tuples (start, end, tvscore, ...).
PyObject* bed_row_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_count("bed_row_lines", nargs, 2) || !check_name(args[0]) || !check_rows(args[1])) {
        return nullptr;
    }
    PyObject* chrom = args[0];
    if (!PyUnicode_CheckExact(chrom)) {
        Py_RETURN_NONE;
    }
    const Py_ssize_t count = PyList_GET_SIZE(args[1]);
    std::vector<Row> rows;
    if (!make_room(rows, count)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(args[1], i);
        // A tuple's items as they are: a subclass (Row) gives them too unless
        // it indexes in its own way.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 3 ||
            Py_TYPE(item)->tp_as_mapping == nullptr ||
            Py_TYPE(item)->tp_as_mapping->mp_subscript != PyTuple_Type.tp_as_mapping->mp_subscript) {
            Py_RETURN_NONE;
        }
        Row& row = rows[static_cast<std::size_t>(i)];
        if (!read_int(PyTuple_GET_ITEM(item, 0), row.start) || !read_int(PyTuple_GET_ITEM(item, 1), row.end) ||
            !read_score(PyTuple_GET_ITEM(item, 2), row.tvscore) || !place(row, 0)) {
            Py_RETURN_NONE;
        }
    }
    return lines_of(chrom, rows);
}

PyMethodDef METHODS[] = {
    {"bed_column_lines", scan_native::fastcall<bed_column_lines>(),
     METH_FASTCALL,
     "bed_column_lines(chrom, starts, ends, tvscores, shift)\n--\n\n"
     "(text, lines): bed.plain_lines of the rows the columns give, starts and ends\n"
     "moved on by shift; None where only the Python can format them."},
    {"bed_row_lines", scan_native::fastcall<bed_row_lines>(),
     METH_FASTCALL,
     "bed_row_lines(chrom, rows)\n--\n\n"
     "(text, lines): bed.plain_lines of a list of (start, end, tvscore, ...) tuples;\n"
     "None where only the Python can format them."},
    {nullptr, nullptr, 0, nullptr},
};

static scan_native::Register registration{METHODS};

}  // namespace
