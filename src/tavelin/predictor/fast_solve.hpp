#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/fast_search.hpp"
#include "tavelin/predictor/grid.hpp"

namespace tavelin {

class Predictor;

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
    void start_window();
    void visit(std::size_t steps, std::size_t unchanged) override;

    std::size_t best_index() const { return best_; }
    std::size_t best_length() const { return best_length_; }
    const std::vector<DiNucleotide>& best_conformation() const { return best_conformation_; }

    // Multiplies both error bounds; > 1 sends more comparisons to the literal fallback.
    double bound_scale = 1.0;
    SolveCounts counts;

private:
    enum class Decision : std::uint8_t { Below, Reached, Unknown };

    void extend_run_sums(std::size_t steps, std::size_t unchanged);
    void solve(std::size_t L);
    bool could_win(std::size_t j, std::size_t L) const {
        return j < GRID_LAST && (j < best_ || (j == best_ && L < best_length_));
    }
    // Whether c <= expected linking at grid point j, if the bound proves it.
    Decision bounded(std::size_t L, std::size_t j, double c) const;
    double exact(std::size_t L, double x);

    Predictor* predictor_ = nullptr;
    const ConformationSearch* search_ = nullptr;
    const LinkingGridTable* table_ = nullptr;
    std::vector<double> kappa_;  // exp(-a l_n^2)
    std::vector<double> runs_;   // products of the runs ending at the last step
    std::vector<double> sums_;   // run sums of the first `summed_` steps
    std::vector<double> den_, num_;
    std::size_t summed_ = 0;
    bool logs_ready_ = false;
    double tolerance_ = 0.0;

    std::size_t best_ = GRID_LAST;
    std::size_t best_length_ = 0;
    std::vector<DiNucleotide> best_conformation_;
};

}  // namespace tavelin
