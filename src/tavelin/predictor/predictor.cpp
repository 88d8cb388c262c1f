#include "tavelin/predictor/predictor.hpp"

namespace tavelin {

Predictor Predictor::create() {
    Predictor predictor;
    predictor.expdbzed = &tavelin::expdbzed();
    return predictor;
}

void Predictor::prepare(const Engine& engine) {
    const std::size_t maxdn = engine.maxdn;
    fill_linking(maxdn);
    energy = 0.0f;
    weights.resize(maxdn, 0.0);
    conformation.resize(maxdn, DiNucleotide::AS);
    classes.clear();
    states.resize(maxdn + 1);
    for (std::size_t L = 0; L <= maxdn; ++L) {
        states[L].energy = 0.0f;
        states[L].conformation.resize(L, DiNucleotide::AS);
        states[L].weights.resize(L, 0.0);
    }
}

void Predictor::fill_linking(std::size_t maxdn) {
    linking.clear();
    linking.reserve(maxdn);
    double running = 0.8;
    for (std::size_t n = 0; n < maxdn; ++n) {
        running = running + 0.357;
        linking.push_back(running);
    }
    log_sums.resize(maxdn, 0.0);
    exponents.resize(maxdn, 0.0);
}

float search_sentinel(std::uint64_t maxdn, bool any_position) {
    float sentinel = static_cast<float>(maxdn);
    if (any_position) sentinel = sentinel * 10.0f;
    return sentinel;
}

}  // namespace tavelin
