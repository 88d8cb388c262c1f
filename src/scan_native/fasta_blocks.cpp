// The FASTA reader's per-byte work: a piece of a record's text with its line
// ends taken out and its letters checked in one pass, detached from the
// interpreter, so that the scanning threads convert their rows meanwhile.
// Only the plain case is done here: text of the five nucleotides in either
// case, LF and CR-LF line ends. Anything else (ambiguity letters, other
// whitespace, a bad letter) is left to the Python reader, which has the
// messages and the counts; these functions then report that and change nothing.
#include "registry.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

bool nucleotide(unsigned char c) {
    // Clearing bit 5 maps exactly 'a' and 'A' (and so on) onto one value.
    const unsigned char u = c & 0xDF;
    return u == 'A' || u == 'C' || u == 'G' || u == 'T' || u == 'N';
}

// Copies [in, in + n) to out without its LF and CR bytes; the number copied,
// or -1 if anything else but a nucleotide is there. *line_ends counts the LFs.
// A CR is taken out where an LF or the piece's end follows it (the reader has
// made every other CR an LF, and a piece may end between CR and LF); one
// anywhere else leaves the piece to the Python reader, which removes it too.
// out has room for n bytes.
std::ptrdiff_t clean(const unsigned char* in, std::size_t n, unsigned char* out,
                     std::size_t* line_ends) {
    const unsigned char* const end = in + n;
    unsigned char* const start = out;
    std::size_t lfs = 0;
    while (in < end) {
#ifdef __SSE2__
        // Sixteen bytes at a time: nucleotides are stored whole, and the
        // bytes before the first other one (a line end, mostly) are kept.
        // out never runs ahead of in, so a whole store stays in the buffer.
        if (end - in >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i upper = _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xDF)));
            __m128i ok = _mm_cmpeq_epi8(upper, _mm_set1_epi8('A'));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(upper, _mm_set1_epi8('C')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(upper, _mm_set1_epi8('G')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(upper, _mm_set1_epi8('T')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(upper, _mm_set1_epi8('N')));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
            if (mask == 0xFFFF) {
                in += 16;
                out += 16;
                continue;
            }
            const int kept = __builtin_ctz(~mask);
            in += kept;
            out += kept;
        } else if (nucleotide(*in)) {
            *out++ = *in++;
            continue;
        }
#else
        if (nucleotide(*in)) {
            *out++ = *in++;
            continue;
        }
#endif
        // *in is not a nucleotide.
        if (*in == '\n') {
            ++lfs;
        } else if (!(*in == '\r' && (in + 1 == end || in[1] == '\n'))) {
            return -1;
        }
        ++in;
    }
    *line_ends = lfs;
    return out - start;
}

// data, start, stop: a bytes-like object and the range of it to read, checked
// as slice bounds are (clamped; an empty range where stop <= start).
bool range_arguments(PyObject* const* args, Py_ssize_t nargs, const char* name,
                     Py_buffer* view, Py_ssize_t* start, Py_ssize_t* stop, int first) {
    if (nargs != first + 3) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %d arguments (%zd given)", name,
                     first + 3, nargs);
        return false;
    }
    Py_ssize_t bounds[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* value = args[first + 1 + i];
        if (!PyLong_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s() bounds must be int, not %.100s", name,
                         Py_TYPE(value)->tp_name);
            return false;
        }
        bounds[i] = PyLong_AsSsize_t(value);
        if (bounds[i] == -1 && PyErr_Occurred()) {
            return false;
        }
    }
    if (PyObject_GetBuffer(args[first], view, PyBUF_SIMPLE) < 0) {
        return false;
    }
    const Py_ssize_t length = view->len;
    for (Py_ssize_t& bound : bounds) {
        if (bound < 0) {
            bound += length;
            if (bound < 0) {
                bound = 0;
            }
        } else if (bound > length) {
            bound = length;
        }
    }
    *start = bounds[0];
    *stop = bounds[1] < bounds[0] ? bounds[0] : bounds[1];
    return true;
}

// Below this a piece is cleaned without leaving the interpreter lock: it
// takes a few microseconds, and taking the lock back while the scanning
// threads want it can take milliseconds.
constexpr Py_ssize_t DETACHED_FROM = 1 << 15;

// clean() of view's [start, start + size) into out, detached from the
// interpreter where it is long: the caller holds both buffers, so nobody
// resizes them meanwhile.
std::ptrdiff_t clean_detached(const Py_buffer& view, Py_ssize_t start, Py_ssize_t size,
                              unsigned char* out, std::size_t* line_ends) {
    const unsigned char* in = static_cast<const unsigned char*>(view.buf) + start;
    if (size < DETACHED_FROM) {
        return clean(in, static_cast<std::size_t>(size), out, line_ends);
    }
    std::ptrdiff_t kept;
    Py_BEGIN_ALLOW_THREADS
    kept = clean(in, static_cast<std::size_t>(size), out, line_ends);
    Py_END_ALLOW_THREADS
    return kept;
}

// fasta_plain(data, start, stop) -> (bytes, line ends) | None
PyObject* fasta_plain(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    Py_buffer view;
    Py_ssize_t start, stop;
    if (!range_arguments(args, nargs, "fasta_plain", &view, &start, &stop, 0)) {
        return nullptr;
    }
    const Py_ssize_t size = stop - start;
    // A new object nobody else sees yet: filled detached, then cut to size.
    PyObject* result = PyBytes_FromStringAndSize(nullptr, size);
    if (result == nullptr) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    std::size_t line_ends = 0;
    const std::ptrdiff_t kept = clean_detached(
        view, start, size, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(result)),
        &line_ends);
    PyBuffer_Release(&view);
    if (kept < 0) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (kept != size && _PyBytes_Resize(&result, kept) < 0) {
        return nullptr;  // result freed and NULL
    }
    // N hands result over, also where the tuple cannot be made.
    return Py_BuildValue("(Nn)", result, static_cast<Py_ssize_t>(line_ends));
}

// fasta_extend(buffer, data, start, stop) -> line ends, or -1 (buffer unchanged)
PyObject* fasta_extend(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // Exactly a bytearray: a subclass may export a buffer of its own
    // (__buffer__), smaller than the room grown here or not held by it.
    if (nargs >= 1 && !PyByteArray_CheckExact(args[0])) {
        PyErr_Format(PyExc_TypeError, "fasta_extend() needs a bytearray, not %.100s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    if (nargs >= 2 && args[0] == args[1]) {
        PyErr_SetString(PyExc_ValueError, "fasta_extend() cannot extend a buffer by itself");
        return nullptr;
    }
    Py_buffer view;
    Py_ssize_t start, stop;
    if (!range_arguments(args, nargs, "fasta_extend", &view, &start, &stop, 1)) {
        return nullptr;
    }
    PyObject* buffer = args[0];
    const Py_ssize_t before = PyByteArray_GET_SIZE(buffer);
    const Py_ssize_t size = stop - start;
    if (size > PY_SSIZE_T_MAX - before) {
        PyBuffer_Release(&view);
        return PyErr_NoMemory();
    }
    // Grown first (the bytearray overallocates as it grows, so a record
    // takes few reallocations), then held by an export, which keeps anyone
    // from resizing it while it is filled detached; the new part is seen by
    // nobody until the call returns.
    if (PyByteArray_Resize(buffer, before + size) < 0) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    Py_buffer target;
    if (PyObject_GetBuffer(buffer, &target, PyBUF_WRITABLE) < 0) {
        PyBuffer_Release(&view);
        PyByteArray_Resize(buffer, before);
        return nullptr;
    }
    std::size_t line_ends = 0;
    const std::ptrdiff_t kept = clean_detached(
        view, start, size, static_cast<unsigned char*>(target.buf) + before, &line_ends);
    PyBuffer_Release(&target);
    PyBuffer_Release(&view);
    // Shrinking a bytearray does not fail where it only gives back room.
    if (PyByteArray_Resize(buffer, before + (kept < 0 ? 0 : kept)) < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(kept < 0 ? -1 : static_cast<Py_ssize_t>(line_ends));
}

PyMethodDef methods[] = {
    {"fasta_plain", scan_native::fastcall<fasta_plain>(),
     METH_FASTCALL,
     "fasta_plain(data, start, stop) -> (bytes, line_ends) | None\n\n"
     "data[start:stop] without its LF and CR-LF line ends, and how many LFs it held,\n"
     "if everything else in it is A, C, G, T or N in either case; else None."},
    {"fasta_extend", scan_native::fastcall<fasta_extend>(),
     METH_FASTCALL,
     "fasta_extend(buffer, data, start, stop) -> int\n\n"
     "Appends to the bytearray what fasta_plain would return and gives the number of\n"
     "LFs; -1, with the buffer unchanged, where fasta_plain would give None."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

static scan_native::Register registration{methods};
