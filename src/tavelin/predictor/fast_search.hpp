#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavelin/dbzed.hpp"

namespace tavelin {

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
// subtree still reaches the least energy. Back-pointers would not do: two
// parents of different energy can round to the same child energy.
// Memory is O(maxdn); nothing recurses.
class ConformationSearch {
public:
    // Sizes the buffers for windows of `maxdn` steps.
    void prepare(std::size_t maxdn, const EnergyTable& expdbzed);

    // Classes of the window's steps, maxdn entries; then visits every length
    // lo..hi (1 <= lo <= hi <= maxdn) once.
    void run(const std::size_t* classes, std::size_t lo, std::size_t hi, LengthVisitor& visitor);

    // Tests: use the walk for long windows (lengths in an array) at every size.
    bool general_walk = false;

    const std::vector<DiNucleotide>& path() const { return path_; }
    const std::vector<double>& weights() const { return weights_; }
    // Least energy of every length 0..maxdn of the last window.
    const std::vector<float>& least() const { return least_; }

private:
    struct Pending {
        std::size_t depth;  // of the SA child
        float energy;
        std::size_t lo, hi;
    };

    // Energy terms of step k for the two possible predecessors.
    struct Step {
        float as_after_as;   // DBZED row 0, single precision
        float as_after_sa;   // row 2
        double sa_after_as;  // row 3
        double sa_after_sa;  // row 1
        std::size_t cls;
    };

    static void advance(const Step& s, float& as, float& sa);
    void forward(std::size_t hi);
    // Marks in reach_ which lengths of lens_[lo, hi) the AS-state node at
    // `depth` with `energy` can still reach at their least energy.
    void probe(std::size_t depth, float energy, std::size_t lo, std::size_t hi);
    void set_step(std::size_t k, DiNucleotide d);
    // The same for windows below 64 steps, with lengths as bits.
    std::uint64_t probe_mask(std::size_t depth, float energy, std::uint64_t set);
    void run_masked(std::size_t lo, std::size_t hi, LengthVisitor& visitor);
    void trace_witnesses(std::size_t hi, std::uint64_t set);

    const EnergyTable* expdbzed_ = nullptr;
    std::size_t maxdn_ = 0;
    std::vector<Step> steps_;
    std::vector<float> best_as_, best_sa_;  // global minima by depth and last conformation
    std::vector<float> least_;
    // Back-pointers of the forward pass: the least AS / SA state at a depth
    // came from an SA predecessor.
    std::vector<unsigned char> as_after_sa_, sa_after_sa_;
    std::vector<std::uint64_t> witness_sa_;
    std::vector<DiNucleotide> path_;
    std::vector<double> weights_;
    std::vector<std::size_t> lens_, scratch_;
    std::vector<unsigned char> reach_;
    std::vector<Pending> pending_;
    std::size_t dirty_ = 0;
    float drift_ = 0.0f;
};

}  // namespace tavelin
