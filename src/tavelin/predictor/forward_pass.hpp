#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/simd.hpp"

namespace tavelin {

// One step's terms by the predecessor's conformation p (0: AS or none,
// 1: SA). The forward pass adds them to the states (AS, SA, next AS, next SA)
// in one go.
struct StepTerms {
    F32x4 as_term;     // AS child, DBZED in single precision: [p], again at [2 + p]
    F64x2 sa_term;     // SA child, DBZED: [p]
    double weight[4];  // EXPDBZED of conformation d after p: [2 p + d]
};

// Regular steps by class, then the window's first step (priced as continuing
// its own conformation) by class.
using StepTable = std::array<StepTerms, 2 * CLASSES>;
void fill_step_table(StepTable& table, const EnergyTable& expdbzed);

inline constexpr float NO_ENERGY = std::numeric_limits<float>::infinity();

// The SA child of the exhaustive walk starts from the AS branch's round trip.
inline float sa_child(float as_child, float as_term, double sa_term) {
    return static_cast<float>(static_cast<double>(as_child - as_term) + sa_term);
}

// The least energies ending in AS and in SA, one step deeper.
inline void advance(const StepTerms& s, float& as, float& sa) {
    const float from_as = as + s.as_term[0];
    const float from_sa = sa + s.as_term[1];
    as = std::min(from_as, from_sa);
    sa = std::min(sa_child(from_as, s.as_term[0], s.sa_term[0]),
                  sa_child(from_sa, s.as_term[1], s.sa_term[1]));
}

// What a forward pass over one window leaves for the walk, by depth.
struct ForwardPass {
    std::vector<const StepTerms*> steps;
    // The least energy in the AS and in the SA state, then the next energy
    // above the least of each.
    std::vector<F32x4> levels;
    std::vector<float> least;
    // Below 64: the witness path of that length, step k at bit 63 - k.
    std::vector<std::uint64_t> witness;
    // Depths (below 64) whose witness is known to be the first path in walk
    // order that reaches the least energy.
    std::uint64_t known = 0;

    void resize(std::size_t maxdn);
};

// The two-state forward pass over the window of `classes`: each length's least
// energy, and witnesses (and whether each is known to be first) for depths
// lo..hi only.
void forward(const StepTable& table, const std::size_t* classes, std::size_t lo, std::size_t hi,
             ForwardPass& out);
// The forward passes of two windows in one loop: each pass is one long
// dependent chain, so two of them overlap; in the halves of AVX2 registers
// where `isa` has them.
void forward_pair(const StepTable& table, const std::size_t* first, const std::size_t* second,
                  std::size_t lo, std::size_t hi, ForwardPass& a, ForwardPass& b, Isa isa);

}  // namespace tavelin
