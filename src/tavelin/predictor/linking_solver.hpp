#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/bounded.hpp"
#include "tavelin/predictor/conformation_search.hpp"
#include "tavelin/predictor/crossing.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/run_rows.hpp"
#include "tavelin/predictor/switches.hpp"

namespace tavelin {

// The production solve. It needs only the least linking difference of a window
// and its shortest length, so a length is abandoned as soon as it provably
// cannot win. Comparisons are decided by a cheap evaluation whose error is
// bounded; a margin inside the bound falls back to the literal expression.
// The expected linking never decreases in x (its derivative is a variance),
// so a proven decision also decides every grid point on its side. A
// WitnessVisitor of the search's walk.
class LinkingSolver {
public:
    // For windows of `maxdn` steps walked by `search`.
    void prepare(const ConformationSearch& search, const EnergyTable& expdbzed, std::size_t maxdn,
                 const TestSwitches& switches);
    // `classes`: the window's step classes, valid until finish_window. Only
    // grid points below `limit` may win (GRID_LAST + 1: no bound).
    void start_window(const std::size_t* classes, std::size_t limit = GRID_LAST + 1);
    // Inline: the search's walk calls it once per length.
    void visit(std::size_t steps, std::size_t unchanged) {
        ++counts_.lengths;
        if (!stored_) {
            visit_unstored(steps, unchanged);
            return;
        }
        // Rows up to `unchanged` still hold this path's prefix.
        const std::size_t first = std::min(summed_, unchanged);
        kernels_.rows(run_rows_, search_->weights().data(), first, steps,
                      coefficient_rows_ + steps * 2 * width_, factors_.data());
        summed_ = steps;
        // Every row copies the same fixed count, which compiles to two moves.
        std::memcpy(kept_paths_.data() + steps * KEPT_PATH, search_->path().data(),
                    KEPT_PATH * sizeof(DiNucleotide));
        visited_ |= std::uint64_t{1} << steps;
    }
    // Whether visit_witnesses may be used instead of visit: lengths with rows of their own.
    bool takes_witnesses() const { return stored_; }
    // All of a window's lengths at once (see WitnessVisitor): `resume` the
    // depths whose rows the kernel must store, `listed` the lengths as bits.
    // `witness` stays valid until finish_window (the search's pass of this window).
    void visit_witnesses(const std::size_t* lengths, const std::size_t* kept, std::size_t count,
                         const std::uint64_t* witness, std::uint64_t resume, std::uint64_t listed);
    // Solves the lengths that the search handed over; call after the search.
    void finish_window();

    std::size_t best_index() const { return best_.index; }
    std::size_t best_length() const { return best_.length; }
    // Valid until the next start_window.
    std::span<const DiNucleotide> best_conformation() const { return {best_path_, best_.length}; }

    const SolveCounts& counts() const { return counts_; }

private:
    // A length beyond the stored range: one row, solved at once.
    void visit_unstored(std::size_t steps, std::size_t unchanged);
    // The unstored row's run sums; stored rows are extended by visit.
    void extend_run_sums(std::size_t steps, std::size_t unchanged);
    // The rows of a stored length.
    LengthRows select(std::size_t L);
    void solve(const LengthRows& rows);
    void solve_by_bisection(const LengthRows& rows, double c, std::ptrdiff_t below,
                            std::ptrdiff_t reached);
    // Carries out what find_crossing decided.
    void settle(const LengthRows& rows, double c, const Crossing& crossing);
    void take(std::size_t j, const LengthRows& rows);
    // Drops from `lengths` (bits) every length that provably cannot beat the
    // best, four consecutive lengths at a time.
    void drop_losers(std::uint64_t& lengths);
    // The literal expected linking of the length of `rows` at x.
    double exact(const LengthRows& rows, double x);
    const double* literal_sums(const LengthRows& rows);
    void expand_path(std::size_t L);

    const ConformationSearch* search_ = nullptr;
    const EnergyTable* expdbzed_ = nullptr;
    BoundedEvaluator bounded_;
    RunRowKernels kernels_{};
    // The literal expression's buffers.
    std::vector<double> linking_, log_sums_, exponents_;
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
    std::size_t summed_ = 0;
    std::size_t logs_for_ = 0;  // the length whose run sums' logarithms are in log_sums_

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
    // witness_: most are never solved, so they are written out on select.
    std::uint64_t unexpanded_ = 0;
    const std::uint64_t* witness_ = nullptr;
    std::uint64_t visited_ = 0;  // lengths handed over, as bits
    std::size_t previous_best_ = GRID_LAST;
    std::size_t older_best_ = GRID_LAST;

    BestSoFar best_;
    // The best length's conformation: its kept path (stored), else a copy,
    // as the walk goes on rewriting the search's path.
    const DiNucleotide* best_path_ = nullptr;
    std::vector<DiNucleotide> best_conformation_;
    SolveCounts counts_;
};

}  // namespace tavelin
