#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"

namespace tavelin {

// Best conformation found so far for one window length (its index in `states`).
struct State {
    std::vector<double> weights;
    std::vector<DiNucleotide> conformation;
    float energy = 0.0f;
};

// The literal exhaustive algorithm with its own buffers: the definition of
// the result, kept as the oracle of the production scan. Predictor is one,
// so its fields and methods keep their names there.
class LiteralPredictor {
public:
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

protected:
    LiteralPredictor() = default;
};

}  // namespace tavelin
