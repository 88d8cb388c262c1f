#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavelin/dbzed.hpp"

namespace tavelin {

class LinkingSolver;

// Receives the best conformation of each requested length, in an order
// chosen by the search (not ascending).
class LengthVisitor {
public:
    // `steps` of the search's path and weights form the conformation of length
    // `steps`; the first `unchanged` of them are the same as at the previous visit.
    virtual void visit(std::size_t steps, std::size_t unchanged) = 0;

protected:
    ~LengthVisitor() = default;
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
    // Sizes the buffers for windows of `maxdn` steps.
    void prepare(std::size_t maxdn, const EnergyTable& expdbzed);

    // Classes of the window's steps, maxdn entries; then visits every length
    // lo..hi (1 <= lo <= hi <= maxdn) once.
    void run(const std::size_t* classes, std::size_t lo, std::size_t hi, LengthVisitor& visitor);

    // The forward pass of run() alone. Witnesses and whether they are known
    // to be first only for depths lo..hi.
    void forward(const std::size_t* classes, std::size_t lo, std::size_t hi);
    // The forward passes of two windows in one loop: each pass is one long
    // dependent chain, so two of them overlap. Then walk() visits the first
    // window's lengths, and after take_second() the second's, lo..hi as in run.
    void forward_pair(const std::size_t* first, const std::size_t* second, std::size_t lo,
                      std::size_t hi);
    void take_second();
    // run() without its forward pass: visits the lengths of the current window.
    void walk(std::size_t lo, std::size_t hi, LengthVisitor& visitor);
    // The same for the production solve, its visits inlined into the walk.
    void walk(std::size_t lo, std::size_t hi, LinkingSolver& solver);

    // forward_pair in AVX2 lanes where the processor has them (tests: false
    // forces two SSE2 chains).
    bool wide_pair = true;
    // Tests: use the walk for long windows (lengths in an array) at every size.
    bool general_walk = false;

    const std::vector<DiNucleotide>& path() const { return path_; }
    // The current window's steps: steps()[k]->weight[2 p + d] is step k's weight
    // in conformation d after p.
    auto steps() const { return steps_.data(); }
    const std::vector<double>& weights() const { return weights_; }
    // Least energy of every length 0..maxdn of the last window.
    const std::vector<float>& least() const { return least_; }

private:
    struct Pending {
        std::size_t depth;  // of the SA child
        float energy;
        std::size_t lo, hi;
    };

    using Quad [[gnu::vector_size(4 * sizeof(float))]] = float;
    using Pair [[gnu::vector_size(2 * sizeof(double))]] = double;

    // One step's terms by the predecessor's conformation p (0: AS or none,
    // 1: SA). The forward pass adds them to the states (AS, SA, second AS,
    // second SA) in one go.
    struct Step {
        Quad as_term;      // AS child, DBZED in single precision: [p], again at [2 + p]
        Pair sa_term;      // SA child, DBZED: [p]
        double weight[4];  // EXPDBZED of conformation d after p: [2 p + d]
    };

    // What a forward pass leaves for the walk.
    struct Forward {
        std::vector<const Step*> steps;
        std::vector<Quad> levels;
        std::vector<float> least;
        std::vector<std::uint8_t> flags;
        std::vector<std::uint64_t> witness;
        std::uint64_t known = 0;
    };

    // One window's forward pass, a depth at a time.
    struct Lane;
    // Both windows of forward_pair in the halves of AVX2 registers.
    struct Wide;
    template <bool VISITED>
    static void step_wide(Lane& a, Lane& b, Wide& both, std::size_t k);
    void forward_pair_wide(const std::size_t* first, const std::size_t* second, std::size_t early,
                           std::size_t hi);

    static void advance(const Step& s, float& as, float& sa);
    // Marks in reach_ which lengths of lens_[lo, hi) the AS-state node at
    // `depth` with `energy` can still reach at their least energy.
    void probe(std::size_t depth, float energy, std::size_t lo, std::size_t hi);
    // Walk of long windows: writes step k from its predecessor in path_.
    void set_step(std::size_t k, DiNucleotide d);
    // The same for windows below 64 steps, with lengths as bits.
    std::uint64_t probe_mask(std::size_t depth, float energy, std::uint64_t set);
    template <class Visitor>
    void walk_in(std::size_t lo, std::size_t hi, Visitor& visitor);
    template <class Visitor>
    void run_masked(std::size_t lo, std::size_t hi, Visitor& visitor);
    template <class Visitor>
    void visit_witnesses(std::size_t lo, std::size_t hi, Visitor& visitor);
    void walk_general(std::size_t lo, std::size_t hi, LengthVisitor& visitor);
    void trace_witnesses(std::size_t hi, std::uint64_t set);

    std::size_t maxdn_ = 0;
    // Regular steps by class, then the window's first step (priced as
    // continuing its own conformation) by class.
    std::array<Step, 2 * CLASSES> table_{};
    std::vector<const Step*> steps_;
    // By depth: the least energy in the AS and in the SA state, then the
    // next energy above the least of each.
    std::vector<Quad> levels_;
    std::vector<float> least_;
    // Back-pointers of the forward pass and where each least energy ends.
    std::vector<std::uint8_t> flags_;
    // Depths (below 64) whose witness is known to be the first path in walk
    // order that reaches the least energy.
    std::uint64_t known_ = 0;
    std::vector<std::uint64_t> witness_sa_;
    // By depth below 64: the witness path of that length, step k at bit 63 - k.
    std::vector<std::uint64_t> witness_;
    // The second window of forward_pair, until take_second swaps it in.
    Forward second_;
    std::vector<DiNucleotide> path_;
    std::vector<double> weights_;
    std::vector<std::size_t> lens_, scratch_;
    std::vector<unsigned char> reach_;
    std::vector<Pending> pending_;
    std::size_t dirty_ = 0;
    float drift_ = 0.0f;
    float gap_ = 0.0f;  // drift_ over the most steps a probe can take
};

}  // namespace tavelin
