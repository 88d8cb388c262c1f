#include "tavelin/predictor/fast_solve.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "tavelin/internal_failure.hpp"
#include "tavelin/predictor/predictor.hpp"
#include "tavelin/predictor/solve_constants.hpp"

namespace tavelin {

namespace {

constexpr std::size_t ROW = BOUNDED_MAX_LENGTH;  // the unstored row

// Two doubles, one SSE2 register; each lane rounds exactly as the scalar
// expression. Wider generic vectors would live on the stack without AVX.
using Pair [[gnu::vector_size(2 * sizeof(double))]] = double;

inline Pair pair_of(double v) { return Pair{v, v}; }

// The stored rows' step (extend_rows_in) for a row width and lane width, and
// the same for all witnesses of a window (extend_paths_in).
ExtendRows extend_rows_for(bool wide, std::size_t width);
ExtendPaths extend_paths_for(bool wide, std::size_t width);

// The first element of `buffer` on a 32-byte boundary (4 spare elements).
double* aligned_rows(std::vector<double>& buffer) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + ((32 - address % 32) % 32) / sizeof(double);
}

}  // namespace

void LinkingSolver::prepare(Predictor& predictor, const ConformationSearch& search,
                            std::size_t maxdn) {
    predictor_ = &predictor;
    search_ = &search;
    table_ = &linking_grid_table();
    stored_ = maxdn <= BOUNDED_MAX_LENGTH;
    maxdn_ = maxdn;
    // Rows of one width for every prefix length: loops of a fixed trip count,
    // with zeros above the prefix that leave every value's bits unchanged.
    width_ = stored_ ? (maxdn + 3) / 4 * 4 : maxdn;
    const std::size_t bounded = std::min(maxdn, BOUNDED_MAX_LENGTH);
    factors_.assign(2 * width_, 0.0);
    for (std::size_t n = 0; n < bounded; ++n) {
        const double l = predictor.linking[n];
        factors_[n] = std::exp(-(PULL * (l * l)));
        factors_[width_ + n] = l;
    }
    // Stored: one row per prefix length, so a path that branches off at depth
    // u resumes from row u. Otherwise one row, updated in place.
    // Stored rows start on 32-byte boundaries: a row's vector stores and the
    // next visit's loads of it then never split a cache line. A stored row m
    // holds the run products, then the run sums.
    runs_.assign(stored_ ? 0 : maxdn, 0.0);
    sums_.assign(stored_ ? 0 : maxdn, 0.0);
    stored_rows_.assign(stored_ ? (maxdn + 1) * 2 * width_ + 4 : 0, 0.0);
    run_rows_ = aligned_rows(stored_rows_);
    // Coefficient rows, the denominator's then the numerator's: one pair per
    // length when stored (four lengths from any listed one load together:
    // up to maxdn + 3), else one pair of ROW entries.
    coefficients_.assign((stored_ ? (maxdn + 4) * 2 * width_ : 2 * ROW) + 4, 0.0);
    coefficient_rows_ = aligned_rows(coefficients_);
    static_assert(KEPT_PATH >= BOUNDED_MAX_LENGTH);
    kept_paths_.resize(stored_ ? (maxdn + 1) * KEPT_PATH : 0);
    // visit copies KEPT_PATH steps of the search's path whatever the length.
    if (stored_ && search.path().size() < KEPT_PATH) {
        throw InternalFailure("search path of " + std::to_string(search.path().size()) + " steps");
    }
    fallback_runs_.resize(stored_ ? maxdn : 0);
    fallback_sums_.resize(stored_ ? maxdn : 0);
    best_conformation_.reserve(maxdn);
    tolerance_ = 2.0 * (BOUNDED_ERROR + LITERAL_ERROR) * bound_scale;
    wide_ = wide_rows && __builtin_cpu_supports("avx2");
    extend_rows_ = stored_ ? extend_rows_for(wide_, width_) : nullptr;
    extend_paths_ = stored_ ? extend_paths_for(wide_, width_) : nullptr;
    unexpanded_ = 0;
    summed_ = 0;
    previous_best_ = GRID_LAST;
    older_best_ = GRID_LAST;
}

void LinkingSolver::start_window(const std::size_t* classes, std::size_t limit) {
    classes_ = classes;
    best_ = std::min(limit, GRID_LAST);
    best_length_ = 0;
    best_path_ = nullptr;
    visited_ = 0;
    unexpanded_ = 0;
    logs_for_ = 0;
}

namespace {

using Quad [[gnu::vector_size(4 * sizeof(double))]] = double;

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
[[gnu::always_inline]] inline void extend_paths_in(double* rows, const ConformationSearch& search,
                                                   const std::size_t* lengths,
                                                   const std::size_t* kept, std::size_t count,
                                                   const std::uint64_t* witness,
                                                   std::uint64_t resume, double* coefficients,
                                                   const double* factors) {
    using Rows = RowRegisters<V, G>;
    const auto steps = search.steps();
    Rows r;
    r.load(rows);  // row 0: zero
    std::size_t m = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t L = lengths[i];
        if (kept[i] != m) {
            m = kept[i];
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
void extend_paths_narrow(double* rows, const ConformationSearch& search, const std::size_t* lengths,
                         const std::size_t* kept, std::size_t count, const std::uint64_t* witness,
                         std::uint64_t resume, double* coefficients, const double* factors) {
    extend_paths_in<Pair, 2 * G>(rows, search, lengths, kept, count, witness, resume, coefficients,
                                 factors);
}

template <std::size_t G>
[[gnu::target("avx2")]] void extend_paths_wide(double* rows, const ConformationSearch& search,
                                               const std::size_t* lengths, const std::size_t* kept,
                                               std::size_t count, const std::uint64_t* witness,
                                               std::uint64_t resume, double* coefficients,
                                               const double* factors) {
    extend_paths_in<Quad, G>(rows, search, lengths, kept, count, witness, resume, coefficients,
                             factors);
}

template <std::size_t G>
void extend_rows_narrow(double* rows, const double* weights, std::size_t first, std::size_t last,
                        double* out, const double* factors) {
    extend_rows_in<Pair, 2 * G>(rows, weights, first, last, out, factors);
}

template <std::size_t G>
[[gnu::target("avx2")]] void extend_rows_wide(double* rows, const double* weights,
                                              std::size_t first, std::size_t last, double* out,
                                              const double* factors) {
    extend_rows_in<Quad, G>(rows, weights, first, last, out, factors);
}

// One function per row width (a multiple of 4 up to BOUNDED_MAX_LENGTH), by
// [wide][width / 4 - 1]: each keeps its rows in registers without a switch.
template <std::size_t... G>
constexpr std::array<std::array<ExtendRows, sizeof...(G)>, 2> extend_rows_table(
    std::index_sequence<G...>) {
    return {{{&extend_rows_narrow<G + 1>...}, {&extend_rows_wide<G + 1>...}}};
}

constexpr auto EXTEND_ROWS = extend_rows_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 4>());

ExtendRows extend_rows_for(bool wide, std::size_t width) { return EXTEND_ROWS[wide][width / 4 - 1]; }

template <std::size_t... G>
constexpr std::array<std::array<ExtendPaths, sizeof...(G)>, 2> extend_paths_table(
    std::index_sequence<G...>) {
    return {{{&extend_paths_narrow<G + 1>...}, {&extend_paths_wide<G + 1>...}}};
}

constexpr auto EXTEND_PATHS =
    extend_paths_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 4>());

ExtendPaths extend_paths_for(bool wide, std::size_t width) {
    return EXTEND_PATHS[wide][width / 4 - 1];
}

// A byte of conformation bits (step k at bit 7 - k) as eight steps.
constexpr auto EXPANDED_BYTE = [] {
    std::array<std::array<DiNucleotide, 8>, 256> table{};
    for (std::size_t v = 0; v < 256; ++v) {
        for (std::size_t k = 0; k < 8; ++k) table[v][k] = static_cast<DiNucleotide>((v >> (7 - k)) & 1);
    }
    return table;
}();

// The literal step in one row, in place: runs and sums of m steps become those
// of m + 1 with the weight w of step m.
void extend_in_place(double* runs, double* sums, double w, std::size_t m) {
    for (std::size_t i = m; i > 0; --i) runs[i] = w * runs[i - 1];
    runs[0] = w * 1.0;
    for (std::size_t i = 0; i < m; ++i) sums[i] = sums[i] + runs[i];
    sums[m] = 0.0 + runs[m];
}

// The shortest and longest of a non-empty set of lengths (bits below 64), and the set.
struct LengthRange {
    std::size_t lo, hi;
    std::uint64_t listed;
};

LengthRange range_of(std::uint64_t lengths) {
    return {static_cast<std::size_t>(std::countr_zero(lengths)),
            static_cast<std::size_t>(63 - std::countl_zero(lengths)), lengths};
}

// std::popcount without the instruction (baseline x86-64) is a library call.
inline std::uint64_t count_bits(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (v * 0x0101010101010101ULL) >> 56;
}

// The target linking difference of a length of L steps.
constexpr double target_of(std::size_t L) { return static_cast<double>(L) * 0.1785; }

// target_of for the bounded lengths, as a table.
constexpr auto TARGET = [] {
    std::array<double, BOUNDED_MAX_LENGTH + 4> target{};
    for (std::size_t L = 0; L < target.size(); ++L) target[L] = target_of(L);
    return target;
}();

// 1 / target_of(L): ranks lengths by expected linking over target without a
// division each. Only orders the lengths, so its rounding does not matter.
constexpr auto INVERSE_TARGET = [] {
    std::array<double, BOUNDED_MAX_LENGTH + 4> inverse{};
    for (std::size_t L = 1; L < inverse.size(); ++L) inverse[L] = 1.0 / target_of(L);
    return inverse;
}();

}  // namespace

// Run sums of a conformation that extends the previous one extend bit for
// bit: the literal sums add the run ending at the last step last.
void LinkingSolver::extend_run_sums(std::size_t steps, std::size_t unchanged) {
    const std::vector<double>& w = search_->weights();
    if (unchanged < summed_ || steps < summed_) summed_ = 0;
    for (std::size_t m = summed_; m < steps; ++m) extend_in_place(runs_.data(), sums_.data(), w[m], m);
    summed_ = steps;
}

void LinkingSolver::visit_unstored(std::size_t steps, std::size_t unchanged) {
    const std::size_t L = steps;
    extend_run_sums(steps, unchanged);
    logs_for_ = 0;
    double* den = coefficient_rows_;
    double* num = coefficient_rows_ + ROW;
    den_row_ = den;
    num_row_ = num;
    sums_row_ = sums_.data();
    path_row_ = search_->path().data();
    if (L <= BOUNDED_MAX_LENGTH) {
        for (std::size_t n = 0; n < L; ++n) {
            den[n] = sums_[n] * factors_[n];
            num[n] = den[n] * predictor_->linking[n];
        }
        // Newton steps read coefficients in groups of four (ROW is a multiple of four).
        for (std::size_t n = L; n % 4 != 0; ++n) den[n] = num[n] = 0.0;
    }
    solve(L);
}

void LinkingSolver::visit_witnesses(const std::size_t* lengths, const std::size_t* kept,
                                    std::size_t count, const std::uint64_t* witness) {
    // A length that branches off below the end of the one before resumes
    // from the row where they part.
    std::uint64_t resume = 0;
    for (std::size_t i = 1; i < count; ++i) {
        resume |= static_cast<std::uint64_t>(kept[i] < lengths[i - 1]) << kept[i];
    }
    extend_paths_(run_rows_, *search_, lengths, kept, count, witness, resume, coefficient_rows_,
                  factors_.data());
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t L = lengths[i];
        kept_bits_[L] = witness[L];
        visited_ |= std::uint64_t{1} << L;
    }
    unexpanded_ = visited_;
    counts.lengths += count;
    // Rows past the resume points are not stored: visit starts afresh.
    summed_ = 0;
}

void LinkingSolver::expand_path(std::size_t L) {
    const std::uint64_t bits = kept_bits_[L];
    DiNucleotide* path = kept_paths_.data() + L * KEPT_PATH;
    for (std::size_t b = 0; b < KEPT_PATH / 8; ++b) {
        std::memcpy(path + 8 * b, EXPANDED_BYTE[(bits >> (56 - 8 * b)) & 0xff].data(), 8);
    }
    unexpanded_ &= ~(std::uint64_t{1} << L);
}

void LinkingSolver::select(std::size_t L) {
    if ((unexpanded_ >> L & 1) != 0) expand_path(L);
    den_row_ = coefficient_rows_ + L * 2 * width_;
    num_row_ = den_row_ + width_;
    sums_row_ = nullptr;  // rebuilt from the kept path if the fallback needs them
    path_row_ = kept_paths_.data() + L * KEPT_PATH;
}

// First the length most likely to win (the highest expected linking against
// its target at the previous position's best), then the others fall to one
// bounded comparison each against an already low best.
void LinkingSolver::finish_window() {
    if (!stored_ || visited_ == 0) return;
    // Under a threshold's bound most windows have no length that can reach it.
    if (best_ < GRID_LAST) {
        drop_losers(visited_);
        if (visited_ == 0) return;
    }
    // best_ holds the bound of start_window: nothing at or above it can win.
    const std::size_t j0 = std::min(previous_best_ < GRID_LAST ? previous_best_ : GRID_LAST - 1,
                                    best_ > 0 ? best_ - 1 : 0);
    // Lengths proven to miss their target at j0: they miss it everywhere below.
    std::uint64_t below_j0 = 0;
    const LengthRange range = range_of(visited_);
    GridPowers at_j0;
    powers_at(j0, at_j0);
    // The length furthest above its target is the likeliest to cross it
    // first; the order only decides how much is dropped unsolved. Chosen
    // without branches: which length leads is data, not a pattern.
    std::size_t first = 0;
    double first_ratio = 0.0;
    double first_value = 0.0;
    for (std::size_t at = range.lo; at <= range.hi; at += 4) {
        double values[4];
        values4(at, at_j0, values);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t L = at + k;
            const bool listed = (range.listed >> L & 1) != 0;
            const bool below = misses(values[k], TARGET[L]);
            below_j0 |= static_cast<std::uint64_t>(listed & below) << L;
            const double ratio = values[k] * INVERSE_TARGET[L];
            const bool better = listed & ((first == 0) | (ratio > first_ratio));
            first = better ? L : first;
            first_ratio = better ? ratio : first_ratio;
            first_value = better ? values[k] : first_value;
        }
    }
    const double c = TARGET[first];
    const Probe first_probe{decision(first_value, c), first_value / c};
    select(first);
    if (first_probe.decision == Decision::Unknown) {
        ++counts.exact;
        solve_by_bisection(first, c, -1, GRID_LAST + 1);
    } else {
        ++counts.bounded;
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(j0);
        if (first_probe.decision == Decision::Reached) {
            find_crossing(first, c, j0, first_probe, -1, j);
        } else {
            find_crossing(first, c, j0, first_probe, j, GRID_LAST + 1);
        }
    }

    // The first length wins most windows: its score's entry loads while the
    // others are dropped.
    prefetch_score(best_);

    // Missing at j0 settles a length whose last winning point is not above it:
    // best_ for the lengths below best_length_, one below for the others.
    const std::uint64_t shorter = (std::uint64_t{1} << best_length_) - 1;
    const std::uint64_t past = (last_win(0) <= j0 ? shorter : 0) |
                               (last_win(best_length_) <= j0 ? ~shorter : 0);
    std::uint64_t others = visited_ & ~(std::uint64_t{1} << first);
    const std::uint64_t settled = others & below_j0 & past;
    counts.dropped += count_bits(settled);
    others &= ~settled;
    drop_losers(others);
    for (; others != 0; others &= others - 1) {
        const std::size_t L = static_cast<std::size_t>(std::countr_zero(others));
        select(L);
        solve(L);
    }
    previous_best_ = older_best_;
    older_best_ = best_;
}

void LinkingSolver::drop_losers(std::uint64_t& lengths) {
    if (lengths == 0) return;
    const LengthRange range = range_of(lengths);
    // A length can still win at best_ if shorter than best_length_, else one
    // point below. Missing at best_ proves a miss at the point below as well,
    // so one point serves them all; the few that reach the target just at
    // best_ go on to solve's own test.
    GridPowers at_best;
    powers_at(last_win(0), at_best);
    // At grid point 0 only lengths shorter than the best's can still win.
    std::uint64_t dropped = best_ == 0 ? ~((std::uint64_t{1} << best_length_) - 1) : 0;
    for (std::size_t at = range.lo; at <= range.hi; at += 4) {
        double values[4];
        values4(at, at_best, values);
        for (std::size_t k = 0; k < 4; ++k) {
            const bool below = misses(values[k], TARGET[at + k]);
            dropped |= static_cast<std::uint64_t>(below) << (at + k);
        }
    }
    dropped &= lengths;
    counts.bounded += count_bits(dropped);
    counts.dropped += count_bits(dropped);
    lengths &= ~dropped;
}

LinkingSolver::Decision LinkingSolver::bounded(std::size_t L, std::size_t j, double c) const {
    if (L > BOUNDED_MAX_LENGTH) return Decision::Unknown;
    const LinkingGridPoint point = table_->at(j);
    const double q = point.q;
    double d = den_row_[L - 1];
    double n = num_row_[L - 1];
    for (std::size_t k = L - 1; k-- > 0;) {
        d = den_row_[k] + q * d;
        n = num_row_[k] + q * n;
    }
    const double value = (q * n) / (point.no_z + q * d);
    return decision(value, c);
}

// The literal run sums of the kept conformation of length L: the stored
// rows may have been overwritten by a longer length's branch since.
const double* LinkingSolver::literal_sums(std::size_t L) {
    const EnergyTable& table = *predictor_->expdbzed;
    for (std::size_t m = 0; m < L; ++m) {
        const std::optional<DiNucleotide> previous =
            m > 0 ? std::optional<DiNucleotide>(path_row_[m - 1]) : std::nullopt;
        const double w = table[transition_row(path_row_[m], previous)][classes_[m]];
        extend_in_place(fallback_runs_.data(), fallback_sums_.data(), w, m);
    }
    return fallback_sums_.data();
}

double LinkingSolver::exact(std::size_t L, double x) {
    if (logs_for_ != L) {
        const double* sums = sums_row_ != nullptr ? sums_row_ : literal_sums(L);
        for (std::size_t n = 0; n < L; ++n) predictor_->log_sums[n] = std::log(sums[n]);
        logs_for_ = L;
    }
    return predictor_->expected_linking(L, x);
}

namespace {

// The dot product of a coefficient row with a power row over `groups` groups
// of four, in SSE2 lanes: each of a group's four places sums its terms in
// order, then (place 0 + place 2) + (place 1 + place 3), as values4_in's
// AVX2 lanes do.
inline double dot_narrow(const double* row, const double* w, std::size_t groups) {
    Pair low = pair_of(0.0);
    Pair high = pair_of(0.0);
    for (std::size_t g = 0; g < groups; ++g) {
        Pair a0, a1, b0, b1;
        std::memcpy(&a0, row + 4 * g, sizeof a0);
        std::memcpy(&a1, row + 4 * g + 2, sizeof a1);
        std::memcpy(&b0, w + 4 * g, sizeof b0);
        std::memcpy(&b1, w + 4 * g + 2, sizeof b1);
        low = low + a0 * b0;
        high = high + a1 * b1;
    }
    const Pair both = low + high;
    return both[0] + both[1];
}

// Bounded values of the four rows den + k * stride (and num's) at one grid
// point, over `groups` groups of four; the same bits in either lane width.
template <class V>
[[gnu::always_inline]] inline void values4_in(const double* den, const double* num,
                                              std::size_t stride, std::size_t groups,
                                              const GridPowers& p, double* out) {
    if constexpr (sizeof(V) == 4 * sizeof(double)) {
        V d[4] = {};
        V n[4] = {};
        for (std::size_t g = 0; g < groups; ++g) {
            V w;
            std::memcpy(&w, p.q + 4 * g, sizeof w);
            for (std::size_t k = 0; k < 4; ++k) {
                V a, b;
                std::memcpy(&a, den + k * stride + 4 * g, sizeof a);
                std::memcpy(&b, num + k * stride + 4 * g, sizeof b);
                d[k] = d[k] + a * w;
                n[k] = n[k] + b * w;
            }
        }
        // (lane 0 + lane 2) + (lane 1 + lane 3) of all four at once.
        V folded[2];
        for (std::size_t h = 0; h < 2; ++h) {
            const V* x = h == 0 ? d : n;
            const V s01 = __builtin_shufflevector(x[0], x[1], 0, 1, 4, 5) +
                          __builtin_shufflevector(x[0], x[1], 2, 3, 6, 7);
            const V s23 = __builtin_shufflevector(x[2], x[3], 0, 1, 4, 5) +
                          __builtin_shufflevector(x[2], x[3], 2, 3, 6, 7);
            folded[h] = __builtin_shufflevector(s01, s23, 0, 2, 4, 6) +
                        __builtin_shufflevector(s01, s23, 1, 3, 5, 7);
        }
        const V dens = folded[0];
        const V nums = folded[1];
        const V t{p.no_z, p.no_z, p.no_z, p.no_z};
        const V value = nums / (t + dens);
        std::memcpy(out, &value, sizeof value);
    } else {
        for (std::size_t k = 0; k < 4; ++k) {
            const double dk = dot_narrow(den + k * stride, p.q, groups);
            const double nk = dot_narrow(num + k * stride, p.q, groups);
            out[k] = nk / (p.no_z + dk);
        }
    }
}

void values4_narrow(const double* den, const double* num, std::size_t stride,
                    std::size_t groups, const GridPowers& p, double* out) {
    values4_in<Pair>(den, num, stride, groups, p, out);
}

[[gnu::target("avx2")]] void values4_wide(const double* den, const double* num,
                                          std::size_t stride, std::size_t groups,
                                          const GridPowers& p, double* out) {
    values4_in<Quad>(den, num, stride, groups, p, out);
}

}  // namespace

void LinkingSolver::powers_at(std::size_t j, GridPowers& out) const {
    const LinkingGridPoint point = table_->at(j);
    const double q = point.q;
    const double q2 = q * q;
    const double q4 = q2 * q2;
    out.no_z = point.no_z;
    // q^(4g + k + 1) = q^(4(g - 1) + k + 1) q^4, two lanes at a time.
    Pair low{q, q2};
    Pair high{q2 * q, q4};
    const Pair step = pair_of(q4);
    for (std::size_t n = 0; n < width_; n += 4) {
        if (n > 0) {
            low = low * step;
            high = high * step;
        }
        std::memcpy(out.q + n, &low, sizeof low);
        std::memcpy(out.q + n + 2, &high, sizeof high);
    }
}

namespace {

// ln r to steer probes (Newton's steps, chords), without branches: a series
// in u = r - 1 near 1 (error below 2e-7 for |u| < 0.1), where the last steps
// need it; farther out, the exponent and a cubic in the mantissa (within
// 1e-3), as a far step only has to land near. Positive normal r only.
inline double step_log(double r) {
    const double u = r - 1.0;
    const double u2 = u * u;
    const double near = u * (1.0 - 0.5 * u) + u2 * u * ((1.0 / 3.0 - 0.25 * u) + 0.2 * u2);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(r);
    const double e = static_cast<double>(static_cast<std::int64_t>(bits >> 52) - 1023);
    const double t =
        std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL) - 1.0;
    const double log2_m = t * (1.4234941842161168 + t * (-0.5877692379833906 + t * 0.16558987718493334));
    const double far = (e + log2_m) * 0.6931471805599453;
    return std::fabs(u) < 0.1 ? near : far;
}

// Newton's step toward the crossing of the selected length at grid point
// (q, t): with d_n = num_n - c den_n the target is met where
// A = sum_{d_n > 0} d_n q^(n+1) equals B = c t - sum_{d_n < 0} d_n q^(n+1).
// ln A - ln B is close to linear in x, where ln(expected) bends sharply as
// the no-Z term gives way, so a few steps from far away land on the grid
// point. Only steers probes: nothing here decides a comparison.
template <class V>
[[gnu::always_inline]] inline double crossing_step_in(const double* den, const double* num,
                                                      std::size_t groups, double q, double t,
                                                      double c) {
    constexpr std::size_t LANES = sizeof(V) / sizeof(double);
    // Powers q^(n+1) in registers, LANES at a time, in short chains.
    const double q2 = q * q;
    const double q4 = q2 * q2;
    V w;
    V index;
    if constexpr (LANES == 4) {
        w = V{q, q2, q2 * q, q4};
        index = V{1.0, 2.0, 3.0, 4.0};
    } else {
        w = V{q, q2};
        index = V{1.0, 2.0};
    }
    const double stride = LANES == 4 ? q4 : q2;
    V pos{}, pos_n{}, neg{}, neg_n{};
    const V zero{};
    for (std::size_t g = 0; g < groups * 4; g += LANES) {
        V a, b;
        std::memcpy(&a, den + g, sizeof a);
        std::memcpy(&b, num + g, sizeof b);
        const V term = (b - c * a) * w;
        const V up = term > zero ? term : zero;
        const V down = term - up;
        pos = pos + up;
        pos_n = pos_n + up * index;
        neg = neg + down;
        neg_n = neg_n + down * index;
        w = w * stride;
        index = index + static_cast<double>(LANES);
    }
    Pair sums[2];  // (A, -sum down), (A', -sum n down)
    if constexpr (LANES == 4) {
        const V x = __builtin_shufflevector(pos, neg, 0, 1, 4, 5) +
                    __builtin_shufflevector(pos, neg, 2, 3, 6, 7);
        const V y = __builtin_shufflevector(pos_n, neg_n, 0, 1, 4, 5) +
                    __builtin_shufflevector(pos_n, neg_n, 2, 3, 6, 7);
        sums[0] = Pair{x[0] + x[1], x[2] + x[3]};
        sums[1] = Pair{y[0] + y[1], y[2] + y[3]};
    } else {
        sums[0] = Pair{pos[0] + pos[1], neg[0] + neg[1]};
        sums[1] = Pair{pos_n[0] + pos_n[1], neg_n[0] + neg_n[1]};
    }
    const double ct = c * t;
    const double A = sums[0][0];
    const double B = ct - sums[0][1];
    const double A1 = Q_SLOPE * sums[1][0];
    const double B1 = -(Q_SLOPE * sums[1][1]) - NO_Z_SLOPE * ct;
    if (!(A > 0.0 && B > 0.0)) return std::nan("");
    // x step -ln(A/B) / (A'/A - B'/B), in grid points; both divisions at once.
    const double scale = (A * B) / ((A1 * B - B1 * A) * GRID_STEP);
    return -step_log(A / B) * scale;
}

double crossing_step_narrow(const double* den, const double* num, std::size_t groups,
                            double q, double t, double c) {
    return crossing_step_in<Pair>(den, num, groups, q, t, c);
}

[[gnu::target("avx2")]] double crossing_step_wide(const double* den, const double* num,
                                                  std::size_t groups, double q, double t,
                                                  double c) {
    return crossing_step_in<Quad>(den, num, groups, q, t, c);
}

}  // namespace

double LinkingSolver::crossing_estimate(std::size_t L, double c, std::size_t at,
                                        std::ptrdiff_t below, std::ptrdiff_t reached) const {
    // Rows are zero from L to the next multiple of four.
    const std::size_t groups = (L + 3) / 4;
    const double low = static_cast<double>(below + 1);
    const double high = static_cast<double>(std::min<std::ptrdiff_t>(reached, GRID_LAST));
    double j = static_cast<double>(at);
    for (int step = 0; step < 8; ++step) {
        const LinkingGridPoint point = table_->at(static_cast<std::size_t>(static_cast<std::int64_t>(j)));
        const double move =
            wide_ ? crossing_step_wide(den_row_, num_row_, groups, point.q, point.no_z, c)
                  : crossing_step_narrow(den_row_, num_row_, groups, point.q, point.no_z, c);
        if (!std::isfinite(move)) return std::nan("");
        const double next = j + move;
        // Steps shrink quadratically: once one is short, the estimate stands
        // (on the grid point in over 99 % of crossings).
        if (std::fabs(move) < 64.0) return next;
        // Rounded to the nearest point (non-negative: truncation rounds down).
        j = static_cast<double>(static_cast<std::int64_t>(std::clamp(next, low, high) + 0.5));
    }
    return std::nan("");
}

void LinkingSolver::values4(std::size_t first, const GridPowers& p, double* out) const {
    const double* den = coefficient_rows_ + first * 2 * width_;
    const double* num = den + width_;
    if (wide_) {
        values4_wide(den, num, 2 * width_, width_ / 4, p, out);
    } else {
        values4_narrow(den, num, 2 * width_, width_ / 4, p, out);
    }
}

void LinkingSolver::probes(std::size_t L, const std::size_t* points, std::size_t count, double c,
                           Probe* out) const {
    const double* const den = den_row_;
    const double* const num = num_row_;
    Pair q, t;
    for (std::size_t k = 0; k < 2; ++k) {
        const LinkingGridPoint point = table_->at(points[std::min(k, count - 1)]);
        q[k] = point.q;
        t[k] = point.no_z;
    }
    // Horner in q^2 over the even and the odd coefficients: two chains of
    // half the length. A row is zero above its length, so an odd length
    // reads one zero.
    const Pair Q = q * q;
    Pair de = pair_of(0.0), dod = de, ne = de, no = de;
    for (std::size_t m = (L + 1) / 2; m-- > 0;) {
        de = pair_of(den[2 * m]) + Q * de;
        dod = pair_of(den[2 * m + 1]) + Q * dod;
        ne = pair_of(num[2 * m]) + Q * ne;
        no = pair_of(num[2 * m + 1]) + Q * no;
    }
    const Pair d = de + q * dod;
    const Pair n = ne + q * no;
    const Pair value = (q * n) / (t + q * d);
    for (std::size_t k = 0; k < count; ++k) out[k] = Probe{decision(value[k], c), value[k] / c};
}

LinkingSolver::Probe LinkingSolver::bounded_probe(std::size_t L, std::size_t j,
                                                 double c) const {
    Probe probe;
    probes(L, &j, 1, c, &probe);
    return probe;
}

void LinkingSolver::take(std::size_t j, std::size_t L) {
    if (!could_win(j, L)) return;
    best_ = j;
    best_length_ = L;
    if (stored_) {
        best_path_ = path_row_;
        return;
    }
    best_conformation_.assign(path_row_, path_row_ + L);
    best_path_ = best_conformation_.data();
}

// With the target proven missed at `below` and reached at `below` + 1, every
// literal comparison is decided by monotonicity: f10 > 0, f50 < 0, and the
// bisection from 50 ends exactly at `below` + 1.
void LinkingSolver::find_crossing(std::size_t L, double c, std::size_t at, Probe probe,
                                  std::ptrdiff_t below, std::ptrdiff_t reached) {
    const std::ptrdiff_t top = GRID_LAST;
    double j = static_cast<double>(at);
    // expected / c at the ends of the bracket, once probed.
    double below_ratio = std::nan("");
    double reached_ratio = std::nan("");
    if (static_cast<std::ptrdiff_t>(at) == below) below_ratio = probe.ratio;
    if (static_cast<std::ptrdiff_t>(at) == reached) reached_ratio = probe.ratio;
    for (int round = 0; reached - below > 1; ++round) {
        if (!could_win(static_cast<std::size_t>(below + 1), L)) return;
        const double low = static_cast<double>(below);
        const double high = static_cast<double>(std::min(reached, top + 1));
        double estimate =
            round < 12 ? crossing_estimate(L, c, static_cast<std::size_t>(j), below, reached)
                       : std::nan("");
        // Where Newton fails, the chord between probed ends, else halving.
        const bool bracketed = below_ratio > 0.0 && below_ratio < 1.0 && reached_ratio > 1.0;
        if (!(estimate > low && estimate < high) && round < 12 && bracketed) {
            const double below_gap = step_log(below_ratio);
            const double reached_gap = step_log(reached_ratio);
            estimate = low + (high - low) * (-below_gap / (reached_gap - below_gap));
        }
        if (!(estimate > low && estimate < high)) {
            estimate = round < 12 && std::isfinite(estimate)
                           ? std::clamp(estimate, low + 0.5, high - 0.5)
                           : 0.5 * (low + high);
        }
        // The crossing's grid point is the first at or above the estimate:
        // probe it and its lower neighbour together.
        const std::ptrdiff_t upper =
            std::clamp(static_cast<std::ptrdiff_t>(std::ceil(estimate)), below + 1,
                       std::min(reached, top));
        const std::ptrdiff_t lower = upper - 1;
        std::size_t points[2];
        std::size_t count = 0;
        if (lower > below) points[count++] = static_cast<std::size_t>(lower);
        if (upper < reached) points[count++] = static_cast<std::size_t>(upper);
        if (count == 0) points[count++] = static_cast<std::size_t>(upper);
        Probe out[2];
        probes(L, points, count, c, out);
        for (std::size_t k = 0; k < count; ++k) {
            const std::ptrdiff_t at_k = static_cast<std::ptrdiff_t>(points[k]);
            if (out[k].decision == Decision::Unknown) {
                ++counts.exact;
                solve_by_bisection(L, c, below, reached);
                return;
            }
            ++counts.bounded;
            if (out[k].decision == Decision::Below) {
                if (at_k == top) return;  // missed at 50: f50 > 0 and f10 > 0 give 50
                below = std::max(below, at_k);
                if (below == at_k) below_ratio = out[k].ratio;
            } else {
                reached = std::min(reached, at_k);
                if (reached == at_k) reached_ratio = out[k].ratio;
            }
        }
        if (below >= reached) {  // not monotone: cannot happen with proven decisions
            solve_by_bisection(L, c, -1, GRID_LAST + 1);
            return;
        }
        // Continue from the probe nearest the crossing.
        const std::size_t nearest = count == 2 && out[0].decision == Decision::Reached ? 0
                                    : count == 2                                      ? 1
                                                                                      : 0;
        j = static_cast<double>(points[nearest]);
    }
    if (below < 0) return;  // reached at 10: f10 < 0 and f50 < 0 give 50
    take(static_cast<std::size_t>(reached), L);
}

void LinkingSolver::solve(std::size_t L) {
    const double c = target_of(L);
    if (L > BOUNDED_MAX_LENGTH) {
        solve_by_bisection(L, c, -1, GRID_LAST + 1);
        return;
    }
    if (best_ == 0 && !(L < best_length_)) {
        ++counts.dropped;
        return;
    }
    // The largest grid point at which this length would still win: if the
    // target is missed there, it is missed at every point below.
    const std::size_t last = last_win(L);
    const Probe probe = bounded_probe(L, last, c);
    if (probe.decision == Decision::Below) {
        ++counts.bounded;
        ++counts.dropped;
        return;
    }
    if (probe.decision == Decision::Reached) {
        ++counts.bounded;
        find_crossing(L, c, last, probe, -1, static_cast<std::ptrdiff_t>(last));
        return;
    }
    ++counts.exact;
    solve_by_bisection(L, c, -1, GRID_LAST + 1);
}

// The literal bisection, each comparison decided by a proof where one is at
// hand. `below` and `reached` are grid indices already proven.
void LinkingSolver::solve_by_bisection(std::size_t L, double c, std::ptrdiff_t below,
                                       std::ptrdiff_t reached) {
    auto decide = [&](std::size_t j) -> Decision {
        if (static_cast<std::ptrdiff_t>(j) <= below) return Decision::Below;
        if (static_cast<std::ptrdiff_t>(j) >= reached) return Decision::Reached;
        const Decision d = bounded(L, j, c);
        if (d == Decision::Below) below = static_cast<std::ptrdiff_t>(j);
        if (d == Decision::Reached) reached = static_cast<std::ptrdiff_t>(j);
        if (d == Decision::Unknown) {
            ++counts.exact;
        } else {
            ++counts.bounded;
        }
        return d;
    };

    // Signs of f10 = c - E(10) and f50 = c - E(50).
    bool start_low;
    const Decision at10 = decide(0);
    const Decision at50 = at10 == Decision::Below ? decide(GRID_LAST) : Decision::Unknown;
    if (at10 == Decision::Reached) return;  // both f negative: 50
    if (at10 == Decision::Below && at50 == Decision::Below) return;  // both positive: 50
    if (at10 == Decision::Below && at50 == Decision::Reached) {
        start_low = false;
    } else {
        const double f10 = c - exact(L, 10.0);
        const double f50 = c - exact(L, 50.0);
        if (f50 * f10 >= 0.0) return;
        start_low = f10 < 0.0;
    }

    std::size_t r = start_low ? 0 : GRID_LAST;
    for (std::size_t step = GRID_LAST / 2;; step /= 2) {
        const std::size_t j = start_low ? r + step : r - step;
        const Decision d = decide(j);
        bool reaches;
        if (d == Decision::Unknown) {
            reaches = c <= exact(L, grid_point(j));
        } else {
            reaches = d == Decision::Reached;
        }
        if (reaches) r = j;
        if (step == 1) break;
        // The remaining half-steps sum to step - 1 grid points.
        const std::size_t lowest = start_low ? r : r - (step - 1);
        if (!could_win(lowest, L)) return;
    }
    take(r, L);
}

}  // namespace tavelin
