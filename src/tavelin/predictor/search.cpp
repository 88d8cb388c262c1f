/*
 * Walks the tree of AS and SA choices depth first over one shared path and running energy,
 * recording the cheapest prefix at each depth, so a single call from depth 0 covers every length
 * up to a.
 */
#include <algorithm>

#include "tavelin/predictor/predictor.hpp"

namespace tavelin {

void Predictor::find_optimal_conformation(std::size_t d, std::size_t a) {
    const float saved = energy;
    State& record = states[d];
    // On equal energy the path reached first stays, and AS is tried before SA.
    if (saved < record.energy) {
        record.energy = saved;
        std::copy_n(conformation.begin(), d, record.conformation.begin());
        std::copy_n(weights.begin(), d, record.weights.begin());
    }
    if (d == a) return;

    const std::size_t c = classes[d];
    const std::optional<DiNucleotide> p =
        d > 0 ? std::optional<DiNucleotide>(conformation[d - 1]) : std::nullopt;

    conformation[d] = DiNucleotide::AS;
    std::size_t r = transition_row(DiNucleotide::AS, p);
    const float e = static_cast<float>(DBZED[r][c]);
    energy = saved + e;
    weights[d] = (*expdbzed)[r][c];
    find_optimal_conformation(d + 1, a);
    // Not reset to `saved`: the round trip may differ in the last bit, and
    // the SA branch starts from it.
    energy = energy - e;

    conformation[d] = DiNucleotide::SA;
    r = transition_row(DiNucleotide::SA, p);
    // Added in double and rounded once, where the AS step rounds the table value to float first.
    energy = static_cast<float>(static_cast<double>(energy) + DBZED[r][c]);
    weights[d] = (*expdbzed)[r][c];
    find_optimal_conformation(d + 1, a);

    // The caller subtracts its own e from this, so it needs back exactly the value it passed down.
    energy = saved;
}

}  // namespace tavelin
