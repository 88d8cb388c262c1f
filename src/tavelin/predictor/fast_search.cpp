#include "tavelin/predictor/fast_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <type_traits>
#include <utility>

#include "tavelin/predictor/fast_solve.hpp"

namespace tavelin {

namespace {

constexpr float NONE = std::numeric_limits<float>::infinity();
constexpr std::size_t CLEAN = std::numeric_limits<std::size_t>::max();

// Flags of a depth: its least AS / SA state came from an SA predecessor; its
// least energy is not reached in the AS state.
constexpr std::uint8_t AS_FROM_SA = 1;
constexpr std::uint8_t SA_FROM_SA = 2;
constexpr std::uint8_t ENDS_SA = 4;

// The SA child of the exhaustive walk starts from the AS branch's round trip.
inline float sa_child(float as_child, float as_term, double sa_term) {
    return static_cast<float>(static_cast<double>(as_child - as_term) + sa_term);
}

}  // namespace

// The least energies ending in AS and in SA, one step deeper.
void ConformationSearch::advance(const Step& s, float& as, float& sa) {
    const float from_as = as + s.as_term[0];
    const float from_sa = sa + s.as_term[1];
    as = std::min(from_as, from_sa);
    sa = std::min(sa_child(from_as, s.as_term[0], s.sa_term[0]),
                  sa_child(from_sa, s.as_term[1], s.sa_term[1]));
}

void ConformationSearch::prepare(std::size_t maxdn, const EnergyTable& expdbzed) {
    maxdn_ = maxdn;
    // Rows by p of an AS step, of an SA step, and by (p, d) of a weight. The
    // first step continues its own conformation whatever p says.
    constexpr std::size_t AS_ROW[2][2] = {{0, 2}, {0, 0}};
    constexpr std::size_t SA_ROW[2][2] = {{3, 1}, {1, 1}};
    constexpr std::size_t WEIGHT_ROW[2][4] = {{0, 3, 2, 1}, {0, 1, 0, 1}};
    for (std::size_t first = 0; first < 2; ++first) {
        for (std::size_t c = 0; c < CLASSES; ++c) {
            Step& s = table_[first * CLASSES + c];
            for (std::size_t i = 0; i < 4; ++i) {
                s.as_term[i] = static_cast<float>(DBZED[AS_ROW[first][i % 2]][c]);
                s.weight[i] = expdbzed[WEIGHT_ROW[first][i]][c];
            }
            for (std::size_t p = 0; p < 2; ++p) s.sa_term[p] = DBZED[SA_ROW[first][p]][c];
        }
    }
    steps_.resize(maxdn);
    levels_.resize(maxdn + 1);
    least_.resize(maxdn + 1);
    // Room for fixed-size copies of the shorter paths (the solve keeps 32 steps).
    path_.resize(std::max<std::size_t>(maxdn, 32));
    weights_.resize(maxdn);
    lens_.resize(maxdn);
    scratch_.resize(maxdn);
    reach_.resize(maxdn);
    flags_.resize(maxdn + 1);
    witness_.resize(maxdn + 1);
    witness_sa_.resize(maxdn);
    second_.steps.resize(maxdn);
    second_.levels.resize(maxdn + 1);
    second_.least.resize(maxdn + 1);
    second_.flags.resize(maxdn + 1);
    second_.witness.resize(maxdn + 1);
    pending_.clear();
    pending_.reserve(maxdn);
    // Energies stay below 6.2 per step. One step rounds at most three times
    // in single precision (and once in double): four ulps of the largest
    // energy bound the change of a difference between two subtrees.
    const float largest = 6.25f * static_cast<float>(maxdn) + 1.0f;
    int exponent = 0;
    std::frexp(largest, &exponent);
    drift_ = 4.0f * std::ldexp(1.0f, exponent - 24);
    // A probe starts at depth 1 or deeper, so no more than maxdn steps of
    // drift remain below it: one bound serves every depth.
    gap_ = drift_ * static_cast<float>(std::max<std::size_t>(maxdn, 1));
}

namespace {

using Quad [[gnu::vector_size(4 * sizeof(float))]] = float;
using Quad64 [[gnu::vector_size(4 * sizeof(double))]] = double;

inline Quad min(Quad a, Quad b) { return a < b ? a : b; }
inline Quad max(Quad a, Quad b) { return b < a ? a : b; }

}  // namespace

// The root counts as an AS state of energy 0: the first step's terms are
// those of a window start whichever state they are read for. Each lane
// rounds exactly as the scalar expression.
struct ConformationSearch::Lane {
    Lane(const Step* table_, const std::size_t* classes_, const Step** steps_, Quad* levels_,
         float* least_, std::uint8_t* flags_, std::uint64_t* witness_)
        : table(table_), classes(classes_), steps(steps_), levels(levels_), least(least_),
          flags(flags_), witness(witness_) {
        least[0] = 0.0f;
    }

    // The terms of step k, noted for the walk.
    const Step& terms(std::size_t k) {
        const Step& s = table[first_step + classes[k]];
        first_step = 0;
        steps[k] = &s;
        return s;
    }
    template <bool VISITED>
    void step(std::size_t k);
    // The rest of depth k + 1 once the caller has stored its levels.
    // from_as / from_sa: whether the least AS / SA state came from SA. The
    // witness, its end state and whether it is known only for visited depths,
    // as depths below lo are never visited.
    template <bool VISITED>
    void note(std::size_t k, bool from_as, bool from_sa);

    const Step* table;
    const std::size_t* classes;
    // Kept out of the members: every store of a flag would reload them.
    const Step** steps;
    Quad* levels;
    float* least;
    std::uint8_t* flags;
    std::uint64_t* witness;
    // Of the nodes of least energy in the AS and in the SA state, the path
    // first in walk order (the smaller number), step k at bit 63 - k.
    std::uint64_t as_path = 0;
    std::uint64_t sa_path = 0;
    // The least energy over the nodes of each state, and the next energy
    // above it (AS, SA, AS, SA). The maps are monotone, so the least of a
    // state's children comes from its least nodes and the next one from
    // there or from its next nodes.
    Quad state = {0.0f, NONE, NONE, NONE};
    // A node above its state's least energy had a child that ties the least
    // of its own state: the first path there may run through a node the pass
    // does not follow. From then on the paths are not known to be first.
    bool trapped = false;
    std::uint64_t known = 0;
    std::size_t first_step = CLASSES;  // the window's first step is priced as a start
};

template <bool VISITED>
[[gnu::always_inline]] inline void ConformationSearch::Lane::step(std::size_t k) {
    using Ints = decltype(Quad{} < Quad{});
    const Step& s = terms(k);
    // Children from (AS, SA, AS, SA) parents, in the AS and the SA state.
    const Quad as_child = state + s.as_term;
    const Quad trip = as_child - s.as_term;
    const Quad64 sa_term = __builtin_shufflevector(s.sa_term, s.sa_term, 0, 1, 0, 1);
    const Quad sa_child = __builtin_convertvector(__builtin_convertvector(trip, Quad64) + sa_term, Quad);
    // Children (AS, SA) of the least nodes of AS, then of SA; the same of the next nodes.
    const Quad first = __builtin_shufflevector(as_child, sa_child, 0, 4, 1, 5);
    const Quad second = __builtin_shufflevector(as_child, sa_child, 2, 6, 3, 7);
    const Quad first_swapped = __builtin_shufflevector(first, first, 2, 3, 0, 1);
    const Quad least_of = min(first, first_swapped);
    const Quad above = least_of < first ? first : second;
    const Quad next = min(above, __builtin_shufflevector(above, above, 2, 3, 0, 1));
    state = __builtin_shufflevector(least_of, next, 0, 1, 4, 5);
    levels[k + 1] = state;
    const Ints ties = second == least_of;
    trapped |= (ties[0] | ties[1] | ties[2] | ties[3]) != 0;
    // Between equal energies, the parent whose path comes first in walk order.
    const Ints sa_first = Ints{} - static_cast<int>(sa_path < as_path);
    const Ints from_sa = (first_swapped < first) | ((first_swapped == first) & sa_first);
    note<VISITED>(k, from_sa[0] != 0, from_sa[1] != 0);
}

template <bool VISITED>
[[gnu::always_inline]] inline void ConformationSearch::Lane::note(std::size_t k, bool from_as,
                                                                  bool from_sa) {
    // Masks, not branches: the predecessors follow the data.
    const std::uint64_t change = as_path ^ sa_path;
    const std::uint64_t next_as_path = as_path ^ (change & (std::uint64_t{0} - from_as));
    sa_path = (as_path ^ (change & (std::uint64_t{0} - from_sa))) | (std::uint64_t{1} << ((63 - k) & 63));
    as_path = next_as_path;
    const std::uint8_t pointers = static_cast<std::uint8_t>((from_as ? AS_FROM_SA : 0) | (from_sa ? SA_FROM_SA : 0));
    least[k + 1] = std::min(state[0], state[1]);
    if constexpr (!VISITED) {
        flags[k + 1] = pointers;
    } else {
        // Which state ends the length follows the data too.
        const bool ends_sa = state[1] < state[0] || (state[1] == state[0] && sa_path < as_path);
        flags[k + 1] = static_cast<std::uint8_t>(pointers | (ends_sa ? ENDS_SA : 0));
        const std::uint64_t end_pick = std::uint64_t{0} - ends_sa;
        witness[k + 1] = as_path ^ ((as_path ^ sa_path) & end_pick);
        known |= std::uint64_t{!trapped} << ((k + 1) & 63);
    }
}

void ConformationSearch::forward(const std::size_t* classes, std::size_t lo, std::size_t hi) {
    Lane lane(table_.data(), classes, steps_.data(), levels_.data(), least_.data(), flags_.data(),
              witness_.data());
    const std::size_t early = std::min(lo, hi + 1) - 1;
    for (std::size_t k = 0; k < early; ++k) lane.step<false>(k);
    for (std::size_t k = early; k < hi; ++k) lane.step<true>(k);
    known_ = lane.known;
}

namespace {

using Oct [[gnu::vector_size(8 * sizeof(float))]] = float;
using Oct64 [[gnu::vector_size(8 * sizeof(double))]] = double;
using Pick [[gnu::vector_size(4 * sizeof(int))]] = int;

// Each pair of 32-bit selectors of a 128-bit half as two 64-bit ones.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widen(Pick p) {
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
    const __m256i swapped = _mm256_shuffle_epi32(biased, 0x4e);
    const __m256i as_above = _mm256_cmpgt_epi64(biased, swapped);
    return _mm256_unpacklo_epi64(as_above, as_above);
}

}  // namespace

struct ConformationSearch::Wide {
    Oct state;  // a's (AS, SA, AS, SA), then b's
    // Witness paths (a's AS, a's SA, b's AS, b's SA), step k at bit 63 - k,
    // and the bit of the SA states' next step. One permute updates all four:
    // scalar bookkeeping, not the energies, would bound the pair otherwise.
    // Past 64 steps they lose their bits, unread there as in Lane.
    __m256i paths;
    __m256i step_bit;
    // Lane::trapped of both: lanes that ever tied a least from its next
    // energy, a's in bits 0 to 3, b's in 4 to 7.
    int ties = 0;
};

// Lane::step of two windows, one in each half of the vectors: the same lanes
// as two passes with half the instructions.
template <bool VISITED>
[[gnu::target("avx2"), gnu::always_inline]] inline void ConformationSearch::step_wide(
    Lane& a, Lane& b, Wide& both, std::size_t k) {
    using Ints = decltype(Oct{} < Oct{});
    Oct& state = both.state;
    const Step& s = a.terms(k);
    const Step& t = b.terms(k);
    const Oct as_term = __builtin_shufflevector(s.as_term, t.as_term, 0, 1, 2, 3, 4, 5, 6, 7);
    const Oct as_child = state + as_term;
    const Oct trip = as_child - as_term;
    const Oct64 sa_term = __builtin_shufflevector(s.sa_term, t.sa_term, 0, 1, 0, 1, 2, 3, 2, 3);
    const Oct sa_child = __builtin_convertvector(__builtin_convertvector(trip, Oct64) + sa_term, Oct);
    const Oct first = __builtin_shufflevector(as_child, sa_child, 0, 8, 1, 9, 4, 12, 5, 13);
    const Oct second = __builtin_shufflevector(as_child, sa_child, 2, 10, 3, 11, 6, 14, 7, 15);
    const Oct first_swapped = __builtin_shufflevector(first, first, 2, 3, 0, 1, 6, 7, 4, 5);
    // min as in Lane::step, operand for operand.
    const Oct least_of = first < first_swapped ? first : first_swapped;
    const Oct above = least_of < first ? first : second;
    const Oct above_swapped = __builtin_shufflevector(above, above, 2, 3, 0, 1, 6, 7, 4, 5);
    const Oct next = above < above_swapped ? above : above_swapped;
    state = __builtin_shufflevector(least_of, next, 0, 1, 8, 9, 4, 5, 12, 13);
    a.levels[k + 1] = __builtin_shufflevector(state, state, 0, 1, 2, 3);
    b.levels[k + 1] = __builtin_shufflevector(state, state, 4, 5, 6, 7);
    both.ties |= _mm256_movemask_ps(reinterpret_cast<__m256>(second == least_of));
    // Between equal energies, the parent whose path comes first in walk order.
    const Ints lower_sa = first_swapped < first;
    const Ints equal = first_swapped == first;
    const __m256i from_sa = widen(__builtin_shufflevector(lower_sa, lower_sa, 0, 1, 4, 5)) |
                            (widen(__builtin_shufflevector(equal, equal, 0, 1, 4, 5)) &
                             sa_path_first(both.paths));
    both.paths = pick(both.paths, from_sa) | both.step_bit;
    both.step_bit = _mm256_srli_epi64(both.step_bit, 1);
    // a's bits 0 and 1, b's 2 and 3: AS_FROM_SA and SA_FROM_SA.
    const int moves = _mm256_movemask_pd(_mm256_castsi256_pd(from_sa));
    const Oct other = __builtin_shufflevector(state, state, 1, 0, 3, 2, 5, 4, 7, 6);
    if constexpr (!VISITED) {
        const Oct least = other < state ? other : state;
        a.least[k + 1] = least[0];
        b.least[k + 1] = least[4];
        a.flags[k + 1] = static_cast<std::uint8_t>(moves & 3);
        b.flags[k + 1] = static_cast<std::uint8_t>((moves >> 2) & 3);
    } else {
        const Oct lower = state < other ? state : other;
        a.least[k + 1] = lower[0];
        b.least[k + 1] = lower[4];
        const Ints below = lower < state;
        const Ints level = state == other;
        const __m256i ends = widen(__builtin_shufflevector(below, below, 0, 0, 4, 4)) |
                             (widen(__builtin_shufflevector(level, level, 0, 0, 4, 4)) &
                              sa_path_first(both.paths));
        const int ends_sa = _mm256_movemask_pd(_mm256_castsi256_pd(ends));
        a.flags[k + 1] = static_cast<std::uint8_t>((moves & 3) | ((ends_sa & 1) ? ENDS_SA : 0));
        b.flags[k + 1] = static_cast<std::uint8_t>(((moves >> 2) & 3) | ((ends_sa & 4) ? ENDS_SA : 0));
        const __m256i witness = pick(both.paths, ends);
        a.witness[k + 1] = static_cast<std::uint64_t>(_mm256_extract_epi64(witness, 0));
        b.witness[k + 1] = static_cast<std::uint64_t>(_mm256_extract_epi64(witness, 2));
        const std::uint64_t bit = std::uint64_t{1} << ((k + 1) & 63);
        a.known |= (both.ties & 0x0f) == 0 ? bit : 0;
        b.known |= (both.ties & 0xf0) == 0 ? bit : 0;
    }
}

// Lanes are built here, not passed in: as locals they stay in registers.
[[gnu::target("avx2")]] void ConformationSearch::forward_pair_wide(const std::size_t* first,
                                                                   const std::size_t* second,
                                                                   std::size_t early,
                                                                   std::size_t hi) {
    Lane a(table_.data(), first, steps_.data(), levels_.data(), least_.data(), flags_.data(),
           witness_.data());
    Forward& out = second_;
    Lane b(table_.data(), second, out.steps.data(), out.levels.data(), out.least.data(),
           out.flags.data(), out.witness.data());
    constexpr long long TOP = static_cast<long long>(std::uint64_t{1} << 63);
    Wide both{__builtin_shufflevector(a.state, b.state, 0, 1, 2, 3, 4, 5, 6, 7),
              _mm256_setzero_si256(), _mm256_set_epi64x(TOP, 0, TOP, 0)};
    for (std::size_t k = 0; k < early; ++k) step_wide<false>(a, b, both, k);
    for (std::size_t k = early; k < hi; ++k) step_wide<true>(a, b, both, k);
    known_ = a.known;
    out.known = b.known;
}

void ConformationSearch::forward_pair(const std::size_t* first, const std::size_t* second,
                                      std::size_t lo, std::size_t hi) {
    const std::size_t early = std::min(lo, hi + 1) - 1;
    if (wide_pair && __builtin_cpu_supports("avx2")) {
        forward_pair_wide(first, second, early, hi);
        return;
    }
    // Two chains in flight all the same.
    Lane a(table_.data(), first, steps_.data(), levels_.data(), least_.data(), flags_.data(),
           witness_.data());
    Forward& out = second_;
    Lane b(table_.data(), second, out.steps.data(), out.levels.data(), out.least.data(),
           out.flags.data(), out.witness.data());
    for (std::size_t k = 0; k < early; ++k) {
        a.step<false>(k);
        b.step<false>(k);
    }
    for (std::size_t k = early; k < hi; ++k) {
        a.step<true>(k);
        b.step<true>(k);
    }
    known_ = a.known;
    out.known = b.known;
}

void ConformationSearch::take_second() {
    steps_.swap(second_.steps);
    levels_.swap(second_.levels);
    least_.swap(second_.least);
    flags_.swap(second_.flags);
    witness_.swap(second_.witness);
    std::swap(known_, second_.known);
}

// Back-pointers name one path of least energy per length: a witness that its
// first step's subtree reaches the least energy. Bit L of witness_sa_[k]: the
// witness of length L takes SA at step k.
void ConformationSearch::trace_witnesses(std::size_t hi, std::uint64_t set) {
    // One backward pass: the lengths whose witness is in the AS / SA state at depth k.
    const std::uint8_t* __restrict flags = flags_.data();
    std::uint64_t* __restrict witness_sa = witness_sa_.data();
    // The flags of a depth as masks: AS from SA, SA from SA, ends in SA.
    static constexpr auto MASKS = [] {
        std::array<std::array<std::uint64_t, 3>, 8> masks{};
        for (std::size_t f = 0; f < 8; ++f) {
            masks[f] = {f & AS_FROM_SA ? ~std::uint64_t{0} : 0, f & SA_FROM_SA ? ~std::uint64_t{0} : 0,
                        f & ENDS_SA ? ~std::uint64_t{0} : 0};
        }
        return masks;
    }();
    std::uint64_t as = 0;
    std::uint64_t sa = 0;
    for (std::size_t k = hi; k > 0; --k) {
        const std::array<std::uint64_t, 3>& mask = MASKS[flags[k]];
        const std::uint64_t ends = set & (std::uint64_t{1} << k);
        as |= ends & ~mask[2];
        sa |= ends & mask[2];
        witness_sa[k - 1] = sa;
        const std::uint64_t next_sa = (as & mask[0]) | (sa & mask[1]);
        as = (as & ~mask[0]) | (sa & ~mask[1]);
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
        if (as == levels_[depth][0] && sa == levels_[depth][1]) {
            std::fill(reach_.begin() + i, reach_.begin() + hi, 1);
            return;
        }
        // Each step narrows a gap to the least energies by at most drift_: far
        // enough above both, this subtree can no longer tie them.
        const float gap = drift_ * (deepest - static_cast<float>(depth) + 1.0f);
        if (as - levels_[depth][0] > gap && sa - levels_[depth][1] > gap) {
            std::fill(reach_.begin() + i, reach_.begin() + hi, 0);
            return;
        }
        advance(*steps_[depth], as, sa);
        ++depth;
    }
}

std::uint64_t ConformationSearch::probe_mask(std::size_t depth, float energy, std::uint64_t set) {
    const Quad* __restrict levels = levels_.data();
    const float* __restrict least = least_.data();
    const Step* const* __restrict steps = steps_.data();
    float as = energy;
    float sa = NONE;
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
    const std::uint64_t* __restrict witness = witness_.data();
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
    // The steps each path shares with the one before.
    std::size_t kept_steps[64];
    std::uint64_t written = 0;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t L = order[i];
        // | 1: equal paths share at most 63 steps anyway (hi < 64), and the
        // count needs no test for zero.
        kept_steps[i] = std::min<std::size_t>(
            std::min<std::size_t>(std::countl_zero((witness[L] ^ written) | 1), filled), L);
        written = witness[L];
        filled = L;
    }
    // The production solve builds its rows from the witnesses themselves.
    if constexpr (std::is_same_v<Visitor, LinkingSolver>) {
        if (visitor.takes_witnesses()) {
            visitor.visit_witnesses(order, kept_steps, count, witness);
            return;
        }
    }
    DiNucleotide* __restrict path = path_.data();
    double* __restrict weights = weights_.data();
    const Step* const* __restrict steps = steps_.data();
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
            const Step& s = *steps_[depth];
            const float as_term = s.as_term[after_sa];
            const float as_energy = energy + as_term;
            // A witness through AS settles its length without a probe, and so
            // does one through SA if it is known to be the first path there
            // (the AS subtree would hold an earlier one); the others ask
            // whether the AS subtree ties it.
            const std::uint64_t witness_as = witnessed & ~witness_sa_[depth];
            const std::uint64_t unsure = set & ~(witness_as | (known_ & witnessed));
            std::uint64_t through_as = witness_as;
            // Far above the least AS energy one step down, the AS child ties nothing.
            if (unsure != 0 && as_energy - levels_[depth + 1][0] <= gap_) {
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

void ConformationSearch::set_step(std::size_t k, DiNucleotide d) {
    path_[k] = d;
    const std::size_t after_sa = k > 0 && path_[k - 1] == DiNucleotide::SA;
    weights_[k] = steps_[k]->weight[2 * after_sa + static_cast<std::size_t>(d)];
    dirty_ = std::min(dirty_, k);
}

void ConformationSearch::run(const std::size_t* classes, std::size_t lo, std::size_t hi,
                             LengthVisitor& visitor) {
    forward(classes, lo, hi);
    walk(lo, hi, visitor);
}

template <class Visitor>
void ConformationSearch::walk_in(std::size_t lo, std::size_t hi, Visitor& visitor) {
    if (hi < 64 && !general_walk) {
        const std::uint64_t set = ((std::uint64_t{2} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
        if ((known_ & set) == set) {
            visit_witnesses(lo, hi, visitor);
        } else {
            run_masked(lo, hi, visitor);
        }
        return;
    }
    walk_general(lo, hi, visitor);
}

void ConformationSearch::walk(std::size_t lo, std::size_t hi, LengthVisitor& visitor) {
    walk_in(lo, hi, visitor);
}

void ConformationSearch::walk(std::size_t lo, std::size_t hi, LinkingSolver& solver) {
    walk_in(lo, hi, solver);
}

void ConformationSearch::walk_general(std::size_t lo, std::size_t hi, LengthVisitor& visitor) {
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
            const Step& s = *steps_[depth];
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
