// The raster plot's work per row, per bin, per span and per glyph pixel
// (tavelin_scan/plot.py): the same arithmetic in the same order as the
// Python there, so that the image is the same byte for byte.
#include "registry.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using std::int64_t;

// Below this much work the lock is kept: taking it back may wait for another
// thread's turn, far longer than the work itself.
constexpr Py_ssize_t DETACH_AT = 1 << 16;

// A held buffer, released on every path.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held) {
            PyBuffer_Release(&view);
        }
    }
    // A writable buffer of `itemsize`-byte items of `format` (nullptr: bytes).
    bool get(PyObject* object, const char* name, bool writable, const char* format = nullptr,
             Py_ssize_t itemsize = 1) {
        int flags = PyBUF_C_CONTIGUOUS | (format ? PyBUF_FORMAT : 0) | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &view, flags) < 0) {
            PyErr_Format(PyExc_TypeError, "%s must be a %sbuffer%s%s", name,
                         writable ? "writable " : "", format ? " of format " : "",
                         format ? format : "");
            return false;
        }
        held = true;
        if (format != nullptr) {
            const char* got = view.format ? view.format : "B";
            if (got[0] == '@' || got[0] == '=') {
                ++got;
            }
            if (std::strcmp(got, format) != 0 || view.itemsize != itemsize) {
                PyErr_Format(PyExc_TypeError, "%s must be a buffer of format %s", name, format);
                return false;
            }
        }
        return true;
    }
    unsigned char* bytes() const { return static_cast<unsigned char*>(view.buf); }
    Py_ssize_t size() const { return view.len / view.itemsize; }
};

// PySequence_Fast, but a caller's list comes as a tuple of its items:
// converting an item may run Python code (__index__, __float__) that changes
// the list and frees the items array being read. A tuple, or a list made here
// from another sequence, is taken as it is.
PyObject* items_tuple(PyObject* sequence, const char* message) {
    PyObject* fast = PySequence_Fast(sequence, message);
    if (fast == nullptr || fast != sequence || !PyList_CheckExact(fast)) {
        return fast;
    }
    PyObject* tuple = PyList_AsTuple(fast);
    Py_DECREF(fast);
    return tuple;
}

// A sequence's items converted by `convert` (an integer or a float each);
// false with an exception set.
template <typename T, typename Convert>
bool items_of(PyObject* sequence, const char* name, std::vector<T>& out, Convert convert) {
    PyObject* fast = items_tuple(sequence, name);
    if (fast == nullptr) {
        return false;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const T v = convert(items[i]);
        if (v == static_cast<T>(-1) && PyErr_Occurred()) {
            Py_DECREF(fast);
            return false;
        }
        out[static_cast<size_t>(i)] = v;
    }
    Py_DECREF(fast);
    return true;
}

bool int_items(PyObject* sequence, const char* name, std::vector<int64_t>& out) {
    return items_of(sequence, name, out, [](PyObject* item) -> int64_t { return PyLong_AsLongLong(item); });
}

bool float_items(PyObject* sequence, const char* name, std::vector<double>& out) {
    return items_of(sequence, name, out, [](PyObject* item) {
        return PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    });
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// ScorePlot.add_columns: per fine bin holding any of the slice's rows (in
// start order), their count, and their best score as Python's max finds it.
// Only the starts a bin's search looks at are read, as in the Python: at
// threshold 0 a slice holds a row for each of its thousands of starts.
PyObject* plot_add_columns(PyObject*, PyObject* args) {
    PyObject *counts_object, *best_object, *starts_object, *scores_object;
    long long shift, fine;
    if (!PyArg_ParseTuple(args, "OOOOLL:plot_add_columns", &counts_object, &best_object,
                          &starts_object, &scores_object, &shift, &fine)) {
        return nullptr;
    }
    if (fine <= 0 || fine > (1LL << 32) || shift < -(1LL << 62) || shift > (1LL << 62)) {
        PyErr_SetString(PyExc_ValueError, "fine must be 1 to 2**32, shift within 2**62");
        return nullptr;
    }
    Buffer counts, best;
    if (!counts.get(counts_object, "counts", true, "q", 8) ||
        !best.get(best_object, "best", true, "d", 8)) {
        return nullptr;
    }
    struct Owned {
        PyObject* object;
        ~Owned() { Py_XDECREF(object); }
    };
    Owned starts_fast{items_tuple(starts_object, "starts must be a sequence")};
    if (starts_fast.object == nullptr) {
        return nullptr;
    }
    Owned scores_fast{items_tuple(scores_object, "scores must be a sequence")};
    if (scores_fast.object == nullptr) {
        return nullptr;
    }
    const int64_t end = PySequence_Fast_GET_SIZE(starts_fast.object);
    if (PySequence_Fast_GET_SIZE(scores_fast.object) != end) {
        PyErr_SetString(PyExc_ValueError, "starts and scores differ in length");
        return nullptr;
    }
    PyObject** starts = PySequence_Fast_ITEMS(starts_fast.object);
    PyObject** scores = PySequence_Fast_ITEMS(scores_fast.object);
    bool failed = false;
    auto start_at = [&](int64_t i) -> int64_t {
        long long v = PyLong_AsLongLong(starts[i]);
        if (v == -1 && PyErr_Occurred()) {
            failed = true;
        }
        return v;
    };
    const int64_t bins = counts.size() < best.size() ? counts.size() : best.size();
    // The bins' rows first, every bin checked, then the arrays changed: on an
    // error nothing is binned.
    struct Group {
        int64_t bin, low, high;
    };
    std::vector<Group> groups;
    int64_t low = 0;
    while (low < end) {
        int64_t moved = 0;
        const bool over = __builtin_add_overflow(start_at(low), shift, &moved);
        if (failed) {
            return nullptr;
        }
        const int64_t bin = over ? -1 : floor_div(moved, fine);
        if (bin < 0 || bin >= bins) {
            PyErr_Format(PyExc_IndexError, "a row's bin, %lld, lies outside the %lld bins",
                         static_cast<long long>(bin), static_cast<long long>(bins));
            return nullptr;
        }
        // bisect_left over [low + 1, end) for the next bin's first start.
        const int64_t bound = (bin + 1) * fine - shift;
        int64_t a = low + 1, b = end;
        while (a < b) {
            const int64_t middle = a + (b - a) / 2;
            const int64_t v = start_at(middle);
            if (failed) {
                return nullptr;
            }
            if (v < bound) {
                a = middle + 1;
            } else {
                b = middle;
            }
        }
        groups.push_back({bin, low, a});
        low = a;
    }
    std::vector<double> tops(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        double most = 0;
        for (int64_t k = groups[g].low; k < groups[g].high; ++k) {
            PyObject* item = scores[k];
            const double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                return nullptr;
            }
            if (k == groups[g].low || v > most) {
                most = v;
            }
        }
        tops[g] = most;
    }
    auto* count = static_cast<int64_t*>(counts.view.buf);
    auto* top = static_cast<double*>(best.view.buf);
    for (size_t g = 0; g < groups.size(); ++g) {
        count[groups[g].bin] += groups[g].high - groups[g].low;
        if (tops[g] > top[groups[g].bin]) {
            top[groups[g].bin] = tops[g];
        }
    }
    Py_RETURN_NONE;
}

// ScorePlot.bins for one record: its fine bins [first, first + count) joined
// `join` at a time (the last bin takes what is left), each drawn bin's start
// positions less those at an N (`at_n`: fine bin -> count). Gives the bins'
// starts (from `offset` on), shares at or above the threshold and best scores
// (NaN: no position, or no row).
PyObject* plot_join(PyObject*, PyObject* args) {
    PyObject *counts_object, *best_object, *at_n;
    long long first, count, join, positions, offset, fine;
    if (!PyArg_ParseTuple(args, "OOLLLLO!LL:plot_join", &counts_object, &best_object, &first,
                          &count, &join, &positions, &PyDict_Type, &at_n, &offset, &fine)) {
        return nullptr;
    }
    Buffer counts, best;
    if (!counts.get(counts_object, "counts", false, "q", 8) ||
        !best.get(best_object, "best", false, "d", 8)) {
        return nullptr;
    }
    const int64_t size = counts.size() < best.size() ? counts.size() : best.size();
    int64_t full = 0, last_x = 0;
    if (join < 1 || fine < 1 || count < 1 || first < 0 || first > size || count > size - first ||
        positions < 1 || (positions - 1) / fine >= count || __builtin_mul_overflow(join, fine, &full) ||
        __builtin_mul_overflow((count - 1) / join, full, &last_x) ||
        __builtin_add_overflow(last_x, offset, &last_x)) {
        PyErr_SetString(PyExc_ValueError, "the record's bins do not fit the arrays");
        return nullptr;
    }
    const int64_t n = (count - 1) / join + 1;  // count + join - 1 may overflow
    std::vector<int64_t> starts(static_cast<size_t>(n), full);
    starts[n - 1] = positions - (n - 1) * full;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(at_n, &at, &key, &value)) {
        // Exact ints only: another's __index__ could change the dict meanwhile.
        if (!PyLong_Check(key) || !PyLong_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "at_n must map ints to ints");
            return nullptr;
        }
        const long long b = PyLong_AsLongLong(key);
        if (b == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        const long long c = PyLong_AsLongLong(value);
        if (c == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (b < 0 || b >= count) {
            PyErr_SetString(PyExc_ValueError, "an N's bin lies outside the record");
            return nullptr;
        }
        if (__builtin_sub_overflow(starts[b / join], c, &starts[b / join])) {
            PyErr_SetString(PyExc_ValueError, "an N's count does not fit the record");
            return nullptr;
        }
    }
    const auto* rows = static_cast<const int64_t*>(counts.view.buf) + first;
    const auto* tops = static_cast<const double*>(best.view.buf) + first;
    PyObject* xs = PyList_New(n);
    PyObject* shares = PyList_New(n);
    PyObject* scores = PyList_New(n);
    if (xs == nullptr || shares == nullptr || scores == nullptr) {
        Py_XDECREF(xs), Py_XDECREF(shares), Py_XDECREF(scores);
        return nullptr;
    }
    for (int64_t k = 0; k < n; ++k) {
        const int64_t a = k * join, b = count - a > join ? a + join : count;
        int64_t sum = 0;
        double most = tops[a];
        for (int64_t j = a; j < b; ++j) {
            sum += rows[j];
            if (tops[j] > most) {
                most = tops[j];
            }
        }
        const int64_t s = starts[static_cast<size_t>(k)];
        const double nan = std::nan("");
        // As Python's true division of two ints below 2**53: one rounding.
        PyObject* x = PyLong_FromLongLong(offset + k * full);
        PyObject* share = PyFloat_FromDouble(s > 0 ? static_cast<double>(sum) / static_cast<double>(s) : nan);
        PyObject* score = PyFloat_FromDouble(s > 0 && most > -HUGE_VAL ? most : nan);
        if (x == nullptr || share == nullptr || score == nullptr) {
            Py_XDECREF(x), Py_XDECREF(share), Py_XDECREF(score);
            Py_DECREF(xs), Py_DECREF(shares), Py_DECREF(scores);
            return nullptr;
        }
        PyList_SET_ITEM(xs, k, x);
        PyList_SET_ITEM(shares, k, share);
        PyList_SET_ITEM(scores, k, score);
    }
    return Py_BuildValue("(NNN)", xs, shares, scores);
}

// The least and the greatest of the finite values (positive ones only where
// `positive`) in a sequence of sequences of floats; None where there is none.
PyObject* plot_bounds(PyObject*, PyObject* args) {
    PyObject* lists;
    int positive;
    if (!PyArg_ParseTuple(args, "Op:plot_bounds", &lists, &positive)) {
        return nullptr;
    }
    PyObject* fast = items_tuple(lists, "values must be a sequence of sequences");
    if (fast == nullptr) {
        return nullptr;
    }
    bool found = false;
    double low = 0, high = 0;
    std::vector<double> values;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        if (!float_items(PySequence_Fast_GET_ITEM(fast, i), "values must be sequences", values)) {
            Py_DECREF(fast);
            return nullptr;
        }
        for (double v : values) {
            if ((positive ? 0 < v : -HUGE_VAL < v) && v < HUGE_VAL) {
                if (!found) {
                    low = high = v, found = true;
                } else if (v < low) {
                    low = v;
                } else if (v > high) {
                    high = v;
                }
            }
        }
    }
    Py_DECREF(fast);
    if (!found) {
        Py_RETURN_NONE;
    }
    return Py_BuildValue("(dd)", low, high);
}

// lay (and lay_level): the glyphs of a text, the pen moving along (cos, -sin)
// from (x, y), each pixel the darker of the glyph's and the canvas's, clipped
// to the canvas. `glyphs` holds per character its entry in the font's index
// (code point, advance, dx, dy, w, h, offset in data); a level font stores each glyph column by column, a turned one row
// by row.
struct Glyph {
    double advance, dx, dy;
    int64_t w, h, at;
};

PyObject* plot_lay(PyObject*, PyObject* args) {
    PyObject *canvas_object, *data_object, *glyphs_object;
    Py_ssize_t stride, left;
    double x, y, cos, sin;
    int level;
    if (!PyArg_ParseTuple(args, "OnnOOddddp:plot_lay", &canvas_object, &stride, &left,
                          &data_object, &glyphs_object, &x, &y, &cos, &sin, &level)) {
        return nullptr;
    }
    if (!PyBytes_Check(data_object)) {
        PyErr_SetString(PyExc_TypeError, "data must be bytes");
        return nullptr;
    }
    if (stride <= 0 || left < 0 || left > stride) {
        PyErr_SetString(PyExc_ValueError, "stride and left must hold 0 <= left <= stride, 0 < stride");
        return nullptr;
    }
    Buffer canvas;
    if (!canvas.get(canvas_object, "canvas", true)) {
        return nullptr;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data_object));
    const int64_t data_size = PyBytes_GET_SIZE(data_object);
    PyObject* fast = items_tuple(glyphs_object, "glyphs must be a sequence");
    if (fast == nullptr) {
        return nullptr;
    }
    std::vector<Glyph> glyphs(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast)));
    int64_t pixels = 0;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        Glyph& g = glyphs[i];
        PyObject* code;
        long long w, h, at;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "OdddLLL:glyph", &code, &g.advance,
                              &g.dx, &g.dy, &w, &h, &at)) {
            Py_DECREF(fast);
            return nullptr;
        }
        if (w < 0 || h < 0 || at < 0 || (w && h > (data_size - at) / w) || at > data_size) {
            Py_DECREF(fast);
            PyErr_SetString(PyExc_ValueError, "a glyph reaches past the font's data");
            return nullptr;
        }
        g.w = w, g.h = h, g.at = at;
        pixels += w * h;
    }
    Py_DECREF(fast);
    const int64_t width = stride - left, height = canvas.view.len / stride;
    unsigned char* image = canvas.bytes();
    {
        scan_native::Detached detached(pixels >= DETACH_AT);
        double pen = 0.0;
        for (const Glyph& g : glyphs) {
            // As Python's round: half to even, the rounding mode's default.
            const double fx = std::nearbyint(x + pen * cos + g.dx);
            const double fy = std::nearbyint(y - pen * sin + g.dy);
            pen += g.advance;
            // Far off the canvas: nothing to lay (and no overflow below).
            if (!(fx > -1e15 && fx < 1e15 && fy > -1e15 && fy < 1e15)) {
                continue;
            }
            const auto gx = static_cast<int64_t>(fx), gy = static_cast<int64_t>(fy);
            for (int64_t r = 0; r < g.h; ++r) {
                const int64_t row = gy + r;
                if (row < 0 || row >= height) {
                    continue;
                }
                unsigned char* line = image + row * stride + left;
                int64_t c0 = gx < 0 ? -gx : 0, c1 = width - gx < g.w ? width - gx : g.w;
                for (int64_t c = c0; c < c1; ++c) {
                    const unsigned char v = data[g.at + (level ? c * g.h + r : r * g.w + c)] >> 2;
                    unsigned char& p = line[gx + c];
                    if (v < p) {
                        p = v;
                    }
                }
            }
        }
    }
    Py_RETURN_NONE;
}

// A panel's height transform: log10 of a score (a positive one; NaN: no
// line; else the floor), or a share in percent.
struct Panel {
    bool log = false;
    double bottom = 0, factor = 0, low = 0, box_top = 0;
    int64_t height = 0;
    double at(double v) const {
        if (log) {
            return v > 0 ? bottom - factor * (std::log10(v) - low) - box_top
                   : v != v ? v
                            : bottom - box_top;
        }
        return bottom - factor * (100 * v) - box_top;
    }
};

struct Span {
    int32_t column, first, last;
};

// line_spans: per column one span from the line's lowest to its highest
// point there, neighbouring bins of one record joined upright.
void line_spans(const std::vector<int64_t>& firsts, const std::vector<int64_t>& lasts,
                const std::vector<double>& y, const std::vector<int64_t>& record, int64_t height,
                std::vector<Span>& out) {
    struct Raw {
        int64_t column;
        double low, high;
    };
    std::vector<Raw> spans;
    spans.reserve(firsts.size() + 16);
    int64_t column = -1;
    double low = 0.0, high = 0.0, previous = 0.0;
    bool has_previous = false;
    int64_t before = -1;
    for (size_t i = 0; i < firsts.size(); ++i) {
        const int64_t first = firsts[i], last = lasts[i], r = record[i];
        const double v = y[i];
        if (v != v) {
            has_previous = false;
            continue;
        }
        if (first != column) {
            if (column >= 0) {
                spans.push_back({column, low, high});
            }
            column = first, low = high = v;
        } else if (v < low) {
            low = v;
        } else if (v > high) {
            high = v;
        }
        if (has_previous && r == before) {
            if (previous < low) {
                low = previous;
            } else if (previous > high) {
                high = previous;
            }
        }
        if (last != first) {
            spans.push_back({column, low, high});
            for (int64_t c = first + 1; c < last; ++c) {
                spans.push_back({c, v, v});
            }
            column = last, low = high = v;
        }
        previous = v, has_previous = true, before = r;
    }
    if (column >= 0) {
        spans.push_back({column, low, high});
    }
    const double bottom = static_cast<double>(height - 1);
    out.clear();
    out.reserve(spans.size());
    for (const Raw& s : spans) {
        double a = std::floor(s.low), b = std::floor(s.high);
        a = a < 0 ? 0 : a > bottom ? bottom : a;
        b = b < -1 ? -1 : b > bottom ? bottom : b;
        if (a <= b) {
            out.push_back({static_cast<int32_t>(s.column), static_cast<int32_t>(a),
                           static_cast<int32_t>(b)});
        }
    }
}

bool parse_panel(PyObject* object, bool log, Panel& panel) {
    long long height;
    if (log ? !PyArg_ParseTuple(object, "ddddL:panel", &panel.bottom, &panel.factor, &panel.low,
                                &panel.box_top, &height)
            : !PyArg_ParseTuple(object, "dddL:panel", &panel.bottom, &panel.factor,
                                &panel.box_top, &height)) {
        return false;
    }
    if (height < 1 || height > (1 << 24)) {
        PyErr_SetString(PyExc_ValueError, "a panel's height must be 1 to 2**24");
        return false;
    }
    panel.log = log, panel.height = height;
    return true;
}

// One turn of records' lines in both panels (draw_raster, bin_columns and
// line_spans): `records` holds per record (bin starts, shares, best scores,
// length); `scores` is (bottom, factor, low, box top, height) of the score
// panel, `shares` (bottom, factor, box top, height) of the share panel.
// Gives each panel's spans as bytes of native int32 (column, first, last).
PyObject* plot_turn_spans(PyObject*, PyObject* args) {
    PyObject *records_object, *scores_object, *shares_object;
    double left, scale;
    long long width;
    if (!PyArg_ParseTuple(args, "OddLOO:plot_turn_spans", &records_object, &left, &scale, &width,
                          &scores_object, &shares_object)) {
        return nullptr;
    }
    if (width < 1 || width > (1 << 24)) {
        PyErr_SetString(PyExc_ValueError, "width must be 1 to 2**24");
        return nullptr;
    }
    Panel panels[2];
    if (!parse_panel(scores_object, true, panels[0]) ||
        !parse_panel(shares_object, false, panels[1])) {
        return nullptr;
    }
    PyObject* fast = items_tuple(records_object, "records must be a sequence");
    if (fast == nullptr) {
        return nullptr;
    }
    std::vector<double> x0, x1, values[2];
    std::vector<int64_t> record;
    std::vector<int64_t> xs;
    std::vector<double> share, best;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i) {
        PyObject *x_object, *share_object, *best_object;
        long long length;
        ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "OOOL:record", &x_object,
                              &share_object, &best_object, &length) &&
             int_items(x_object, "bin starts must be a sequence", xs) &&
             float_items(share_object, "shares must be a sequence", share) &&
             float_items(best_object, "best scores must be a sequence", best);
        if (!ok) {
            break;
        }
        if (xs.empty() || share.size() != xs.size() || best.size() != xs.size()) {
            PyErr_SetString(PyExc_ValueError, "a record's bins differ in number, or it has none");
            ok = false;
            break;
        }
        for (size_t k = 0; k < xs.size(); ++k) {
            x0.push_back(left + scale * static_cast<double>(xs[k]) - left - 1);
            // The record's end as Python's int sum, then rounded once.
            const double edge = k + 1 < xs.size() ? static_cast<double>(xs[k + 1])
                                                   : static_cast<double>(static_cast<__int128>(xs[0]) + length);
            x1.push_back(left + scale * edge - left - 1);
            values[0].push_back(best[k]);
            values[1].push_back(share[k]);
            record.push_back(i);
        }
    }
    Py_DECREF(fast);
    if (!ok) {
        return nullptr;
    }
    std::vector<Span> spans[2];
    {
        scan_native::Detached detached(static_cast<Py_ssize_t>(x0.size()) >= DETACH_AT);
        // bin_columns: a bin's first column, and its last (where its right edge
        // lies, or the one before; one at least), clamped to the box.
        const double last = static_cast<double>(width - 1);
        std::vector<int64_t> firsts(x0.size()), lasts(x0.size());
        for (size_t k = 0; k < x0.size(); ++k) {
            const double a = std::floor(x0[k]), b = std::ceil(x1[k]);
            firsts[k] = static_cast<int64_t>(a < 0 ? 0 : a > last ? last : a);
            const double stop = b > a ? b : a + 1;
            lasts[k] = static_cast<int64_t>(stop < 1 ? 0 : stop > static_cast<double>(width) ? last : stop - 1);
        }
        for (int p = 0; p < 2; ++p) {
            for (double& v : values[p]) {
                v = panels[p].at(v);
            }
            line_spans(firsts, lasts, values[p], record, panels[p].height, spans[p]);
        }
    }
    PyObject* upper = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(spans[0].data()),
                                                static_cast<Py_ssize_t>(spans[0].size() * sizeof(Span)));
    if (upper == nullptr) {
        return nullptr;
    }
    PyObject* lower = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(spans[1].data()),
                                                static_cast<Py_ssize_t>(spans[1].size() * sizeof(Span)));
    if (lower == nullptr) {
        Py_DECREF(upper);
        return nullptr;
    }
    return Py_BuildValue("(NN)", upper, lower);
}

// Raster.rows' drawing of a line: each span (plot_turn_spans' bytes) one
// upright run of `entry` in the image, from byte `base` on, rows `stride` apart.
PyObject* plot_draw_spans(PyObject*, PyObject* args) {
    PyObject *image_object, *spans_object;
    Py_ssize_t base, stride;
    int entry;
    if (!PyArg_ParseTuple(args, "OnnOi:plot_draw_spans", &image_object, &base, &stride,
                          &spans_object, &entry)) {
        return nullptr;
    }
    if (!PyBytes_Check(spans_object)) {
        PyErr_SetString(PyExc_TypeError, "spans must be bytes");
        return nullptr;
    }
    if (PyBytes_GET_SIZE(spans_object) % sizeof(Span) != 0) {
        PyErr_SetString(PyExc_ValueError, "spans must be (column, first, last) int32 triples");
        return nullptr;
    }
    if (entry < 0 || entry > 255 || stride <= 0 || base < 0) {
        PyErr_SetString(PyExc_ValueError, "entry must be 0 to 255, stride positive, base not negative");
        return nullptr;
    }
    Buffer image;
    if (!image.get(image_object, "image", true)) {
        return nullptr;
    }
    const Py_ssize_t n = PyBytes_GET_SIZE(spans_object) / static_cast<Py_ssize_t>(sizeof(Span));
    std::vector<Span> spans(static_cast<size_t>(n));
    if (n) {
        std::memcpy(spans.data(), PyBytes_AS_STRING(spans_object), spans.size() * sizeof(Span));
    }
    // Every span inside the image, or nothing drawn.
    const int64_t size = image.view.len;
    int64_t pixels = 0;
    for (const Span& s : spans) {
        // Its last pixel, base + column + last * stride, below the image's size
        // (base first: size - base - column may not overflow).
        if (s.column < 0 || s.first < 0 || s.last < s.first || base >= size ||
            s.column >= size - base || s.last > (size - base - s.column - 1) / stride) {
            PyErr_SetString(PyExc_ValueError, "a span reaches outside the image");
            return nullptr;
        }
        pixels += s.last - s.first + 1;
    }
    unsigned char* bytes = image.bytes();
    const auto value = static_cast<unsigned char>(entry);
    {
        scan_native::Detached detached(pixels >= DETACH_AT);
        for (const Span& s : spans) {
            unsigned char* at = bytes + base + s.column + static_cast<int64_t>(s.first) * stride;
            for (int32_t r = s.first; r <= s.last; ++r, at += stride) {
                *at = value;
            }
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef METHODS[] = {
    {"plot_add_columns", scan_native::guarded<plot_add_columns>, METH_VARARGS,
     "plot_add_columns(counts, best, starts, scores, shift, fine): bins a slice's rows."},
    {"plot_join", scan_native::guarded<plot_join>, METH_VARARGS,
     "plot_join(counts, best, first, count, join, positions, at_n, offset, fine): a record's bins."},
    {"plot_bounds", scan_native::guarded<plot_bounds>, METH_VARARGS,
     "plot_bounds(values, positive): the least and greatest finite value, or None."},
    {"plot_lay", scan_native::guarded<plot_lay>, METH_VARARGS,
     "plot_lay(canvas, stride, left, data, glyphs, x, y, cos, sin, level): lays a text."},
    {"plot_turn_spans", scan_native::guarded<plot_turn_spans>, METH_VARARGS,
     "plot_turn_spans(records, left, scale, width, scores, shares): a turn's spans per panel."},
    {"plot_draw_spans", scan_native::guarded<plot_draw_spans>, METH_VARARGS,
     "plot_draw_spans(image, base, stride, spans, entry): draws a line's spans."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

static scan_native::Register registration{METHODS};
