#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/nucleotide.hpp"

namespace tavelin {

// How many positions the bound was asked about and how many it ruled out.
struct BoundCounts {
    std::uint64_t asked = 0;
    std::uint64_t ruled_out = 0;
};

// A cheap proof, from a window's step classes alone (the largest run products
// any conformation allows), that a start position's best linking difference
// lies at or beyond a grid limit, so that its score is below the threshold:
// such a position needs neither search nor solve. The proof and its margins
// are in threshold_bound.cpp.
class ThresholdBound {
public:
    // Windows of `maxdn` steps whose lengths lo..maxdn (1 <= lo) yield a row
    // only at grid points below `limit` (grid_row_limit); `linking` as the
    // solve uses it. Inactive where no proof is possible: limit 0 (no row at
    // all, the scan skips everything), limit past the grid's last point
    // (every position yields a row) or maxdn beyond the lengths whose
    // literal error is bounded.
    void prepare(std::size_t lo, std::size_t maxdn, std::size_t limit,
                 const std::vector<double>& linking, const EnergyTable& expdbzed);
    bool active() const { return active_; }

    // Whether position i's best score provably lies below the threshold;
    // `span` as the scan's, with position i's window inside it. Positions are
    // asked in ascending order (asking the same one again is free); a gap
    // restarts the position's stream of steps.
    bool rules_out(std::span<const Nucleotide> span, std::uint64_t i) {
        Stream& s = streams_[i & 1];
        if (s.asked == i && s.valid) return s.answer;
        return ask(span, i);
    }

    BoundCounts counts;

private:
    // The steps (p + 2t, p + 2t + 1) of one parity p, indexed by t: the
    // windows of positions p + 2a are the runs of maxdn of them from a.
    struct Stream {
        bool valid = false;
        bool answer = false;
        std::uint64_t asked = 0;
        std::uint64_t next = 0;  // the next step t to add
        std::uint64_t base = 0;  // step of slot width_
        // Three rows of `size` slots; by start step j (slot j - base + width_):
        // the largest product of the steps from j to the last added one over
        // conformations that end in AS, and in SA; and the weighted sum of
        // those bounds of every run from j that ends at or before it.
        std::vector<double> slots;
        std::size_t size = 0;
    };

    bool ask(std::span<const Nucleotide> span, std::uint64_t i);
    // Brings position i's stream to its window from wherever it stands; returns its sum.
    [[gnu::noinline]] double refill(Stream& s, std::span<const Nucleotide> span, std::uint64_t i);
    void restart(Stream& s, std::uint64_t a);
    [[gnu::noinline]] void compact(Stream& s, std::uint64_t t);
    // Adds the stream's next step; returns the sum of the window it completes.
    double add_step(Stream& s, std::span<const Nucleotide> span, std::uint64_t parity);

    bool active_ = false;
    std::size_t maxdn_ = 0;
    // The inputs of the current weights, so that chunks of a stream reuse them.
    std::size_t lo_ = 0;
    std::size_t limit_ = 0;
    // maxdn rounded up to a multiple of 4: the starts each step updates.
    std::size_t width_ = 0;
    // weights_[m] weighs the runs of width_ - m steps (a run's weight read by
    // its start's slot as the window slides), 0 beyond maxdn steps; mask_[m]
    // is 1 for the window's own starts (m >= width_ - maxdn), else 0.
    std::vector<double> weights_, mask_;
    double (*advance_)(double*, double*, double*, const double*, const double*, std::size_t,
                       const double*) = nullptr;
    // A step's EXPDBZED factors by transition row, by the nucleotide codes of its two bases.
    std::array<std::array<std::array<double, ROWS>, 5>, 5> step_bound_{};
    Stream streams_[2];
};

}  // namespace tavelin
