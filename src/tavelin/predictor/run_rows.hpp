#pragma once

#include <cstddef>
#include <cstdint>

#include "tavelin/predictor/forward_pass.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/simd.hpp"

namespace tavelin {

// Stored run-sum rows. Row m belongs to a prefix of m steps: its run
// products (index i: the run of i + 1 steps ending at step m - 1), then its
// run sums (index i: the sum over every run of i + 1 steps inside the
// prefix), `width` entries each, zero from index m on.

// Rows m + 1 for m = first .. last - 1 from row m and the weight of step m;
// then the coefficients of row `last` into `out` (den, then num, `width`
// apart): its sums times factors[n], and those times factors[width + n].
using ExtendRows = void (*)(double* rows, const double* weights, std::size_t first,
                            std::size_t last, double* out, const double* factors);
// The same for every witness of a window at once, each step's weight from
// its conformation bits: lengths[i] in walk order, sharing kept[i] steps with
// the one before; only rows a later length resumes from (bits of `resume`)
// are stored, and each length's coefficients go to coefficients + L * 2 width.
using ExtendPaths = void (*)(double* rows, const StepTerms* const* steps,
                             const std::size_t* lengths, const std::size_t* kept,
                             std::size_t count, const std::uint64_t* witness,
                             std::uint64_t resume, double* coefficients, const double* factors);

// One function per row width (a multiple of 4 up to 32) and instruction set.
struct RunRowKernels {
    ExtendRows rows;
    ExtendPaths paths;
};
RunRowKernels run_row_kernels(Isa isa, std::size_t width);

// The literal step in one row, in place: runs and sums of m steps become those
// of m + 1 with the weight w of step m.
void extend_in_place(double* runs, double* sums, double w, std::size_t m);

}  // namespace tavelin
