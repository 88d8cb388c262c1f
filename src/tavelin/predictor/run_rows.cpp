// Run sums of a conformation, one prefix at a time. The recurrence, as the
// literal solve computes it for each run length i + 1 (runs[j] starts at 1.0):
//
//     for i: s = 0; for j: runs[j] = w[i + j] * runs[j]; s = s + runs[j]
//
// Read by prefix instead, adding step m with weight w turns row m into row m + 1:
//
//     run'[0] = w * 1.0,  run'[i] = w * run[i - 1],  total'[i] = total[i] + run'[i]
//
// which gives every product and every sum bit for bit, in the literal order
// (extend_in_place is that step alone). The kernels keep a row in registers
// and shift it by one lane per step.

#include "tavelin/predictor/run_rows.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace tavelin {

namespace {

// Rows of run products and sums in G registers of V each, as the stored
// rows' steps keep them. A row holds the run products, then the sums. The
// rows stay in registers from one step to the next: reloading a row shifted
// by one lane from the stores just made would stall on every step. Every lane
// rounds exactly as the scalar expressions.
template <class V, std::size_t G>
struct RowRegisters {
    static constexpr std::size_t LANES = sizeof(V) / sizeof(double);
    static constexpr std::size_t WIDTH = G * LANES;
    V run[G];
    V total[G];

    [[gnu::always_inline]] void load(const double* row) {
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g) {
            std::memcpy(&run[g], row + g * LANES, sizeof(V));
            std::memcpy(&total[g], row + WIDTH + g * LANES, sizeof(V));
        }
    }
    [[gnu::always_inline]] void store(double* __restrict row) const {
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g) {
            std::memcpy(row + g * LANES, &run[g], sizeof(V));
            std::memcpy(row + WIDTH + g * LANES, &total[g], sizeof(V));
        }
    }
    // Row m + 1 from row m and the weight of step m. The empty run, 1.0,
    // shifts in below index 0; row m is zero from index m on, so the new
    // sums[m] is the literal 0.0 + product.
    [[gnu::always_inline]] void step(double weight) {
        V empty;
        for (std::size_t k = 0; k < LANES; ++k) empty[k] = 1.0;
        // From the top down, so that each group shifts in its neighbour's old lane.
#pragma GCC unroll 16
        for (std::size_t h = 0; h < G; ++h) {
            const std::size_t g = G - 1 - h;
            const V below = g > 0 ? run[g - 1] : empty;
            // (below's top lane, run[g]'s lanes but its top): the group's
            // products one index up.
            V shifted;
            if constexpr (LANES == 4) {
                shifted = __builtin_shufflevector(below, run[g], 3, 4, 5, 6);
            } else {
                shifted = __builtin_shufflevector(below, run[g], 1, 2);
            }
            run[g] = weight * shifted;
            total[g] = total[g] + run[g];
        }
    }
    // The coefficients of this row into `out` (den, then num): its sums
    // times exp(-a l_n^2) from `factors`, and those times l_n from factors + width.
    [[gnu::always_inline]] void coefficients(double* __restrict out, const double* factors) const {
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g) {
            V kappa;
            V linking;
            std::memcpy(&kappa, factors + g * LANES, sizeof(V));
            std::memcpy(&linking, factors + WIDTH + g * LANES, sizeof(V));
            const V d = total[g] * kappa;
            const V v = d * linking;
            std::memcpy(out + g * LANES, &d, sizeof(V));
            std::memcpy(out + WIDTH + g * LANES, &v, sizeof(V));
        }
    }
};

// Rows m + 1 for m = first .. last - 1 from row m and the weight of step m;
// then the coefficients of row `last` into `out`.
template <class V, std::size_t G>
[[gnu::always_inline]] inline void extend_rows_in(double* rows, const double* weights,
                                                  std::size_t first, std::size_t last,
                                                  double* out, const double* factors) {
    using Rows = RowRegisters<V, G>;
    Rows r;
    if (first > last) first = last;
    r.load(rows + first * 2 * Rows::WIDTH);
    for (std::size_t m = first; m < last; ++m) {
        r.step(weights[m]);
        r.store(rows + (m + 1) * 2 * Rows::WIDTH);
    }
    r.coefficients(out, factors);
}

// extend_rows_in for every witness of a window in one pass: the rows stay
// in registers from one length to the next where it extends the one before,
// and only rows a later length resumes from (bits of `resume`) are stored.
// Each step's weight comes from its conformation bits.
template <class V, std::size_t G>
[[gnu::always_inline]] inline void extend_paths_in(double* rows, const StepTerms* const* steps,
                                                   const std::size_t* lengths,
                                                   const std::size_t* kept, std::size_t count,
                                                   const std::uint64_t* witness,
                                                   std::uint64_t resume, double* coefficients,
                                                   const double* factors) {
    using Rows = RowRegisters<V, G>;
    Rows r;
    r.load(rows);  // row 0: zero
    std::size_t m = 0;
    for (const std::size_t* const end = lengths + count; lengths != end; ++lengths, ++kept) {
        const std::size_t L = *lengths;
        if (*kept != m) {
            m = *kept;
            r.load(rows + m * 2 * Rows::WIDTH);
        }
        // Step k's conformation at bit 62 - k, under a zero for "before the
        // first": the top two bits give each step's [2 p + d].
        std::uint64_t pairs = (witness[L] >> 1) << m;
        for (; m < L; ++m) {
            r.step(steps[m]->weight[pairs >> 62]);
            pairs <<= 1;
            if ((resume >> (m + 1) & 1) != 0) r.store(rows + (m + 1) * 2 * Rows::WIDTH);
        }
        r.coefficients(coefficients + L * 2 * Rows::WIDTH, factors);
    }
}

template <std::size_t G>
void extend_paths_narrow(double* rows, const StepTerms* const* steps, const std::size_t* lengths,
                         const std::size_t* kept, std::size_t count, const std::uint64_t* witness,
                         std::uint64_t resume, double* coefficients, const double* factors) {
    extend_paths_in<F64x2, 2 * G>(rows, steps, lengths, kept, count, witness, resume, coefficients,
                                 factors);
}

template <std::size_t G>
[[gnu::target("avx2")]] void extend_paths_wide(double* rows, const StepTerms* const* steps,
                                               const std::size_t* lengths, const std::size_t* kept,
                                               std::size_t count, const std::uint64_t* witness,
                                               std::uint64_t resume, double* coefficients,
                                               const double* factors) {
    extend_paths_in<F64x4, G>(rows, steps, lengths, kept, count, witness, resume, coefficients,
                             factors);
}

template <std::size_t G>
void extend_rows_narrow(double* rows, const double* weights, std::size_t first, std::size_t last,
                        double* out, const double* factors) {
    extend_rows_in<F64x2, 2 * G>(rows, weights, first, last, out, factors);
}

template <std::size_t G>
[[gnu::target("avx2")]] void extend_rows_wide(double* rows, const double* weights,
                                              std::size_t first, std::size_t last, double* out,
                                              const double* factors) {
    extend_rows_in<F64x4, G>(rows, weights, first, last, out, factors);
}

// One function per row width (a multiple of 4 up to BOUNDED_MAX_LENGTH), by
// [wide][width / 4 - 1]: each keeps its rows in registers without a switch.
template <std::size_t... G>
constexpr std::array<std::array<ExtendRows, sizeof...(G)>, 2> extend_rows_table(
    std::index_sequence<G...>) {
    return {{{&extend_rows_narrow<G + 1>...}, {&extend_rows_wide<G + 1>...}}};
}

constexpr auto EXTEND_ROWS = extend_rows_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 4>());



template <std::size_t... G>
constexpr std::array<std::array<ExtendPaths, sizeof...(G)>, 2> extend_paths_table(
    std::index_sequence<G...>) {
    return {{{&extend_paths_narrow<G + 1>...}, {&extend_paths_wide<G + 1>...}}};
}

constexpr auto EXTEND_PATHS =
    extend_paths_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 4>());

}  // namespace

RunRowKernels run_row_kernels(Isa isa, std::size_t width) {
    const bool wide = isa == Isa::Avx2;
    return {EXTEND_ROWS[wide][width / 4 - 1], EXTEND_PATHS[wide][width / 4 - 1]};
}

void extend_in_place(double* runs, double* sums, double w, std::size_t m) {
    for (std::size_t i = m; i > 0; --i) runs[i] = w * runs[i - 1];
    runs[0] = w * 1.0;
    for (std::size_t i = 0; i < m; ++i) sums[i] = sums[i] + runs[i];
    sums[m] = 0.0 + runs[m];
}

}  // namespace tavelin
