#include "tavelin/predictor/linking_solver.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "tavelin/internal_failure.hpp"

namespace tavelin {

namespace {

constexpr std::size_t ROW = BOUNDED_MAX_LENGTH;  // the unstored row

// The first element of `buffer` on a 32-byte boundary (4 spare elements).
double* aligned_rows(std::vector<double>& buffer) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + ((32 - address % 32) % 32) / sizeof(double);
}

// A byte of conformation bits (step k at bit 7 - k) as eight steps.
constexpr auto EXPANDED_BYTE = [] {
    std::array<std::array<DiNucleotide, 8>, 256> table{};
    for (std::size_t v = 0; v < 256; ++v) {
        for (std::size_t k = 0; k < 8; ++k) table[v][k] = static_cast<DiNucleotide>((v >> (7 - k)) & 1);
    }
    return table;
}();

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

// target() for the bounded lengths, as a table.
constexpr auto TARGET = [] {
    std::array<double, BOUNDED_MAX_LENGTH + 4> targets{};
    for (std::size_t L = 0; L < targets.size(); ++L) targets[L] = target(L);
    return targets;
}();

// 1 / target(L): ranks lengths by expected linking over target without a
// division each. Only orders the lengths, so its rounding does not matter.
constexpr auto INVERSE_TARGET = [] {
    std::array<double, BOUNDED_MAX_LENGTH + 4> inverse{};
    for (std::size_t L = 1; L < inverse.size(); ++L) inverse[L] = 1.0 / target(L);
    return inverse;
}();

}  // namespace

void LinkingSolver::prepare(const ConformationSearch& search, const EnergyTable& expdbzed,
                            std::size_t maxdn, const TestSwitches& switches) {
    search_ = &search;
    expdbzed_ = &expdbzed;
    fill_linking(linking_, maxdn);
    log_sums_.resize(maxdn, 0.0);
    exponents_.resize(maxdn, 0.0);
    stored_ = maxdn <= BOUNDED_MAX_LENGTH;
    maxdn_ = maxdn;
    // Rows of one width for every prefix length: loops of a fixed trip count,
    // with zeros above the prefix that leave every value's bits unchanged.
    width_ = stored_ ? (maxdn + 3) / 4 * 4 : maxdn;
    const Isa isa = kernel_isa(switches.sse2_rows);
    bounded_.prepare(width_, switches.bound_scale, isa);
    const std::size_t bounded = std::min(maxdn, BOUNDED_MAX_LENGTH);
    factors_.assign(2 * width_, 0.0);
    for (std::size_t n = 0; n < bounded; ++n) {
        const double l = linking_[n];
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
    kernels_ = stored_ ? run_row_kernels(isa, width_) : RunRowKernels{};
    unexpanded_ = 0;
    summed_ = 0;
    previous_best_ = GRID_LAST;
    older_best_ = GRID_LAST;
}

void LinkingSolver::start_window(const std::size_t* classes, std::size_t limit) {
    classes_ = classes;
    best_ = BestSoFar{std::min(limit, GRID_LAST), 0};
    best_path_ = nullptr;
    visited_ = 0;
    unexpanded_ = 0;
    logs_for_ = 0;
}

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
    if (L <= BOUNDED_MAX_LENGTH) {
        for (std::size_t n = 0; n < L; ++n) {
            den[n] = sums_[n] * factors_[n];
            num[n] = den[n] * linking_[n];
        }
        // Newton steps read coefficients in groups of four (ROW is a multiple of four).
        for (std::size_t n = L; n % 4 != 0; ++n) den[n] = num[n] = 0.0;
    }
    solve(LengthRows{L, den, num, sums_.data(), search_->path().data()});
}

void LinkingSolver::visit_witnesses(const std::size_t* lengths, const std::size_t* kept,
                                    std::size_t count, const std::uint64_t* witness,
                                    std::uint64_t resume, std::uint64_t listed) {
    kernels_.paths(run_rows_, search_->steps(), lengths, kept, count, witness, resume,
                   coefficient_rows_, factors_.data());
    witness_ = witness;
    visited_ |= listed;
    unexpanded_ = visited_;
    counts_.lengths += count;
    // Rows past the resume points are not stored: visit starts afresh.
    summed_ = 0;
}

void LinkingSolver::expand_path(std::size_t L) {
    const std::uint64_t bits = witness_[L];
    DiNucleotide* path = kept_paths_.data() + L * KEPT_PATH;
    for (std::size_t b = 0; b < KEPT_PATH / 8; ++b) {
        std::memcpy(path + 8 * b, EXPANDED_BYTE[(bits >> (56 - 8 * b)) & 0xff].data(), 8);
    }
    unexpanded_ &= ~(std::uint64_t{1} << L);
}

LengthRows LinkingSolver::select(std::size_t L) {
    if ((unexpanded_ >> L & 1) != 0) expand_path(L);
    const double* den = coefficient_rows_ + L * 2 * width_;
    // No literal sums: rebuilt from the kept path if the fallback needs them.
    return LengthRows{L, den, den + width_, nullptr, kept_paths_.data() + L * KEPT_PATH};
}

// First the length most likely to win (the highest expected linking against
// its target at the previous position's best), then the others fall to one
// bounded comparison each against an already low best.
void LinkingSolver::finish_window() {
    if (!stored_ || visited_ == 0) return;
    // Under a threshold's bound most windows have no length that can reach it.
    if (best_.index < GRID_LAST) {
        drop_losers(visited_);
        if (visited_ == 0) return;
    }
    // best_ holds the bound of start_window: nothing at or above it can win.
    const std::size_t j0 =
        std::min(previous_best_ < GRID_LAST ? previous_best_ : GRID_LAST - 1,
                 best_.index > 0 ? best_.index - 1 : 0);
    // Lengths proven to miss their target at j0: they miss it everywhere below.
    std::uint64_t below_j0 = 0;
    const LengthRange range = range_of(visited_);
    GridPowers at_j0;
    bounded_.powers_at(j0, at_j0);
    // The length furthest above its target is the likeliest to cross it
    // first; the order only decides how much is dropped unsolved. Chosen
    // without branches: which length leads is data, not a pattern.
    std::size_t first = 0;
    double first_ratio = 0.0;
    double first_value = 0.0;
    for (std::size_t at = range.lo; at <= range.hi; at += 4) {
        double values[4];
        bounded_.values4(coefficient_rows_ + at * 2 * width_, at_j0, values);
        below_j0 |= static_cast<std::uint64_t>(bounded_.misses4(values, TARGET.data() + at)) << at;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t L = at + k;
            const bool listed = (range.listed >> L & 1) != 0;
            const double ratio = values[k] * INVERSE_TARGET[L];
            const bool better = listed & ((first == 0) | (ratio > first_ratio));
            first = better ? L : first;
            first_ratio = better ? ratio : first_ratio;
            first_value = better ? values[k] : first_value;
        }
    }
    const double c = TARGET[first];
    const Probe first_probe{bounded_.decision(first_value, c), first_value / c};
    const LengthRows rows = select(first);
    if (first_probe.decision == Decision::Unknown) {
        ++counts_.exact;
        solve_by_bisection(rows, c, -1, GRID_LAST + 1);
    } else {
        ++counts_.bounded;
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(j0);
        const bool reached = first_probe.decision == Decision::Reached;
        settle(rows, c,
               find_crossing(bounded_, rows, c, j0, first_probe, reached ? -1 : j,
                             reached ? j : GRID_LAST + 1, best_, counts_));
    }

    // The first length wins most windows: its score's entry loads while the
    // others are dropped.
    prefetch_score(best_.index);

    // Missing at j0 settles a length whose last winning point is not above it:
    // best_ for the lengths below its length, one below for the others.
    const std::uint64_t shorter = (std::uint64_t{1} << best_.length) - 1;
    const std::uint64_t past = (best_.last_win(0) <= j0 ? shorter : 0) |
                               (best_.last_win(best_.length) <= j0 ? ~shorter : 0);
    std::uint64_t others = visited_ & ~(std::uint64_t{1} << first);
    const std::uint64_t settled = others & below_j0 & range.listed & past;
    counts_.dropped += count_bits(settled);
    others &= ~settled;
    drop_losers(others);
    for (; others != 0; others &= others - 1) {
        const std::size_t L = static_cast<std::size_t>(std::countr_zero(others));
        solve(select(L));
    }
    previous_best_ = older_best_;
    older_best_ = best_.index;
}

void LinkingSolver::drop_losers(std::uint64_t& lengths) {
    if (lengths == 0) return;
    const LengthRange range = range_of(lengths);
    // A length can still win at the best point if shorter than the best's,
    // else one point below. Missing at the best point proves a miss at the
    // point below as well, so one point serves them all; the few that reach
    // the target just there go on to solve's own test.
    GridPowers at_best;
    bounded_.powers_at(best_.last_win(0), at_best);
    // At grid point 0 only lengths shorter than the best's can still win.
    std::uint64_t dropped = best_.index == 0 ? ~((std::uint64_t{1} << best_.length) - 1) : 0;
    for (std::size_t at = range.lo; at <= range.hi; at += 4) {
        double values[4];
        bounded_.values4(coefficient_rows_ + at * 2 * width_, at_best, values);
        dropped |= static_cast<std::uint64_t>(bounded_.misses4(values, TARGET.data() + at)) << at;
    }
    dropped &= lengths;
    counts_.bounded += count_bits(dropped);
    counts_.dropped += count_bits(dropped);
    lengths &= ~dropped;
}

void LinkingSolver::take(std::size_t j, const LengthRows& rows) {
    if (!best_.could_win(j, rows.L)) return;
    best_ = BestSoFar{j, rows.L};
    if (stored_) {
        best_path_ = rows.path;
        return;
    }
    best_conformation_.assign(rows.path, rows.path + rows.L);
    best_path_ = best_conformation_.data();
}

void LinkingSolver::settle(const LengthRows& rows, double c, const Crossing& crossing) {
    switch (crossing.kind) {
    case Crossing::Kind::None:
        return;
    case Crossing::Kind::Found:
        take(crossing.at, rows);
        return;
    case Crossing::Kind::Bisect:
        solve_by_bisection(rows, c, crossing.below, crossing.reached);
        return;
    }
}

void LinkingSolver::solve(const LengthRows& rows) {
    const std::size_t L = rows.L;
    const double c = target(L);
    if (L > BOUNDED_MAX_LENGTH) {
        solve_by_bisection(rows, c, -1, GRID_LAST + 1);
        return;
    }
    if (best_.index == 0 && !(L < best_.length)) {
        ++counts_.dropped;
        return;
    }
    // The largest grid point at which this length would still win: if the
    // target is missed there, it is missed at every point below.
    const std::size_t last = best_.last_win(L);
    const Probe probe = bounded_.probe(rows, last, c);
    if (probe.decision == Decision::Below) {
        ++counts_.bounded;
        ++counts_.dropped;
        return;
    }
    if (probe.decision == Decision::Reached) {
        ++counts_.bounded;
        settle(rows, c,
               find_crossing(bounded_, rows, c, last, probe, -1,
                             static_cast<std::ptrdiff_t>(last), best_, counts_));
        return;
    }
    ++counts_.exact;
    solve_by_bisection(rows, c, -1, GRID_LAST + 1);
}

// The literal bisection, each comparison decided by a proof where one is at
// hand. `below` and `reached` are grid indices already proven.
void LinkingSolver::solve_by_bisection(const LengthRows& rows, double c, std::ptrdiff_t below,
                                       std::ptrdiff_t reached) {
    const std::size_t L = rows.L;
    auto decide = [&](std::size_t j) -> Decision {
        if (static_cast<std::ptrdiff_t>(j) <= below) return Decision::Below;
        if (static_cast<std::ptrdiff_t>(j) >= reached) return Decision::Reached;
        const Decision d =
            L > BOUNDED_MAX_LENGTH ? Decision::Unknown : bounded_.probe(rows, j, c).decision;
        if (d == Decision::Below) below = static_cast<std::ptrdiff_t>(j);
        if (d == Decision::Reached) reached = static_cast<std::ptrdiff_t>(j);
        if (d == Decision::Unknown) {
            ++counts_.exact;
        } else {
            ++counts_.bounded;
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
        const double f10 = c - exact(rows, BRACKET_LOW);
        const double f50 = c - exact(rows, BRACKET_HIGH);
        if (f50 * f10 >= 0.0) return;
        start_low = f10 < 0.0;
    }

    std::size_t r = start_low ? 0 : GRID_LAST;
    for (std::size_t step = GRID_LAST / 2;; step /= 2) {
        const std::size_t j = start_low ? r + step : r - step;
        const Decision d = decide(j);
        bool reaches;
        if (d == Decision::Unknown) {
            reaches = c <= exact(rows, grid_point(j));
        } else {
            reaches = d == Decision::Reached;
        }
        if (reaches) r = j;
        if (step == 1) break;
        // The remaining half-steps sum to step - 1 grid points.
        const std::size_t lowest = start_low ? r : r - (step - 1);
        if (!best_.could_win(lowest, L)) return;
    }
    take(r, rows);
}

// The literal run sums of the kept conformation of the length of `rows`: the
// stored rows may have been overwritten by a longer length's branch since.
const double* LinkingSolver::literal_sums(const LengthRows& rows) {
    const EnergyTable& table = *expdbzed_;
    const DiNucleotide* path = rows.path;
    for (std::size_t m = 0; m < rows.L; ++m) {
        const std::optional<DiNucleotide> previous =
            m > 0 ? std::optional<DiNucleotide>(path[m - 1]) : std::nullopt;
        const double w = table[transition_row(path[m], previous)][classes_[m]];
        extend_in_place(fallback_runs_.data(), fallback_sums_.data(), w, m);
    }
    return fallback_sums_.data();
}

double LinkingSolver::exact(const LengthRows& rows, double x) {
    const std::size_t L = rows.L;
    if (logs_for_ != L) {
        const double* sums = rows.sums != nullptr ? rows.sums : literal_sums(rows);
        for (std::size_t n = 0; n < L; ++n) log_sums_[n] = std::log(sums[n]);
        logs_for_ = L;
    }
    return expected_linking(linking_.data(), log_sums_.data(), exponents_.data(), L, x);
}

}  // namespace tavelin
