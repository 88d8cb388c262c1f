#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/forward_pass.hpp"
#include "tavelin/predictor/switches.hpp"

namespace tavelin {

// What the walk hands its consumer, in an order of its own (not ascending):
// visit(steps, unchanged) once per length, when the search's path() and
// weights() hold the conformation of length `steps` and their first
// `unchanged` entries are the same as at the previous visit.
template <class V>
concept LengthVisitor = requires(V& visitor, std::size_t steps) { visitor.visit(steps, steps); };

// A visitor that may also take all of a window's lengths at once, when every
// witness is known to be first: if takes_witnesses(), then
// visit_witnesses(lengths, kept, count, witness, resume, listed) instead of the
// visits, with lengths[i] in walk order, its conformation witness[lengths[i]]
// (step k at bit 63 - k), sharing its first kept[i] steps with the one before;
// bit k of resume set where a path branches off at step k below the end of the
// one before, and the lengths as bits in listed.
template <class V>
concept WitnessVisitor =
    LengthVisitor<V> && requires(V& visitor, const std::size_t* lengths,
                                 const std::uint64_t* witness, std::size_t count) {
        { visitor.takes_witnesses() } -> std::convertible_to<bool>;
        visitor.visit_witnesses(lengths, lengths, count, witness, std::uint64_t{0}, std::uint64_t{0});
    };

// The production conformation search. Every child energy of the exhaustive
// walk is a monotone function of its parent's energy, so a two-state forward
// pass gives each length's least energy exactly, and the first path in
// walk order that attains it is recovered greedily: take AS wherever the AS
// subtree still reaches the least energy. Back-pointers alone would not do:
// two parents of different energy can round to the same child energy. The
// pass keeps, per state, the first path in walk order among the nodes of
// least energy (ties between parents go to the earlier path) and the next
// energy above the least; as long as no parent at that next energy has a
// child that ties the least, no such rounding has happened and the pass's
// paths are the first ones. Windows where that holds for every length need
// no greedy walk. Memory is O(maxdn); nothing recurses.
class ConformationSearch {
public:
    ConformationSearch() = default;
    // pass_ and second_ point into the object itself.
    ConformationSearch(const ConformationSearch&) = delete;
    ConformationSearch& operator=(const ConformationSearch&) = delete;

    // Sizes the buffers for windows of `maxdn` steps.
    void prepare(std::size_t maxdn, const EnergyTable& expdbzed);

    // Classes of the window's steps, maxdn entries; then visits every length
    // lo..hi (1 <= lo <= hi <= maxdn) once.
    template <LengthVisitor Visitor>
    void run(const std::size_t* classes, std::size_t lo, std::size_t hi, Visitor& visitor) {
        forward(classes, lo, hi);
        walk(lo, hi, visitor);
    }

    // The forward pass of run() alone.
    void forward(const std::size_t* classes, std::size_t lo, std::size_t hi) {
        tavelin::forward(table_, classes, lo, hi, *pass_);
    }
    // The forward passes of two windows in one loop. Then walk() visits the
    // first window's lengths, and after take_second() the second's, lo..hi
    // as in run.
    void forward_pair(const std::size_t* first, const std::size_t* second, std::size_t lo,
                      std::size_t hi) {
        tavelin::forward_pair(table_, first, second, lo, hi, *pass_, *second_,
                              kernel_isa(switches_.sse2_pair));
    }
    void take_second() { std::swap(pass_, second_); }
    // run() without its forward pass: visits the lengths of the current window.
    template <LengthVisitor Visitor>
    void walk(std::size_t lo, std::size_t hi, Visitor& visitor);

    const std::vector<DiNucleotide>& path() const { return path_; }
    // The current window's steps: steps()[k]->weight[2 p + d] is step k's weight
    // in conformation d after p.
    const StepTerms* const* steps() const { return pass_->steps.data(); }
    const std::vector<double>& weights() const { return weights_; }
    // Least energy of every length 0..maxdn of the last window.
    const std::vector<float>& least() const { return pass_->least; }

    // Tests only: see TestSwitches.
    TestSwitches& test_switches() { return switches_; }

private:
    struct Pending {
        std::size_t depth;  // of the SA child
        float energy;
        std::size_t lo, hi;
    };
    static constexpr std::size_t CLEAN = std::numeric_limits<std::size_t>::max();

    // Marks in reach_ which lengths of lens_[lo, hi) the AS-state node at
    // `depth` with `energy` can still reach at their least energy.
    void probe(std::size_t depth, float energy, std::size_t lo, std::size_t hi);
    // probe() for windows below 64 steps, with lengths as bits: the lengths
    // of `set` the node can still reach.
    std::uint64_t probe_mask(std::size_t depth, float energy, std::uint64_t set);
    // Walk of long windows: writes step k from its predecessor in path_.
    void set_step(std::size_t k, DiNucleotide d);
    // The walk of windows below 64 steps, lengths as bits of one word.
    template <class Visitor>
    void run_masked(std::size_t lo, std::size_t hi, Visitor& visitor);
    template <class Visitor>
    void visit_witnesses(std::size_t lo, std::size_t hi, Visitor& visitor);
    template <class Visitor>
    void walk_general(std::size_t lo, std::size_t hi, Visitor& visitor);
    void trace_witnesses(std::size_t hi, std::uint64_t set);

    std::size_t maxdn_ = 0;
    StepTable table_{};
    // The current window's pass, and the second window of forward_pair
    // until take_second swaps it in: by pointer, as swapping the passes'
    // vectors would cost more than the row work of a length.
    ForwardPass passes_[2];
    ForwardPass* pass_ = &passes_[0];
    ForwardPass* second_ = &passes_[1];
    std::vector<std::uint64_t> witness_sa_;
    std::vector<DiNucleotide> path_;
    std::vector<double> weights_;
    std::vector<std::size_t> lens_, scratch_;
    std::vector<unsigned char> reach_;
    std::vector<Pending> pending_;
    std::size_t dirty_ = 0;
    float drift_ = 0.0f;
    float gap_ = 0.0f;  // drift_ over the most steps a probe can take
    TestSwitches switches_;
};

// The walks and what they call on every node, here rather than in the
// source: each walk is compiled with its visitor, whose visits inline into it.

// The pass's witnesses name one path of least energy per length: a witness
// that its first step's subtree reaches the least energy. Bit L of
// witness_sa_[k]: the witness of length L takes SA at step k. The pass's
// witness words by step instead of by length.
inline void ConformationSearch::trace_witnesses(std::size_t hi, std::uint64_t set) {
    const std::uint64_t* __restrict witness = pass_->witness.data();
    std::uint64_t* __restrict witness_sa = witness_sa_.data();
    for (std::size_t k = 0; k < hi; ++k) witness_sa[k] = 0;
    for (std::uint64_t lengths = set; lengths != 0; lengths &= lengths - 1) {
        const std::size_t L = static_cast<std::size_t>(std::countr_zero(lengths));
        const std::uint64_t bit = std::uint64_t{1} << L;
        // Steps 0 .. L - 1 at bits 63 .. 64 - L, nothing below.
        for (std::uint64_t steps = witness[L]; steps != 0;) {
            const int k = std::countl_zero(steps);
            witness_sa[k] |= bit;
            steps ^= (std::uint64_t{1} << 63) >> k;
        }
    }
}

inline std::uint64_t ConformationSearch::probe_mask(std::size_t depth, float energy, std::uint64_t set) {
    const F32x4* __restrict levels = pass_->levels.data();
    const float* __restrict least = pass_->least.data();
    const StepTerms* const* __restrict steps = pass_->steps.data();
    float as = energy;
    float sa = NO_ENERGY;
    std::uint64_t reached = 0;
    const std::size_t deepest = static_cast<std::size_t>(63 - std::countl_zero(set));
    for (;;) {
        reached |= set & (std::uint64_t{std::min(as, sa) == least[depth]} << depth);
        if (depth == deepest) return reached;
        // A subtree never undercuts the whole tree, so both are at least 0;
        // one test settles both ways out.
        const float above_as = as - levels[depth][0];
        const float above_sa = sa - levels[depth][1];
        const bool merged = std::max(above_as, above_sa) == 0.0f;
        if (merged | (std::min(above_as, above_sa) > gap_)) {
            return merged ? reached | (set & ~((std::uint64_t{2} << depth) - 1)) : reached;
        }
        advance(*steps[depth], as, sa);
        ++depth;
    }
}

// When every length's witness is known to be the first path in walk order
// that reaches its least energy, the witnesses are the paths: visit them in
// walk order (by path, a prefix before its extensions) and write only the
// steps after the previous visit's.
template <class Visitor>
void ConformationSearch::visit_witnesses(std::size_t lo, std::size_t hi, Visitor& visitor) {
    const std::uint64_t* __restrict witness = pass_->witness.data();
    std::size_t order[64];
    std::size_t count = 0;
    // Lengths mostly extend the shorter ones' paths: few moves. The largest
    // key so far stays in a register, so that a length that goes last waits
    // for no store.
    std::uint64_t largest = 0;
    for (std::size_t L = lo; L <= hi; ++L) {
        const std::uint64_t key = witness[L];
        std::size_t i = count++;
        if (key >= largest) {
            largest = key;
        } else {
            for (; i > 0 && key < witness[order[i - 1]]; --i) order[i] = order[i - 1];
        }
        order[i] = L;
    }
    // The steps each path shares with the one before, and as bits the
    // depths where a path branches off below the end of the one before: the
    // rows there must be kept for it to resume from.
    std::size_t kept_steps[64];
    std::uint64_t written = 0;
    std::size_t filled = 0;
    std::uint64_t resume = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t L = order[i];
        // | 1: equal paths share at most 63 steps anyway (hi < 64), and the
        // count needs no test for zero. No cap at L is needed: a path that
        // agreed with the one before on all of its own L < filled steps would
        // be a prefix of it, not above it as a number, and an equal number
        // of a shorter length was listed first; so sharing all min(L,
        // filled) steps means L >= filled.
        const std::size_t kept =
            std::min<std::size_t>(std::countl_zero((witness[L] ^ written) | 1), filled);
        kept_steps[i] = kept;
        resume |= static_cast<std::uint64_t>(kept < filled) << kept;
        written = witness[L];
        filled = L;
    }
    // A visitor that can build its rows from the witnesses themselves.
    if constexpr (WitnessVisitor<Visitor>) {
        if (visitor.takes_witnesses()) {
            const std::uint64_t listed = ((std::uint64_t{2} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
            visitor.visit_witnesses(order, kept_steps, count, witness, resume, listed);
            return;
        }
    }
    DiNucleotide* __restrict path = path_.data();
    double* __restrict weights = weights_.data();
    const StepTerms* const* __restrict steps = pass_->steps.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t L = order[i];
        const std::uint64_t conformation = witness[L];
        const std::size_t kept = kept_steps[i];
        std::uint64_t rest = conformation << kept;
        // Step kept - 1; for kept = 0 the unused bit of step 63 (0), and the
        // first step's terms do not depend on it anyway.
        std::size_t after_sa = (conformation << ((kept + 63) & 63)) >> 63;
        // Walk order puts a path after its prefixes and after every path it
        // branches off from: at least step kept is new.
        std::size_t k = kept;
        do {
            const std::size_t d = rest >> 63;
            rest <<= 1;
            path[k] = static_cast<DiNucleotide>(d);
            weights[k] = steps[k]->weight[2 * after_sa + d];
            after_sa = d;
        } while (++k < L);
        visitor.visit(L, kept);
    }
}

// The walk of run() with the lengths of a node as bits of one word.
template <class Visitor>
void ConformationSearch::run_masked(std::size_t lo, std::size_t hi, Visitor& visitor) {
    struct Branch {
        std::size_t depth;
        float energy;
        double weight;  // of the SA step into this node
        std::uint64_t set;
        std::uint64_t witnessed;  // lengths whose witness runs through this node
    };
    Branch pending[64];
    std::size_t waiting = 0;
    std::uint64_t set = ((std::uint64_t{2} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
    trace_witnesses(hi, set);
    std::uint64_t witnessed = set;
    std::size_t dirty = 0;
    std::size_t depth = 0;
    std::size_t after_sa = 0;  // the conformation of step depth - 1
    float energy = 0.0f;
    for (;;) {
        const std::uint64_t bit = std::uint64_t{1} << depth;
        if (set & bit) {
            visitor.visit(depth, std::min(dirty, depth));
            dirty = CLEAN;
            set &= ~bit;
            witnessed &= ~bit;
        }
        if (set != 0) {
            const StepTerms& s = *pass_->steps[depth];
            const float as_term = s.as_term[after_sa];
            const float as_energy = energy + as_term;
            // A witness through AS settles its length without a probe, and so
            // does one through SA if it is known to be the first path there
            // (the AS subtree would hold an earlier one); the others ask
            // whether the AS subtree ties it.
            const std::uint64_t witness_as = witnessed & ~witness_sa_[depth];
            const std::uint64_t unsure = set & ~(witness_as | (pass_->known & witnessed));
            std::uint64_t through_as = witness_as;
            // Far above the least AS energy one step down, the AS child ties nothing.
            if (unsure != 0 && as_energy - pass_->levels[depth + 1][0] <= gap_) {
                through_as |= probe_mask(depth + 1, as_energy, unsure);
            }
            const std::uint64_t through_sa = set & ~through_as;
            if (through_sa != 0) {
                pending[waiting++] =
                    Branch{depth + 1, sa_child(as_energy, as_term, s.sa_term[after_sa]),
                           s.weight[2 * after_sa + 1], through_sa,
                           witnessed & witness_sa_[depth] & through_sa};
            }
            if (through_as != 0) {
                path_[depth] = DiNucleotide::AS;
                weights_[depth] = s.weight[2 * after_sa];
                dirty = std::min(dirty, depth);
                energy = as_energy;
                ++depth;
                after_sa = 0;
                set = through_as;
                witnessed = witness_as;
                continue;
            }
        }
        if (waiting == 0) return;
        const Branch& next = pending[--waiting];
        depth = next.depth;
        energy = next.energy;
        set = next.set;
        witnessed = next.witnessed;
        path_[depth - 1] = DiNucleotide::SA;
        weights_[depth - 1] = next.weight;
        dirty = std::min(dirty, depth - 1);
        after_sa = 1;
    }
}

template <LengthVisitor Visitor>
void ConformationSearch::walk(std::size_t lo, std::size_t hi, Visitor& visitor) {
    if (hi < 64 && !switches_.general_walk) {
        const std::uint64_t set = ((std::uint64_t{2} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
        if ((pass_->known & set) == set) {
            visit_witnesses(lo, hi, visitor);
        } else {
            run_masked(lo, hi, visitor);
        }
        return;
    }
    walk_general(lo, hi, visitor);
}

template <class Visitor>
void ConformationSearch::walk_general(std::size_t lo, std::size_t hi, Visitor& visitor) {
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
            const StepTerms& s = *pass_->steps[depth];
            const std::size_t after_sa = depth > 0 && path_[depth - 1] == DiNucleotide::SA;
            const float as_term = s.as_term[after_sa];
            const float as_energy = energy + as_term;
            const float sa_energy = sa_child(as_energy, as_term, s.sa_term[after_sa]);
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
