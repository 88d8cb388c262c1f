#include "py/prediction.hpp"

#include <immintrin.h>

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/detached.hpp"
#include "py/engine.hpp"
#include "py/exception.hpp"
#include "py/iteration.hpp"
#include "py/text_writer.hpp"
#include "tavelin/byte_source.hpp"

namespace tavelin::py {

namespace {

const Columns& columns_of(PyObject* self) { return native<PyPrediction>(self).record; }

// A column: a tuple of int, float or str objects only. Such a tuple can never
// be part of a reference cycle, so it leaves the collector's lists at once, as
// the collector itself would untrack it on its first pass; otherwise every
// collection of the old generation walks each row's objects.
template <class MakeItem>
Ref make_tuple(std::size_t size, MakeItem&& make_item) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(size)));
    for (std::size_t i = 0; i < size; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), make_item(i).release());
    }
    PyObject_GC_UnTrack(tuple.get());
    return tuple;
}

// An ASCII str of `length` characters written in place by `fill`.
template <class Fill>
Ref ascii_text(std::size_t length, Fill&& fill) {
    Ref text = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    fill(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get())));
    return text;
}

Ref int_object(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(LONG_MAX)) return Ref::check(PyLong_FromLong(static_cast<long>(value)));
    return Ref::check(PyLong_FromUnsignedLongLong(value));
}
Ref float_object(double value) { return Ref::check(PyFloat_FromDouble(value)); }
Ref str_object(const std::string& text) {
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref make_prediction(Columns columns) {
    return allocate<PyPrediction>(PREDICTION_CLASS.get(), std::move(columns));
}

// One constructor argument as a list of native values.
template <class ConvertItem>
auto convert_column(PyObject* column, ConvertItem&& convert_item) {
    using Item = decltype(convert_item(column));
    if (PyUnicode_Check(column)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted as a column");
        throw PythonError{};
    }
    if (!PySequence_Check(column)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", Py_TYPE(column)->tp_name);
        throw PythonError{};
    }
    std::vector<Item> items;
    const Py_ssize_t size = PyObject_Size(column);
    if (size < 0) {
        PyErr_Clear();
    } else {
        // A length beyond what can be reserved is out of memory, as the
        // interpreter's own list() reports it, not a broken invariant; raised
        // here, it gets the note naming the column.
        try {
            items.reserve(static_cast<std::size_t>(size));
        } catch (const std::length_error&) {
            PyErr_NoMemory();
            throw PythonError{};
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            throw PythonError{};
        }
    }
    Ref iterator = Ref::check(PyObject_GetIter(column));
    while (Ref item = next_item(iterator.get())) items.push_back(convert_item(item.get()));
    return items;
}

constexpr std::array<const char*, 5> CONSTRUCTOR_PARAMETERS = {"start", "end", "tvscore", "sequence",
                                                               "conformation"};
constexpr Signature CONSTRUCTOR{"Prediction", "__new__", CONSTRUCTOR_PARAMETERS, 5};

PyObject* prediction_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded_object([&] {
        std::array<PyObject*, 5> bound{};
        bind_arguments(CONSTRUCTOR, args, kwargs, bound);
        auto start = convert_argument("start", [&] { return convert_column(bound[0], to_u64); });
        auto end = convert_argument("end", [&] { return convert_column(bound[1], to_u64); });
        auto tvscore = convert_argument("tvscore", [&] { return convert_column(bound[2], to_double); });
        auto sequence = convert_argument("sequence", [&] { return convert_column(bound[3], to_utf8); });
        auto conformation =
            convert_argument("conformation", [&] { return convert_column(bound[4], to_utf8); });
        const std::size_t rows = start.size();
        if (end.size() != rows || tvscore.size() != rows || sequence.size() != rows ||
            conformation.size() != rows) {
            PyErr_SetString(PyExc_ValueError, "Prediction columns must have equal lengths");
            throw PythonError{};
        }
        Columns columns;
        columns.start = make_tuple(rows, [&](std::size_t i) { return int_object(start[i]); });
        columns.end = make_tuple(rows, [&](std::size_t i) { return int_object(end[i]); });
        columns.tvscore = make_tuple(rows, [&](std::size_t i) { return float_object(tvscore[i]); });
        columns.sequence = make_tuple(rows, [&](std::size_t i) { return str_object(sequence[i]); });
        columns.conformation = make_tuple(rows, [&](std::size_t i) { return str_object(conformation[i]); });
        return make_prediction(std::move(columns));
    });
}

PyObject* prediction_repr(PyObject* self) {
    return guarded_object([&] {
        fault::point(fault::Site::Repr);
        TextWriter writer;
        writer << "Prediction(windows=" << std::to_string(PyTuple_GET_SIZE(columns_of(self).start.get()))
               << ")";
        return writer.finish();
    });
}

Py_ssize_t prediction_length(PyObject* self) {
    return guarded<Py_ssize_t>(-1, [&] { return PyTuple_GET_SIZE(columns_of(self).start.get()); });
}

bool columns_equal(PyObject* self, PyObject* other) {
    const Columns& a = columns_of(self);
    const Columns& b = columns_of(other);
    for (const auto member : {&Columns::start, &Columns::end, &Columns::tvscore, &Columns::sequence,
                              &Columns::conformation}) {
        Ref equal = Ref::check(PyObject_RichCompare((a.*member).get(), (b.*member).get(), Py_EQ));
        if (!check_status(PyObject_IsTrue(equal.get()))) return false;
    }
    return true;
}

PyObject* prediction_richcompare(PyObject* self, PyObject* other, int op) {
    return guarded_object([&] {
        if (op == Py_EQ) {
            if (!Py_IS_TYPE(other, PREDICTION_CLASS.get())) return Ref::borrow(Py_NotImplemented);
            return Ref::borrow(columns_equal(self, other) ? Py_True : Py_False);
        }
        if (op == Py_NE) {
            Ref equal = Ref::check(PyObject_RichCompare(self, other, Py_EQ));
            return Ref::borrow(check_status(PyObject_IsTrue(equal.get())) ? Py_False : Py_True);
        }
        return Ref::borrow(Py_NotImplemented);
    });
}

PyObject* prediction_reduce(PyObject* self, PyObject*) {
    return guarded_object([&] {
        const Columns& c = columns_of(self);
        return Ref::check(Py_BuildValue("O(OOOOO)", reinterpret_cast<PyObject*>(PREDICTION_CLASS.get()),
                                        c.start.get(), c.end.get(), c.tvscore.get(), c.sequence.get(),
                                        c.conformation.get()));
    });
}

template <Ref Columns::*member>
PyObject* get_column(PyObject* self, void*) {
    return guarded_object([&] { return Ref::borrow((columns_of(self).*member).get()); });
}

constexpr const char* PREDICTION_DOC =
    "Prediction(start, end, tvscore, sequence, conformation)\n--\n\nLocally optimal Z-DNA subsequences.";

PyGetSetDef PREDICTION_GETSET[] = {
    {"start", get_column<&Columns::start>, nullptr, "Zero-based start coordinates.", nullptr},
    {"end", get_column<&Columns::end>, nullptr, "Exclusive end coordinates.", nullptr},
    {"tvscore", get_column<&Columns::tvscore>, nullptr, "Tavelin scores.", nullptr},
    {"sequence", get_column<&Columns::sequence>, nullptr, "Window sequences in uppercase ASCII.", nullptr},
    {"conformation", get_column<&Columns::conformation>, nullptr, "Anti/syn conformations for each window.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef PREDICTION_METHODS[] = {
    {"__reduce__", prediction_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot PREDICTION_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(PREDICTION_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(prediction_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate<PyPrediction>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(prediction_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(prediction_richcompare)},
    {Py_sq_length, reinterpret_cast<void*>(prediction_length)},
    {Py_tp_methods, PREDICTION_METHODS},
    {Py_tp_getset, PREDICTION_GETSET},
    {0, nullptr},
};

PyType_Spec PREDICTION_SPEC = {
    "tavelin.Prediction",
    sizeof(PyPrediction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    PREDICTION_SLOTS,
};

constexpr std::array<const char*, 1> PREDICT_PARAMETERS = {"sequence"};
constexpr Signature PREDICT{"Engine", "predict", PREDICT_PARAMETERS, 1};

}  // namespace

ClassObject PREDICTION_CLASS{&PREDICTION_SPEC};

namespace {

// Rows repeat values: a few hundred distinct conformations and a third as many
// distinct scores as rows in a genome's rows at (6, 12). Rows with the same
// key share one object; str and float are immutable, so only identity can
// tell (pickle then stores the object once). The table holds borrowed
// pointers: the tuple being built owns every object it hands out, and the
// table dies with the column.
class SharedItems {
public:
    // Room for about `rows` distinct keys, at most `largest` entries.
    SharedItems(std::size_t rows, std::size_t largest) {
        std::size_t size = 64;
        while (size < 2 * rows && size < largest) size *= 2;
        entries_.resize(size);
        shift_ = 64 - std::countr_zero(size);
    }

    // The object of `key`, made by `make` on its first use.
    template <class Make>
    Ref get(std::uint64_t key, Make&& make) {
        const std::size_t mask = entries_.size() - 1;
        // The product's top bits, which every bit of the key reaches (the
        // conformations' lengths are the key's top byte).
        std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        for (std::size_t probe = 0; probe < 8; ++probe, at = (at + 1) & mask) {
            Entry& entry = entries_[at];
            if (entry.object == nullptr) {
                Ref made = make();
                entry = {key, made.get()};
                return made;
            }
            if (entry.key == key) return Ref::borrow(entry.object);
        }
        return make();  // a crowded neighbourhood: not shared
    }

private:
    struct Entry {
        std::uint64_t key = 0;
        PyObject* object = nullptr;
    };
    int shift_;
    std::vector<Entry> entries_;
};

// Conformations of up to this many steps are keyed by their steps as bits.
constexpr std::size_t SHARED_STEPS = 56;

// The letters of `N` nucleotide codes at once in baseline SSE2: A + 2 [c > 0]
// + 4 [c > 1] + 13 [c > 2] - 6 [c > 3] gives A, C, G, T, N for the codes 0 to
// 4 in byte lanes that never carry, and ASCII for any byte.
template <std::size_t N>
void letters_block(const Nucleotide* in, char* out) {
    using Lanes [[gnu::vector_size(N)]] = signed char;
    Lanes codes;
    std::memcpy(&codes, in, N);
    const Lanes letters =
        'A' + ((codes > 0) & 2) + ((codes > 1) & 4) + ((codes > 2) & 13) - ((codes > 3) & 6);
    std::memcpy(out, &letters, N);
}

// Whole blocks, the last one overlapping the one before instead of reading
// past the row: the row's bytes are all that is read or written.
template <std::size_t N>
void letters_blocks(const Nucleotide* in, std::size_t size, char* out) {
    for (std::size_t k = 0; k + N < size; k += N) letters_block<N>(in + k, out + k);
    letters_block<N>(in + size - N, out + size - N);
}

void write_letters_sse2(const Nucleotide* in, std::size_t size, char* out) {
    if (size >= 16) {
        letters_blocks<16>(in, size, out);
    } else if (size >= 8) {
        letters_blocks<8>(in, size, out);
    } else if (size >= 4) {
        letters_blocks<4>(in, size, out);
    } else {
        for (std::size_t k = 0; k < size; ++k) out[k] = nucleotide_letter(in[k]);
    }
}

// With SSSE3 (beyond the x86-64 baseline, so chosen at run time) one byte
// shuffle looks up 16 letters; a code above 4 gives ASCII too.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i letters_ssse3(__m128i codes) {
    const __m128i letters = _mm_setr_epi8('A', 'C', 'G', 'T', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N',
                                          'N', 'N', 'N');
    return _mm_shuffle_epi8(letters, codes);
}

[[gnu::target("ssse3"), gnu::always_inline]] inline void letters16_ssse3(const Nucleotide* in, char* out) {
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), letters_ssse3(codes));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline void letters8_ssse3(const Nucleotide* in, char* out) {
    const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), letters_ssse3(codes));
}

// As write_letters_sse2, blocks overlapping at the end.
[[gnu::target("ssse3")]] void write_letters_ssse3(const Nucleotide* in, std::size_t size, char* out) {
    if (size >= 16) {
        for (std::size_t k = 0; k + 16 < size; k += 16) letters16_ssse3(in + k, out + k);
        letters16_ssse3(in + size - 16, out + size - 16);
    } else if (size >= 8) {
        letters8_ssse3(in, out);
        letters8_ssse3(in + size - 8, out + size - 8);
    } else {
        write_letters_sse2(in, size, out);
    }
}

// The low bits of `B` bytes of 0 or 1, one bit each: every product term lands
// on a bit of its own, so nothing carries into the top byte.
template <std::size_t B>
std::uint64_t gathered_bits(const DiNucleotide* steps) {
    static_assert(B == 4 || B == 8);
    std::conditional_t<B == 4, std::uint32_t, std::uint64_t> word;
    std::memcpy(&word, steps, B);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return (static_cast<std::uint64_t>(word) * 0x0102040810204080ull) >> 56;
}

// A key of up to SHARED_STEPS steps (0 or 1 each) that differs between any two
// step sequences of the same length: blocks of eight at fixed offsets, the
// last one overlapping the one before, each in a byte of its own.
std::uint64_t step_bits(std::span<const DiNucleotide> steps) {
    const std::size_t size = steps.size();
    const DiNucleotide* data = steps.data();
    if (size >= 8) {
        std::uint64_t bits = 0;
        std::size_t k = 0;
        for (; k + 8 < size; k += 8) bits |= gathered_bits<8>(data + k) << k;
        return bits | gathered_bits<8>(data + size - 8) << k;
    }
    if (size >= 4) return gathered_bits<4>(data) | gathered_bits<4>(data + size - 4) << 4;
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < size; ++k) bits |= static_cast<std::uint64_t>(data[k]) << k;
    return bits;
}

}  // namespace

Ref from_prediction(Prediction prediction) {
    const std::size_t rows = prediction.size();
    Columns columns;
    columns.start = make_tuple(rows, [&](std::size_t i) { return int_object(prediction.start[i]); });
    // Rows come in start order, one per start position where every position
    // yields one: a row's end is then the start of the row as many rows on,
    // and the two share one int.
    columns.end = make_tuple(rows, [&](std::size_t i) {
        const std::uint64_t end = prediction.end[i];
        const std::uint64_t ahead = end - prediction.start[i];
        if (ahead < rows - i && prediction.start[i + ahead] == end) {
            return Ref::borrow(PyTuple_GET_ITEM(columns.start.get(), static_cast<Py_ssize_t>(i + ahead)));
        }
        return int_object(end);
    });
    {
        SharedItems scores(rows, std::size_t{1} << 16);
        columns.tvscore = make_tuple(rows, [&](std::size_t i) {
            const double score = prediction.tvscore[i];
            return scores.get(std::bit_cast<std::uint64_t>(score), [&] { return float_object(score); });
        });
    }
    static const auto write_letters =
        __builtin_cpu_supports("ssse3") ? write_letters_ssse3 : write_letters_sse2;
    columns.sequence = make_tuple(rows, [&](std::size_t i) {
        const auto nucleotides = prediction.sequence[i];
        return ascii_text(nucleotides.size(),
                          [&](char* out) { write_letters(nucleotides.data(), nucleotides.size(), out); });
    });
    SharedItems conformations(rows, std::size_t{1} << 12);
    columns.conformation = make_tuple(rows, [&](std::size_t i) {
        const auto steps = prediction.conformation[i];
        const auto text = [&] {
            return ascii_text(2 * steps.size(), [&](char* out) {
                for (const DiNucleotide step : steps) {
                    const char* letters = dinucleotide_text(step);
                    *out++ = letters[0];
                    *out++ = letters[1];
                }
            });
        };
        if (steps.size() > SHARED_STEPS) return text();
        // The length in the top byte, then one bit per step.
        const std::uint64_t key = static_cast<std::uint64_t>(steps.size()) << SHARED_STEPS | step_bits(steps);
        return conformations.get(key, text);
    });
    return make_prediction(std::move(columns));
}

const char* const ENGINE_PREDICT_DOC =
    "predict($self, sequence)\n--\n\n"
    "Return a Prediction with starts, ends, scores, sequences, and conformations.\n\n"
    "Input must be bytes containing ASCII A, C, G, T, or N (case insensitive).\n"
    "Coordinates are zero based, with exclusive ends. Empty input yields an\n"
    "empty Prediction. Computation runs detached from the Python interpreter.";

PyObject* engine_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded_object([&] {
        std::array<PyObject*, 1> bound{};
        bind_arguments(PREDICT, args, nargsf, kwnames, bound);
        const auto bytes = convert_argument("sequence", [&] { return to_bytes(bound[0]); });
        const Engine& engine = native<PyEngine>(self).record;
        auto prediction = run_detached([&] {
            MemorySource source(bytes);
            return engine.predict(source);
        });
        if (!prediction) raise(std::move(prediction.error()));
        return from_prediction(std::move(*prediction));
    });
}

}  // namespace tavelin::py
