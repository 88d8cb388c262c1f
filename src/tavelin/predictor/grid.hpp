#pragma once

#include <cstddef>

#include "tavelin/predictor/model.hpp"

namespace tavelin {

// Every linking difference the bisection can return is a point of this grid:
// 10 + j * 40/65536 for j = 0 .. GRID_LAST, each exact in double precision.
inline constexpr std::size_t GRID_LAST = 65536;
inline constexpr double GRID_STEP = (BRACKET_HIGH - BRACKET_LOW) / static_cast<double>(GRID_LAST);

inline double grid_point(std::size_t j) {
    return BRACKET_LOW + static_cast<double>(j) * GRID_STEP;
}

// score_from_linking(grid_point(j)), computed once per process and grid point.
double score_on_grid(std::size_t j);
// Starts loading score_on_grid(j)'s entry: the table (512 KB) misses the
// caches on most lookups, and the solve knows a window's best point well
// before its row needs the score.
void prefetch_score(std::size_t j);

// One past the last grid point whose score reaches `threshold` (0 if none):
// every point at or beyond it scores below. The scores are not monotone in
// the far tails (the series loses digits there), so this looks at all of them.
std::size_t grid_row_limit(double threshold);

// Bounded fast evaluation of the expected linking at grid points: q(x) = exp(2a * 0.357 x)
// and the no-Z term exp(16.94800353 - 2a * 0.8 x), both tabulated.
struct LinkingGridPoint {
    double q;
    double no_z;
};
// A point's values are the product of those of its coarse point (j / FINE)
// and of its offset (j % FINE): 8 KB stay in the first-level cache, where a
// row of every point (1 MB) would miss on most probes. The product adds one
// rounding to each tabulated exponential.
struct LinkingGridTable {
    static constexpr std::size_t FINE = 256;
    LinkingGridPoint coarse[GRID_LAST / FINE + 1];
    LinkingGridPoint fine[FINE];

    LinkingGridPoint at(std::size_t j) const {
        const LinkingGridPoint& c = coarse[j / FINE];
        const LinkingGridPoint& f = fine[j % FINE];
        return {c.q * f.q, c.no_z * f.no_z};
    }
};
const LinkingGridTable& linking_grid_table();

}  // namespace tavelin
