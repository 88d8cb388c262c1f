#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/fast_search.hpp"
#include "tavelin/predictor/fast_solve.hpp"
#include "tavelin/predictor/threshold_bound.hpp"

namespace tavelin {

// Best conformation found so far for one window length (its index in `states`).
struct State {
    std::vector<double> weights;
    std::vector<DiNucleotide> conformation;
    float energy = 0.0f;
};

// Reusable working memory of a scan. One thread at a time.
class Predictor {
public:
    static Predictor create();

    // Scans start positions start .. end - 1; `span` begins at `start`'s window
    // and must hold (end - start) + context - 1 nucleotides. The production scan:
    // the same rows as predict_literal, bit for bit. It sizes only O(maxdn)
    // buffers and leaves `states`, `weights`, `conformation` and `classes` alone.
    Prediction predict(const Engine& engine, std::span<const Nucleotide> span, std::uint64_t start,
                       std::uint64_t end);

    // The literal exhaustive algorithm: the definition of the result, kept as
    // the oracle of the production scan.
    Prediction predict_literal(const Engine& engine, std::span<const Nucleotide> span,
                               std::uint64_t start, std::uint64_t end);

    // Depth-first walk over every conformation of the first `a` steps.
    void find_optimal_conformation(std::size_t d, std::size_t a);
    // Bisection for the linking difference of the best conformation of length L.
    double linking_difference(std::size_t L);
    double expected_linking(std::size_t L, double x);

    // Sizes every buffer for `engine` and fills `linking`.
    void prepare(const Engine& engine);

    std::vector<State> states;
    std::vector<double> weights;
    std::vector<DiNucleotide> conformation;
    float energy = 0.0f;
    std::vector<double> log_sums;
    std::vector<double> exponents;
    std::vector<std::size_t> classes;
    std::vector<double> linking;
    const EnergyTable* expdbzed = nullptr;

    // Widens the error bounds of the production solve's cheap comparisons by
    // `scale` (tests: send comparisons to the literal fallback on purpose).
    void set_bound_scale(double scale) { solver_.bound_scale = scale; }
    // Tests: run sums in SSE2 lanes even where AVX2 is there.
    void set_wide_rows(bool wide) { solver_.wide_rows = wide; }
    const SolveCounts& solve_counts() const { return solver_.counts; }
    // Positions the threshold bound was asked about and ruled out, over the predictor's life.
    const BoundCounts& bound_counts() const { return bound_.counts; }

private:
    Predictor() = default;
    // Sizes the production scan's buffers: `linking`, `log_sums`, `exponents`
    // and the fast search's and solve's own, all O(maxdn).
    void prepare_fast(const Engine& engine);
    // `linking` by the running sum both paths share, and `log_sums` and
    // `exponents` sized for it.
    void fill_linking(std::size_t maxdn);

    ConformationSearch search_;
    LinkingSolver solver_;
    ThresholdBound bound_;
    // grid_row_limit of the last threshold seen.
    bool limit_known_ = false;
    std::uint64_t limit_threshold_ = 0;
    std::size_t limit_ = 0;
};

double score_from_linking(double x);

// The sentinel energy that every length's search beats.
float search_sentinel(std::uint64_t maxdn, bool any_position);

}  // namespace tavelin
