// The forward pass of the production search. The recurrence it computes, as
// the exhaustive walk writes each child (E a node's energy, c the step's
// class, p the node's last conformation):
//
//     e      = (float) DBZED[row(AS, p)][c]
//     AS:    E' = E + e                                      (single precision)
//     SA:    E' = (float) ((double) ((E + e) - e) + DBZED[row(SA, p)][c])
//
// Both maps are monotone in E, so per depth the least energy in the AS and
// in the SA state follows from the least of the depth before:
//
//     as[k+1] = min(as[k] + e(AS after AS), sa[k] + e(AS after SA))
//     sa[k+1] = min(SA child of as[k], SA child of sa[k])
//
// (advance() is that step alone). The pass also carries the next energy
// above each least, the first path in walk order that reaches each least,
// and whether a tie may have hidden an earlier path.

#include "tavelin/predictor/forward_pass.hpp"

#include <immintrin.h>
#include <utility>

namespace tavelin {

void fill_step_table(StepTable& table, const EnergyTable& expdbzed) {
    // Rows by p of an AS step, of an SA step, and by (p, d) of a weight. The
    // first step continues its own conformation whatever p says.
    constexpr std::size_t AS_ROW[2][2] = {{0, 2}, {0, 0}};
    constexpr std::size_t SA_ROW[2][2] = {{3, 1}, {1, 1}};
    constexpr std::size_t WEIGHT_ROW[2][4] = {{0, 3, 2, 1}, {0, 1, 0, 1}};
    for (std::size_t first = 0; first < 2; ++first) {
        for (std::size_t c = 0; c < CLASSES; ++c) {
            StepTerms& s = table[first * CLASSES + c];
            for (std::size_t i = 0; i < 4; ++i) {
                s.as_term[i] = static_cast<float>(DBZED[AS_ROW[first][i % 2]][c]);
                s.weight[i] = expdbzed[WEIGHT_ROW[first][i]][c];
            }
            for (std::size_t p = 0; p < 2; ++p) s.sa_term[p] = DBZED[SA_ROW[first][p]][c];
        }
    }
}

void ForwardPass::resize(std::size_t maxdn) {
    steps.resize(maxdn);
    levels.resize(maxdn + 1);
    least.resize(maxdn + 1);
    witness.resize(maxdn + 1);
}

namespace {

inline F32x4 min(F32x4 a, F32x4 b) { return a < b ? a : b; }

// One window's pass, a depth at a time. The root counts as an AS state of
// energy 0: the first step's terms are those of a window start whichever
// state they are read for.
struct WindowPass {
    WindowPass(const StepTable& table_, const std::size_t* classes_, ForwardPass& out)
        : table(table_.data()), classes(classes_), steps(out.steps.data()),
          levels(out.levels.data()), least(out.least.data()), witness(out.witness.data()) {
        least[0] = 0.0f;
    }

    // The terms of step k, noted for the walk; step 0 is priced as a start.
    const StepTerms& terms(std::size_t k) {
        const StepTerms& s = table[(k == 0 ? CLASSES : 0) + classes[k]];
        steps[k] = &s;
        return s;
    }
    template <bool VISITED>
    void step(std::size_t k);
    // The rest of depth k + 1 once the caller has stored its levels.
    // as_after_sa / sa_after_sa: whether the least AS / SA state has an SA
    // predecessor. The witness, its end state and whether it is known only
    // for visited depths, as depths below lo are never visited.
    template <bool VISITED>
    void note(std::size_t k, bool as_after_sa, bool sa_after_sa);

    const StepTerms* table;
    const std::size_t* classes;
    // The output's arrays as members of a local: they stay in registers,
    // where every store of a flag would reload them through the vectors.
    const StepTerms** steps;
    F32x4* levels;
    float* least;
    std::uint64_t* witness;
    // Of the nodes of least energy in the AS and in the SA state, the path
    // first in walk order (the smaller number), step k at bit 63 - k.
    std::uint64_t as_path = 0;
    std::uint64_t sa_path = 0;
    // The least energy over the nodes of each state, and the next energy
    // above it (AS, SA, next AS, next SA). The maps are monotone, so the
    // least of a state's children comes from its least nodes and the next
    // one from there or from its next nodes.
    F32x4 state = {0.0f, NO_ENERGY, NO_ENERGY, NO_ENERGY};
    // A node above its state's least energy had a child that ties the least
    // of its own state: the first path there may run through a node the pass
    // does not follow. From then on the paths are not known to be first.
    bool trapped = false;
    std::uint64_t known = 0;
};

template <bool VISITED>
[[gnu::always_inline]] inline void WindowPass::step(std::size_t k) {
    using Ints = decltype(F32x4{} < F32x4{});
    const StepTerms& s = terms(k);
    // Lanes (AS, SA, next AS, next SA) of the parents; as_child: each
    // parent's AS child, sa_child: each parent's SA child.
    const F32x4 as_child = state + s.as_term;
    const F32x4 trip = as_child - s.as_term;
    // (sa_term[AS], sa_term[SA], sa_term[AS], sa_term[SA]), by parent.
    const F64x4 sa_term = __builtin_shufflevector(s.sa_term, s.sa_term, 0, 1, 0, 1);
    const F32x4 sa_child =
        __builtin_convertvector(__builtin_convertvector(trip, F64x4) + sa_term, F32x4);
    // first: (AS child of AS, SA child of AS, AS child of SA, SA child of SA)
    // of the least parents; second: the same of the next parents.
    const F32x4 first = __builtin_shufflevector(as_child, sa_child, 0, 4, 1, 5);
    const F32x4 second = __builtin_shufflevector(as_child, sa_child, 2, 6, 3, 7);
    // (AS child of SA, SA child of SA, AS child of AS, SA child of AS): the
    // other parent's child in each lane.
    const F32x4 first_swapped = __builtin_shufflevector(first, first, 2, 3, 0, 1);
    // (least AS, least SA, least AS, least SA) of depth k + 1.
    const F32x4 least_of = min(first, first_swapped);
    // Per lane the candidate next energy: the losing parent's child if it
    // lost, else this parent's child from its next node.
    const F32x4 above = least_of < first ? first : second;
    // (next AS, next SA, next AS, next SA): the lesser of both parents' candidates.
    const F32x4 next = min(above, __builtin_shufflevector(above, above, 2, 3, 0, 1));
    // (least AS, least SA, next AS, next SA).
    state = __builtin_shufflevector(least_of, next, 0, 1, 4, 5);
    levels[k + 1] = state;
    const Ints ties = second == least_of;
    trapped |= (ties[0] | ties[1] | ties[2] | ties[3]) != 0;
    // Between equal energies, the parent whose path comes first in walk order.
    const Ints sa_first = Ints{} - static_cast<int>(sa_path < as_path);
    // Lanes 0 and 1: whether the least AS / SA child comes from the SA parent.
    const Ints from_sa = (first_swapped < first) | ((first_swapped == first) & sa_first);
    note<VISITED>(k, from_sa[0] != 0, from_sa[1] != 0);
}

template <bool VISITED>
[[gnu::always_inline]] inline void WindowPass::note(std::size_t k, bool as_after_sa,
                                                    bool sa_after_sa) {
    // Masks, not branches: the predecessors follow the data.
    const std::uint64_t change = as_path ^ sa_path;
    const std::uint64_t next_as_path = as_path ^ (change & (std::uint64_t{0} - as_after_sa));
    sa_path = (as_path ^ (change & (std::uint64_t{0} - sa_after_sa))) |
              (std::uint64_t{1} << ((63 - k) & 63));
    as_path = next_as_path;
    least[k + 1] = std::min(state[0], state[1]);
    if constexpr (VISITED) {
        // Which state ends the length follows the data too.
        const bool ends_sa = state[1] < state[0] || (state[1] == state[0] && sa_path < as_path);
        const std::uint64_t end_pick = std::uint64_t{0} - ends_sa;
        witness[k + 1] = as_path ^ ((as_path ^ sa_path) & end_pick);
        known |= std::uint64_t{!trapped} << ((k + 1) & 63);
    }
}

// Each pair of 32-bit selectors of a 128-bit half as two 64-bit ones.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widen(I32x4 p) {
    return _mm256_cvtepi32_epi64(reinterpret_cast<__m128i>(p));
}

// In each 128-bit half: element 0 or 1 of `paths`, as the selector's bit 1 says.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pick(__m256i paths, __m256i by) {
    return _mm256_castpd_si256(_mm256_permutevar_pd(_mm256_castsi256_pd(paths), by));
}

// Per window of (a's AS, a's SA, b's AS, b's SA) paths, all ones where the SA
// path comes first in walk order (is the smaller number), in both of its lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sa_path_first(__m256i paths) {
    const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63));
    const __m256i biased = _mm256_xor_si256(paths, sign);
    // (a's SA, a's AS, b's SA, b's AS), each of two 32-bit halves.
    const __m256i swapped = _mm256_shuffle_epi32(biased, 0x4e);
    const __m256i as_above = _mm256_cmpgt_epi64(biased, swapped);
    // (a's AS above SA, the same, b's AS above SA, the same).
    return _mm256_unpacklo_epi64(as_above, as_above);
}

// (v[0], v[1], v[0], v[1]) by one load.
[[gnu::target("avx2"), gnu::always_inline]] inline F64x4 twice(const F64x2& v) {
    return reinterpret_cast<F64x4>(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(&v)));
}

// Both windows of a pair in the halves of AVX2 registers.
struct PairLanes {
    F32x8 state;  // a's (AS, SA, next AS, next SA), then b's
    // Witness paths (a's AS, a's SA, b's AS, b's SA), step k at bit 63 - k,
    // and the bit of the SA states' next step. One permute updates all four:
    // scalar bookkeeping, not the energies, would bound the pair otherwise.
    // Past 64 steps they lose their bits, unread there as in WindowPass.
    __m256i paths;
    __m256i step_bit;
    // WindowPass::trapped of both: lanes that ever tied a least from its next
    // energy, a's in bits 0 to 3, b's in 4 to 7.
    int ties = 0;
};

// WindowPass::step of two windows, one in each half of the vectors: the same
// lanes as two passes with half the instructions.
template <bool VISITED>
[[gnu::target("avx2"), gnu::always_inline]] inline void step_pair(WindowPass& a, WindowPass& b,
                                                                  PairLanes& both, std::size_t k) {
    using Ints = decltype(F32x8{} < F32x8{});
    F32x8& state = both.state;
    const StepTerms& s = a.terms(k);
    const StepTerms& t = b.terms(k);
    // Lanes 0 to 3 as in WindowPass::step for a, 4 to 7 the same for b,
    // inserted straight from memory.
    const F32x8 as_term = reinterpret_cast<F32x8>(_mm256_insertf128_ps(
        _mm256_castps128_ps256(reinterpret_cast<__m128>(s.as_term)),
        reinterpret_cast<__m128>(t.as_term), 1));
    const F32x8 as_child = state + as_term;
    const F32x8 trip = as_child - as_term;
    // a's (sa_term[AS], sa_term[SA]) twice, then b's: each half one
    // broadcast load (the shuffle would load each term on its own).
    const F64x8 sa_term = __builtin_shufflevector(twice(s.sa_term), twice(t.sa_term), 0, 1, 2, 3,
                                                  4, 5, 6, 7);
    const F32x8 sa_child =
        __builtin_convertvector(__builtin_convertvector(trip, F64x8) + sa_term, F32x8);
    // Per window: first (AS child of AS, SA child of AS, AS child of SA, SA
    // child of SA) of the least parents, second the same of the next parents.
    const F32x8 first = __builtin_shufflevector(as_child, sa_child, 0, 8, 1, 9, 4, 12, 5, 13);
    const F32x8 second = __builtin_shufflevector(as_child, sa_child, 2, 10, 3, 11, 6, 14, 7, 15);
    // Per window: the other parent's child in each lane.
    const F32x8 first_swapped = __builtin_shufflevector(first, first, 2, 3, 0, 1, 6, 7, 4, 5);
    // min as in WindowPass::step, operand for operand.
    const F32x8 least_of = first < first_swapped ? first : first_swapped;
    const F32x8 above = least_of < first ? first : second;
    // Per window: the other parent's candidate next energy in each lane.
    const F32x8 above_swapped = __builtin_shufflevector(above, above, 2, 3, 0, 1, 6, 7, 4, 5);
    const F32x8 next = above < above_swapped ? above : above_swapped;
    // a's (least AS, least SA, next AS, next SA), then b's.
    state = __builtin_shufflevector(least_of, next, 0, 1, 8, 9, 4, 5, 12, 13);
    // a's four lanes; b's four lanes, stored straight from the upper half.
    a.levels[k + 1] = __builtin_shufflevector(state, state, 0, 1, 2, 3);
    _mm_store_ps(reinterpret_cast<float*>(&b.levels[k + 1]),
                 _mm256_extractf128_ps(reinterpret_cast<__m256>(state), 1));
    both.ties |= _mm256_movemask_ps(reinterpret_cast<__m256>(second == least_of));
    // Between equal energies, the parent whose path comes first in walk order.
    const Ints lower_sa = first_swapped < first;
    const Ints equal = first_swapped == first;
    // (a's AS, a's SA, b's AS, b's SA): whether the least child of that state
    // comes from the SA parent, one 64-bit lane each.
    const __m256i from_sa = widen(__builtin_shufflevector(lower_sa, lower_sa, 0, 1, 4, 5)) |
                            (widen(__builtin_shufflevector(equal, equal, 0, 1, 4, 5)) &
                             sa_path_first(both.paths));
    both.paths = pick(both.paths, from_sa) | both.step_bit;
    both.step_bit = _mm256_srli_epi64(both.step_bit, 1);
    // Per window: (least SA, least AS, next SA, next AS), the other state in each lane.
    const F32x8 other = __builtin_shufflevector(state, state, 1, 0, 3, 2, 5, 4, 7, 6);
    if constexpr (!VISITED) {
        const F32x8 least = other < state ? other : state;
        a.least[k + 1] = least[0];
        b.least[k + 1] = least[4];
    } else {
        const F32x8 lower = state < other ? state : other;
        a.least[k + 1] = lower[0];
        b.least[k + 1] = lower[4];
        const Ints below = lower < state;
        const Ints level = state == other;
        // (a, a, b, b): whether the window's least energy ends in SA, one
        // 64-bit lane each.
        const __m256i ends = widen(__builtin_shufflevector(below, below, 0, 0, 4, 4)) |
                             (widen(__builtin_shufflevector(level, level, 0, 0, 4, 4)) &
                              sa_path_first(both.paths));
        // (a's witness, a's witness, b's witness, b's witness).
        const __m256i witness = pick(both.paths, ends);
        a.witness[k + 1] = static_cast<std::uint64_t>(_mm256_extract_epi64(witness, 0));
        b.witness[k + 1] = static_cast<std::uint64_t>(_mm256_extract_epi64(witness, 2));
        const std::uint64_t bit = std::uint64_t{1} << ((k + 1) & 63);
        a.known |= (both.ties & 0x0f) == 0 ? bit : 0;
        b.known |= (both.ties & 0xf0) == 0 ? bit : 0;
    }
}

// Passes are built here, not passed in: as locals they stay in registers.
[[gnu::target("avx2")]] void forward_pair_avx2(const StepTable& table, const std::size_t* first,
                                               const std::size_t* second, std::size_t early,
                                               std::size_t hi, ForwardPass& out_a,
                                               ForwardPass& out_b) {
    WindowPass a(table, first, out_a);
    WindowPass b(table, second, out_b);
    constexpr long long TOP = static_cast<long long>(std::uint64_t{1} << 63);
    // Paths all empty; the SA states' next step at bit 63 (lanes 1 and 3).
    PairLanes both{__builtin_shufflevector(a.state, b.state, 0, 1, 2, 3, 4, 5, 6, 7),
                   _mm256_setzero_si256(), _mm256_set_epi64x(TOP, 0, TOP, 0)};
    for (std::size_t k = 0; k < early; ++k) step_pair<false>(a, b, both, k);
    for (std::size_t k = early; k < hi; ++k) step_pair<true>(a, b, both, k);
    out_a.known = a.known;
    out_b.known = b.known;
}

}  // namespace

void forward(const StepTable& table, const std::size_t* classes, std::size_t lo, std::size_t hi,
             ForwardPass& out) {
    WindowPass pass(table, classes, out);
    const std::size_t early = std::min(lo, hi + 1) - 1;
    for (std::size_t k = 0; k < early; ++k) pass.step<false>(k);
    for (std::size_t k = early; k < hi; ++k) pass.step<true>(k);
    out.known = pass.known;
}

void forward_pair(const StepTable& table, const std::size_t* first, const std::size_t* second,
                  std::size_t lo, std::size_t hi, ForwardPass& out_a, ForwardPass& out_b,
                  Isa isa) {
    const std::size_t early = std::min(lo, hi + 1) - 1;
    if (isa == Isa::Avx2) {
        forward_pair_avx2(table, first, second, early, hi, out_a, out_b);
        return;
    }
    // Two chains in flight all the same.
    WindowPass a(table, first, out_a);
    WindowPass b(table, second, out_b);
    for (std::size_t k = 0; k < early; ++k) {
        a.step<false>(k);
        b.step<false>(k);
    }
    for (std::size_t k = early; k < hi; ++k) {
        a.step<true>(k);
        b.step<true>(k);
    }
    out_a.known = a.known;
    out_b.known = b.known;
}

}  // namespace tavelin
