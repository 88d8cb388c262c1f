#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/fast_search.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/solve_constants.hpp"

namespace tavelin {

class Predictor;

// One step function of the stored run-sum rows: (rows, weights, first, last,
// coefficient row pair, factors).
using ExtendRows = void (*)(double*, const double*, std::size_t, std::size_t, double*,
                            const double*);
// The stored rows of every witness of a window at once: (rows, search,
// lengths, kept, count, witnesses, rows to store, coefficient rows, factors).
using ExtendPaths = void (*)(double*, const ConformationSearch&, const std::size_t*,
                             const std::size_t*, std::size_t, const std::uint64_t*,
                             std::uint64_t, double*, const double*);

// A grid point's q^(n+1) for every run of n + 1 steps: a length's bounded
// sums at that point are dot products with its rows.
struct GridPowers {
    alignas(32) double q[BOUNDED_MAX_LENGTH];
    double no_z;
};

// Counts of how the solve's comparisons were decided, for tests and benchmarks.
struct SolveCounts {
    std::uint64_t bounded = 0;   // decided by the bounded evaluation
    std::uint64_t exact = 0;     // fell back to the literal expression
    std::uint64_t lengths = 0;   // lengths offered
    std::uint64_t dropped = 0;   // lengths dropped before any bisection step
};

// The production solve. It needs only the least linking difference of a window
// and its shortest length, so a length is abandoned as soon as it provably
// cannot win. Comparisons are decided by a cheap evaluation whose error is
// bounded; a margin inside the bound falls back to the literal expression.
// The expected linking never decreases in x (its derivative is a variance),
// so a proven decision also decides every grid point on its side.
class LinkingSolver final : public LengthVisitor {
public:
    // `predictor` supplies the literal expression and its buffers.
    void prepare(Predictor& predictor, const ConformationSearch& search, std::size_t maxdn);
    // `classes`: the window's step classes, valid until finish_window. Only
    // grid points below `limit` may win (GRID_LAST + 1: no bound).
    void start_window(const std::size_t* classes, std::size_t limit = GRID_LAST + 1);
    // Inline: the search's walk calls it once per length.
    void visit(std::size_t steps, std::size_t unchanged) override {
        ++counts.lengths;
        if (!stored_) {
            visit_unstored(steps, unchanged);
            return;
        }
        // Rows up to `unchanged` still hold this path's prefix.
        const std::size_t first = std::min(summed_, unchanged);
        extend_rows_(run_rows_, search_->weights().data(), first, steps,
                     coefficient_rows_ + steps * 2 * width_, factors_.data());
        summed_ = steps;
        // Every row copies the same fixed count, which compiles to two moves.
        std::memcpy(kept_paths_.data() + steps * KEPT_PATH, search_->path().data(),
                    KEPT_PATH * sizeof(DiNucleotide));
        visited_ |= std::uint64_t{1} << steps;
    }
    // Whether visit_witnesses may be used instead of visit: lengths with rows of their own.
    bool takes_witnesses() const { return stored_; }
    // All of a window's lengths at once, lengths[i] in walk order, its
    // conformation witness[lengths[i]] (step k at bit 63 - k), sharing its
    // first kept[i] steps with the one before.
    void visit_witnesses(const std::size_t* lengths, const std::size_t* kept, std::size_t count,
                         const std::uint64_t* witness);
    // Solves the lengths that the search handed over; call after the search.
    void finish_window();

    std::size_t best_index() const { return best_; }
    std::size_t best_length() const { return best_length_; }
    // Valid until the next start_window.
    std::span<const DiNucleotide> best_conformation() const { return {best_path_, best_length_}; }

    // Multiplies both error bounds; > 1 sends more comparisons to the literal fallback.
    double bound_scale = 1.0;
    // Run sums in AVX2 lanes where the processor has them (tests: false forces SSE2).
    bool wide_rows = true;
    SolveCounts counts;

private:
    enum class Decision : std::uint8_t { Below, Reached, Unknown };

    // A length beyond the stored range: one row, solved at once.
    void visit_unstored(std::size_t steps, std::size_t unchanged);
    // The unstored row's run sums; stored rows are extended by visit.
    void extend_run_sums(std::size_t steps, std::size_t unchanged);
    void solve(std::size_t L);
    // The last grid point at which length L would still beat the best.
    std::size_t last_win(std::size_t L) const {
        return L < best_length_ ? best_ : best_ - (best_ > 0);
    }
    bool could_win(std::size_t j, std::size_t L) const {
        return j < GRID_LAST && (j < best_ || (j == best_ && L < best_length_));
    }
    struct Probe {
        Decision decision;
        double ratio;  // expected / c, from the bounded value
    };
    // Whether c <= expected linking at grid point j, if the bound proves it.
    Decision bounded(std::size_t L, std::size_t j, double c) const;
    // The same decision with its bounded value.
    Probe bounded_probe(std::size_t L, std::size_t j, double c) const;
    // Bounded values and decisions of the selected length L at one or two
    // grid points at once: the Horner chains are independent, so they cost
    // about as much as one.
    void probes(std::size_t L, const std::size_t* points, std::size_t count, double c,
                Probe* out) const;
    // Powers of grid point j up to the stored rows' width.
    void powers_at(std::size_t j, GridPowers& out) const;
    // Bounded values of the stored lengths first .. first + 3 at one grid point.
    void values4(std::size_t first, const GridPowers& p, double* out) const;
    // decision(value, c) == Below, as one comparison.
    bool misses(double value, double c) const { return value * (1.0 + tolerance_) < c; }
    Decision decision(double value, double c) const {
        if (misses(value, c)) return Decision::Below;
        if (value * (1.0 - tolerance_) > c) return Decision::Reached;
        return Decision::Unknown;
    }
    // Where the selected length L's target is crossed, by Newton steps from
    // grid point `at` inside the bracket; NaN if the steps fail.
    double crossing_estimate(std::size_t L, double c, std::size_t at, std::ptrdiff_t below,
                             std::ptrdiff_t reached) const;
    // Probes from grid point j, inside the proven bracket (below, reached),
    // where Newton steps put the crossing, until two neighbours close it.
    void find_crossing(std::size_t L, double c, std::size_t j, Probe probe, std::ptrdiff_t below,
                       std::ptrdiff_t reached);
    void solve_by_bisection(std::size_t L, double c, std::ptrdiff_t below, std::ptrdiff_t reached);
    void take(std::size_t j, std::size_t L);
    void select(std::size_t L);
    // Drops from `lengths` (bits) every length that provably cannot beat the
    // best, four consecutive lengths at a time.
    void drop_losers(std::uint64_t& lengths);
    double exact(std::size_t L, double x);
    const double* literal_sums(std::size_t L);

    Predictor* predictor_ = nullptr;
    const ConformationSearch* search_ = nullptr;
    const LinkingGridTable* table_ = nullptr;
    // exp(-a l_n^2), then the linking values l_n, width_ each: zero above
    // maxdn and above BOUNDED_MAX_LENGTH.
    std::vector<double> factors_;
    std::size_t maxdn_ = 0;
    std::size_t width_ = 0;   // of a stored row: maxdn rounded up to a multiple of 4
    const std::size_t* classes_ = nullptr;
    std::vector<double> fallback_runs_, fallback_sums_;
    std::vector<double> runs_;   // products of the runs ending at the last step
    std::vector<double> sums_;   // run sums of the first `summed_` steps
    // Stored: by prefix length, the run products' row, then the sums' row.
    std::vector<double> stored_rows_;
    double* run_rows_ = nullptr;
    // The stored rows' step for this scan's width and lanes, and the same for
    // all witnesses of a window.
    ExtendRows extend_rows_ = nullptr;
    ExtendPaths extend_paths_ = nullptr;
    std::size_t summed_ = 0;
    std::size_t logs_for_ = 0;  // the length whose run sums' logarithms are in log_sums

    // Bounded coefficients a run of n + 1 steps contributes: s_n exp(-a l_n^2)
    // to the denominator and that times l_n to the numerator, zero above L.
    // While maxdn <= BOUNDED_MAX_LENGTH every length keeps its own row, so
    // lengths can be solved in the order that drops the most of them;
    // otherwise one row serves each length as the search hands it over.
    bool stored_ = false;
    // By length (stored) the denominator's row, then the numerator's, width_
    // each, or the one pair of ROW entries; from a 32-byte boundary. Zero at n >= L.
    std::vector<double> coefficients_;
    double* coefficient_rows_ = nullptr;
    // Kept conformations by length, KEPT_PATH steps apart (BOUNDED_MAX_LENGTH).
    static constexpr std::size_t KEPT_PATH = 32;
    std::vector<DiNucleotide> kept_paths_;
    // Lengths from visit_witnesses whose kept path is still only the bits of
    // kept_bits_: most are never solved, so they are written out on select.
    std::uint64_t unexpanded_ = 0;
    std::uint64_t kept_bits_[BOUNDED_MAX_LENGTH + 1] = {};
    void expand_path(std::size_t L);
    std::uint64_t visited_ = 0;  // lengths handed over, as bits
    std::size_t previous_best_ = GRID_LAST;
    std::size_t older_best_ = GRID_LAST;
    const double* den_row_ = nullptr;
    const double* num_row_ = nullptr;
    const double* sums_row_ = nullptr;
    const DiNucleotide* path_row_ = nullptr;
    double tolerance_ = 0.0;
    bool wide_ = false;

    std::size_t best_ = GRID_LAST;
    std::size_t best_length_ = 0;
    // The best length's conformation: its kept path (stored), else a copy,
    // as the walk goes on rewriting the search's path.
    const DiNucleotide* best_path_ = nullptr;
    std::vector<DiNucleotide> best_conformation_;
};

}  // namespace tavelin
