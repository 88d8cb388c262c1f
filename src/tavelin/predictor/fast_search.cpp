#include "tavelin/predictor/fast_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

namespace tavelin {

namespace {

constexpr float NONE = std::numeric_limits<float>::infinity();
constexpr std::size_t CLEAN = std::numeric_limits<std::size_t>::max();

// The SA child of the exhaustive walk starts from the AS branch's round trip.
inline float sa_child(float as_child, float as_term, double sa_term) {
    return static_cast<float>(static_cast<double>(as_child - as_term) + sa_term);
}

}  // namespace

// The least energies ending in AS and in SA, one step deeper.
void ConformationSearch::advance(const Step& s, float& as, float& sa) {
    const float from_as = as + s.as_after_as;
    const float from_sa = sa + s.as_after_sa;
    as = std::min(from_as, from_sa);
    sa = std::min(sa_child(from_as, s.as_after_as, s.sa_after_as),
                  sa_child(from_sa, s.as_after_sa, s.sa_after_sa));
}

void ConformationSearch::prepare(std::size_t maxdn, const EnergyTable& expdbzed) {
    expdbzed_ = &expdbzed;
    maxdn_ = maxdn;
    steps_.resize(maxdn);
    best_as_.resize(maxdn + 1);
    best_sa_.resize(maxdn + 1);
    least_.resize(maxdn + 1);
    path_.resize(maxdn);
    weights_.resize(maxdn);
    lens_.resize(maxdn);
    scratch_.resize(maxdn);
    reach_.resize(maxdn);
    as_after_sa_.resize(maxdn + 1);
    sa_after_sa_.resize(maxdn + 1);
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
}

void ConformationSearch::forward(std::size_t hi) {
    least_[0] = 0.0f;
    const Step& first = steps_[0];
    const float a = 0.0f + first.as_after_as;
    best_as_[1] = a;
    best_sa_[1] = sa_child(a, first.as_after_as, first.sa_after_sa);
    least_[1] = std::min(best_as_[1], best_sa_[1]);
    for (std::size_t k = 1; k < hi; ++k) {
        const Step& s = steps_[k];
        const float from_as = best_as_[k] + s.as_after_as;
        const float from_sa = best_sa_[k] + s.as_after_sa;
        best_as_[k + 1] = std::min(from_as, from_sa);
        const float sa_from_as = sa_child(from_as, s.as_after_as, s.sa_after_as);
        const float sa_from_sa = sa_child(from_sa, s.as_after_sa, s.sa_after_sa);
        best_sa_[k + 1] = std::min(sa_from_as, sa_from_sa);
        least_[k + 1] = std::min(best_as_[k + 1], best_sa_[k + 1]);
        as_after_sa_[k + 1] = from_sa < from_as;
        sa_after_sa_[k + 1] = sa_from_sa < sa_from_as;
    }
}

// Back-pointers name one path of least energy per length: a witness that its
// first step's subtree reaches the least energy. Bit L of witness_sa_[k]: the
// witness of length L takes SA at step k.
void ConformationSearch::trace_witnesses(std::size_t hi, std::uint64_t set) {
    // One backward pass: the lengths whose witness is in the AS / SA state at depth k.
    std::uint64_t as = 0;
    std::uint64_t sa = 0;
    for (std::size_t k = hi; k > 0; --k) {
        const std::uint64_t ends = set & (std::uint64_t{1} << k);
        const std::uint64_t ends_sa = std::uint64_t{0} - (best_as_[k] != least_[k]);
        as |= ends & ~ends_sa;
        sa |= ends & ends_sa;
        witness_sa_[k - 1] = sa;
        const std::uint64_t as_from_sa = std::uint64_t{0} - as_after_sa_[k];
        const std::uint64_t sa_from_sa = std::uint64_t{0} - sa_after_sa_[k];
        const std::uint64_t next_sa = (as & as_from_sa) | (sa & sa_from_sa);
        as = (as & ~as_from_sa) | (sa & ~sa_from_sa);
        sa = next_sa;
    }
}

void ConformationSearch::probe(std::size_t depth, float energy, std::size_t lo, std::size_t hi) {
    float as = energy;
    float sa = NONE;
    std::size_t i = lo;
    const float deepest = static_cast<float>(lens_[hi - 1]);
    for (;;) {
        while (i < hi && lens_[i] == depth) {
            reach_[i] = std::min(as, sa) == least_[depth];
            ++i;
        }
        if (i == hi) return;
        // From here on this subtree evolves exactly like the whole tree.
        if (as == best_as_[depth] && sa == best_sa_[depth]) {
            std::fill(reach_.begin() + i, reach_.begin() + hi, 1);
            return;
        }
        // Each step narrows a gap to the least energies by at most drift_: far
        // enough above both, this subtree can no longer tie them.
        const float gap = drift_ * (deepest - static_cast<float>(depth) + 1.0f);
        if (as - best_as_[depth] > gap && sa - best_sa_[depth] > gap) {
            std::fill(reach_.begin() + i, reach_.begin() + hi, 0);
            return;
        }
        advance(steps_[depth], as, sa);
        ++depth;
    }
}

std::uint64_t ConformationSearch::probe_mask(std::size_t depth, float energy, std::uint64_t set) {
    float as = energy;
    float sa = NONE;
    std::uint64_t reached = 0;
    const float deepest = static_cast<float>(63 - std::countl_zero(set));
    for (;;) {
        const std::uint64_t bit = std::uint64_t{1} << depth;
        if (set & bit) {
            if (std::min(as, sa) == least_[depth]) reached |= bit;
            set &= ~bit;
            if (set == 0) return reached;
        }
        if (as == best_as_[depth] && sa == best_sa_[depth]) return reached | set;
        const float gap = drift_ * (deepest - static_cast<float>(depth) + 1.0f);
        if (as - best_as_[depth] > gap && sa - best_sa_[depth] > gap) return reached;
        advance(steps_[depth], as, sa);
        ++depth;
    }
}

// The walk of run() with the lengths of a node as bits of one word.
void ConformationSearch::run_masked(std::size_t lo, std::size_t hi, LengthVisitor& visitor) {
    struct Branch {
        std::size_t depth;
        float energy;
        std::uint64_t set;
        std::uint64_t witnessed;  // lengths whose witness runs through this node
    };
    Branch pending[64];
    std::size_t waiting = 0;
    std::uint64_t set = ((std::uint64_t{2} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
    trace_witnesses(hi, set);
    std::uint64_t witnessed = set;
    dirty_ = 0;
    std::size_t depth = 0;
    float energy = 0.0f;
    for (;;) {
        const std::uint64_t bit = std::uint64_t{1} << depth;
        if (set & bit) {
            visitor.visit(depth, std::min(dirty_, depth));
            dirty_ = CLEAN;
            set &= ~bit;
            witnessed &= ~bit;
        }
        if (set != 0) {
            const Step& s = steps_[depth];
            const bool after_sa = depth > 0 && path_[depth - 1] == DiNucleotide::SA;
            const float as_term = after_sa ? s.as_after_sa : s.as_after_as;
            const double sa_term = (depth == 0 || after_sa) ? s.sa_after_sa : s.sa_after_as;
            const float as_energy = energy + as_term;
            // A witness through AS settles its length without a probe; the
            // others ask whether the AS subtree ties their least energy.
            const std::uint64_t witness_as = witnessed & ~witness_sa_[depth];
            const std::uint64_t unsure = set & ~witness_as;
            std::uint64_t through_as = witness_as;
            if (unsure != 0) through_as |= probe_mask(depth + 1, as_energy, unsure);
            const std::uint64_t through_sa = set & ~through_as;
            if (through_sa != 0) {
                pending[waiting++] = Branch{depth + 1, sa_child(as_energy, as_term, sa_term),
                                            through_sa, witnessed & witness_sa_[depth] & through_sa};
            }
            if (through_as != 0) {
                set_step(depth, DiNucleotide::AS);
                energy = as_energy;
                ++depth;
                set = through_as;
                witnessed = witness_as;
                continue;
            }
        }
        if (waiting == 0) return;
        const Branch next = pending[--waiting];
        depth = next.depth;
        energy = next.energy;
        set = next.set;
        witnessed = next.witnessed;
        set_step(depth - 1, DiNucleotide::SA);
    }
}

void ConformationSearch::set_step(std::size_t k, DiNucleotide d) {
    path_[k] = d;
    const std::optional<DiNucleotide> previous =
        k > 0 ? std::optional<DiNucleotide>(path_[k - 1]) : std::nullopt;
    weights_[k] = (*expdbzed_)[transition_row(d, previous)][steps_[k].cls];
    dirty_ = std::min(dirty_, k);
}

void ConformationSearch::run(const std::size_t* classes, std::size_t lo, std::size_t hi,
                             LengthVisitor& visitor) {
    static const auto STEPS = [] {
        std::array<Step, CLASSES> steps{};
        for (std::size_t c = 0; c < CLASSES; ++c) {
            steps[c] = Step{static_cast<float>(DBZED[0][c]), static_cast<float>(DBZED[2][c]),
                            DBZED[3][c], DBZED[1][c], c};
        }
        return steps;
    }();
    for (std::size_t k = 0; k < hi; ++k) steps_[k] = STEPS[classes[k]];
    forward(hi);
    if (hi < 64 && !general_walk) {
        run_masked(lo, hi, visitor);
        return;
    }

    std::size_t first = 0;
    std::size_t last = hi - lo + 1;
    for (std::size_t i = first; i < last; ++i) lens_[i] = lo + i;
    pending_.clear();
    dirty_ = 0;
    std::size_t depth = 0;
    float energy = 0.0f;
    for (;;) {
        while (first < last && lens_[first] == depth) {
            visitor.visit(depth, std::min(dirty_, depth));
            dirty_ = CLEAN;
            ++first;
        }
        if (first < last) {
            const Step& s = steps_[depth];
            const bool after_sa = depth > 0 && path_[depth - 1] == DiNucleotide::SA;
            const float as_term = after_sa ? s.as_after_sa : s.as_after_as;
            const double sa_term = (depth == 0 || after_sa) ? s.sa_after_sa : s.sa_after_as;
            const float as_energy = energy + as_term;
            const float sa_energy = sa_child(as_energy, as_term, sa_term);
            probe(depth + 1, as_energy, first, last);

            // Stable split: lengths reachable through AS stay in front.
            std::size_t kept = first;
            std::size_t moved = 0;
            for (std::size_t i = first; i < last; ++i) {
                if (reach_[i]) {
                    lens_[kept++] = lens_[i];
                } else {
                    scratch_[moved++] = lens_[i];
                }
            }
            std::copy_n(scratch_.begin(), moved, lens_.begin() + kept);
            if (kept < last) pending_.push_back(Pending{depth + 1, sa_energy, kept, last});
            if (first < kept) {
                set_step(depth, DiNucleotide::AS);
                energy = as_energy;
                ++depth;
                last = kept;
                continue;
            }
        }
        if (pending_.empty()) return;
        const Pending next = pending_.back();
        pending_.pop_back();
        depth = next.depth;
        energy = next.energy;
        first = next.lo;
        last = next.hi;
        set_step(depth - 1, DiNucleotide::SA);
    }
}

}  // namespace tavelin
