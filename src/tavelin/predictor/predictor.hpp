#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/literal.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/switches.hpp"
#include "tavelin/predictor/threshold_bound.hpp"

namespace tavelin {

// Reusable working memory of a scan. One thread at a time. The literal
// algorithm's buffers and methods are its own (LiteralPredictor); the
// production scan's search and solver live behind it, made on its first call.
class Predictor : public LiteralPredictor {
public:
    static Predictor create();
    Predictor(Predictor&&) noexcept;
    Predictor& operator=(Predictor&&) noexcept;
    ~Predictor();

    // Scans start positions start .. end - 1; `span` begins at `start`'s window
    // and must hold (end - start) + context - 1 nucleotides. The production scan:
    // the same rows as predict_literal, bit for bit. It sizes only O(maxdn)
    // buffers of its own and leaves the literal algorithm's alone.
    Prediction predict(const Engine& engine, std::span<const Nucleotide> span, std::uint64_t start,
                       std::uint64_t end);

    // Tests and benchmarks only: see TestSwitches. Read at the next predict.
    TestSwitches& test_switches() { return switches_; }
    // How the production scan's comparisons were decided, over every predict so far.
    const SolveCounts& solve_counts() const;
    // Positions the threshold bound was asked about and ruled out, over every predict so far.
    const BoundCounts& bound_counts() const;

private:
    struct ProductionScan;

    Predictor();

    std::unique_ptr<ProductionScan> scan_;
    TestSwitches switches_;
};

}  // namespace tavelin
