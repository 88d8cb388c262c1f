#include "tavelin/predictor/conformation_search.hpp"

#include <cmath>

namespace tavelin {

void ConformationSearch::prepare(std::size_t maxdn, const EnergyTable& expdbzed) {
    maxdn_ = maxdn;
    fill_step_table(table_, expdbzed);
    pass_->resize(maxdn);
    second_->resize(maxdn);
    // Room for fixed-size copies of the shorter paths (the solve keeps 32 steps).
    path_.resize(std::max<std::size_t>(maxdn, 32));
    weights_.resize(maxdn);
    lens_.resize(maxdn);
    scratch_.resize(maxdn);
    reach_.resize(maxdn);
    witness_sa_.resize(maxdn);
    pending_.clear();
    pending_.reserve(maxdn);
    // Energies stay below 6.2 per step. One step rounds at most three times
    // in single precision (and once in double): four ulps of the largest
    // energy bound the change of a difference between two subtrees.
    const float largest = 6.25f * static_cast<float>(maxdn) + 1.0f;
    int exponent = 0;
    std::frexp(largest, &exponent);
    drift_ = 4.0f * std::ldexp(1.0f, exponent - 24);
    // A probe starts at depth 1 or deeper, so no more than maxdn steps of
    // drift remain below it: one bound serves every depth.
    gap_ = drift_ * static_cast<float>(std::max<std::size_t>(maxdn, 1));
}

void ConformationSearch::probe(std::size_t depth, float energy, std::size_t lo, std::size_t hi) {
    float as = energy;
    float sa = NO_ENERGY;
    std::size_t i = lo;
    const float deepest = static_cast<float>(lens_[hi - 1]);
    for (;;) {
        while (i < hi && lens_[i] == depth) {
            reach_[i] = std::min(as, sa) == pass_->least[depth];
            ++i;
        }
        if (i == hi) return;
        // From here on this subtree evolves exactly like the whole tree.
        if (as == pass_->levels[depth][0] && sa == pass_->levels[depth][1]) {
            std::fill(reach_.begin() + i, reach_.begin() + hi, 1);
            return;
        }
        // Each step narrows a gap to the least energies by at most drift_: far
        // enough above both, this subtree can no longer tie them.
        const float gap = drift_ * (deepest - static_cast<float>(depth) + 1.0f);
        if (as - pass_->levels[depth][0] > gap && sa - pass_->levels[depth][1] > gap) {
            std::fill(reach_.begin() + i, reach_.begin() + hi, 0);
            return;
        }
        advance(*pass_->steps[depth], as, sa);
        ++depth;
    }
}

void ConformationSearch::set_step(std::size_t k, DiNucleotide d) {
    path_[k] = d;
    const std::size_t after_sa = k > 0 && path_[k - 1] == DiNucleotide::SA;
    weights_[k] = pass_->steps[k]->weight[2 * after_sa + static_cast<std::size_t>(d)];
    dirty_ = std::min(dirty_, k);
}

}  // namespace tavelin
