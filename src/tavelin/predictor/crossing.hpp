#pragma once

#include <cstddef>
#include <cstdint>

#include "tavelin/predictor/bounded.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/switches.hpp"

namespace tavelin {

// The best grid point of a window so far and its length: a length L can
// still win at grid point j only below it, or at it when shorter.
struct BestSoFar {
    std::size_t index = GRID_LAST;
    std::size_t length = 0;

    // The last grid point at which length L would still beat the best.
    std::size_t last_win(std::size_t L) const {
        return L < length ? index : index - (index > 0);
    }
    bool could_win(std::size_t j, std::size_t L) const {
        return j < GRID_LAST && (j < index || (j == index && L < length));
    }
};

// How the search for a length's crossing ended.
struct Crossing {
    enum class Kind : std::uint8_t {
        None,    // the length cannot win (or its bisection gives 50)
        Found,   // the bisection ends at grid point `at`
        Bisect,  // a bound could not decide: bisect within (below, reached)
    };
    Kind kind;
    std::size_t at;
    std::ptrdiff_t below, reached;

    static Crossing none() { return {Kind::None, 0, 0, 0}; }
    static Crossing found(std::size_t j) { return {Kind::Found, j, 0, 0}; }
    static Crossing bisect(std::ptrdiff_t below, std::ptrdiff_t reached) {
        return {Kind::Bisect, 0, below, reached};
    }
};

// With the target c of the length of `rows` proven missed at grid point
// `below` and reached at `reached` (-1 and GRID_LAST + 1: not yet), and
// `probe` its bounded value at `at` inside that bracket: probes from `at`
// where Newton steps put the crossing, until two neighbours close the
// bracket. Every decision comes from a bound; the first one a bound cannot
// make hands the rest to the bisection.
Crossing find_crossing(const BoundedEvaluator& bounded, const LengthRows& rows, double c,
                       std::size_t at, Probe probe, std::ptrdiff_t below, std::ptrdiff_t reached,
                       const BestSoFar& best, SolveCounts& counts);

}  // namespace tavelin
