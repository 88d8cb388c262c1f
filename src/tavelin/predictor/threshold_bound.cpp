#include "tavelin/predictor/threshold_bound.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/simd.hpp"

namespace tavelin {

// Why a position the bound rules out yields no row.
//
// Write x* = grid_point(limit - 1), the last grid point that may still score
// at least the threshold; every grid point from `limit` on scores below it.
// 1. Every value the bisection of a length L returns below 50 is a grid point
//    r with c <= E(L, r) as computed, c = L * 0.1785: r moves only to a
//    midpoint where that comparison held, and the start r = 10 is taken only
//    when f10 = c - E(L, 10) < 0. (A NaN fails every comparison: r stays at 50,
//    which is the grid's last point, at or beyond any limit the bound is
//    active for.) So a position yields a row only if some length L in
//    lo..maxdn has c <= E(L, x) as computed at a grid point x <= x*.
// 2. The computed E is within LITERAL_ERROR (relative) of the exact
//    E*(x) = sum_n s_n l_n g_n / (b + sum_n s_n g_n) of the computed run sums
//    s_n and linking values l_n, g_n = exp(-a (x - l_n)^2),
//    b = exp(-a x^2 + NO_Z) (model.hpp; lengths up to
//    BOUNDED_MAX_LENGTH). E* never decreases in x: it is the mean of l_n (and
//    0 for the state without Z) under weights proportional to exp(2 a l x), so
//    its derivative is 2a times a variance. Hence E*(x*) < c' with
//    c' = c (1 - 2 LITERAL_ERROR) <= c / (1 + LITERAL_ERROR) makes the computed
//    E below c at every grid point up to x*.
// 3. E* < c' is c' b > sum_n s_n g_n (l_n - c'): linear in the run sums,
//    which is what makes it safe to bound them from above (E* itself is not
//    monotone in s_n: a short run, l_n < E*, pulls it down). Terms with
//    l_n <= c' are at most 0 and are dropped, so it suffices that
//    sum_n s_n H_n(L) < 1 with H_n(L) = g_n (l_n - c') / (c' b) for l_n > c',
//    0 otherwise; g_n / b = exp(a (2 x l_n - l_n^2) - NO_Z).
// 4. A run product of the best conformation of length L is a product of
//    EXPDBZED entries of its steps' classes along that conformation's rows,
//    so it is at most the largest such product over every conformation of the
//    run's steps with its first step's row free (its predecessor is any
//    conformation, or none): the two-state recurrence of advance_in, exact as
//    a maximum and, rounded, within maxdn roundings of it (fl is monotone).
//    And the runs of length L are among those of the whole window. So with
//    S_n the sum of those largest products over the window's runs of n + 1
//    steps, s_n <= (1 + 2L u) S_n (s_n is a rounded sum of rounded products,
//    all positive: at most L roundings each; u = 2^-53).
//    H_n(L) falls as L grows (c' grows: l_n - c' falls, c' b grows), so
//    H_n = H_n(max(lo, n + 1)) bounds it for every length that has runs of
//    n + 1 steps, and one test sum_n S_n H_n < 1 / (1 + 2 maxdn u) covers all
//    lengths of the position at once.
// 5. Rounding of the test itself. H_n is computed from a sum of magnitude at
//    most a (2 * 50 * 12.2) + NO_Z < 330 (l_n <= 12.2 for 32 steps), so its
//    argument is off by < 5 * 330 u absolute and exp (libm, a few ulps) by
//    < 1e-12 relative with it; stored as computed times (1 + WEIGHT_MARGIN)
//    it is at least the exact H_n. The sum of the stored weights times the
//    products is formed from positive terms with at most 3 maxdn + 2
//    roundings each (a product of at most maxdn factors, a weight, and two
//    sums of at most maxdn terms; the 0/1 mask is exact): under 1.1e-14
//    relative for maxdn <= 32, the maxima's own roundings included.
//    So a computed sum below 1 - TEST_MARGIN gives
//    sum_n s_n H_n(L) < (1 - 1e-9)(1 + 3e-14) < 1 for every L.
// Every term stays finite and normal: products of at most 32 factors are
// above 1e-146 and at most 1, weights below exp(330).
inline constexpr double WEIGHT_MARGIN = 1e-9;
inline constexpr double TEST_MARGIN = 1e-9;

namespace {

using V4 [[gnu::vector_size(4 * sizeof(double)), gnu::aligned(sizeof(double))]] = double;

// One step with factors `f` (EXPDBZED of its class by row) added to the runs
// of the w4 latest starts (slots [0, w4), the newest last): `as` and `sa` hold
// each run's largest product over the conformations that end in AS and in SA,
// `sums` its weighted sum over the run's lengths so far. Returns the sum of
// the weighted sums that `mask` keeps (the window's own starts). Lane k of
// each vector holds start slot m + k.
[[gnu::always_inline]] inline double advance_in(double* as, double* sa, double* sums,
                                                const double* weights, const double* mask,
                                                std::size_t w4, const double* f) {
    V4 total = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t m = 0; m < w4; m += 4) {
        V4 a;
        V4 s;
        V4 r;
        V4 h;
        V4 k;
        std::memcpy(&a, as + m, sizeof a);
        std::memcpy(&s, sa + m, sizeof s);
        std::memcpy(&r, sums + m, sizeof r);
        std::memcpy(&h, weights + m, sizeof h);
        std::memcpy(&k, mask + m, sizeof k);
        // AS keeps AS (row 0) or follows SA (row 2); SA keeps SA (1) or follows AS (3).
        const V4 keep_as = a * f[0];
        const V4 to_as = s * f[2];
        const V4 keep_sa = s * f[1];
        const V4 to_sa = a * f[3];
        a = keep_as > to_as ? keep_as : to_as;
        s = keep_sa > to_sa ? keep_sa : to_sa;
        r = r + h * (a > s ? a : s);
        std::memcpy(as + m, &a, sizeof a);
        std::memcpy(sa + m, &s, sizeof s);
        std::memcpy(sums + m, &r, sizeof r);
        total = total + r * k;
    }
    return (total[0] + total[1]) + (total[2] + total[3]);
}

[[gnu::target("avx2")]] double advance_avx2(double* as, double* sa, double* sums,
                                            const double* weights, const double* mask,
                                            std::size_t w4, const double* f) {
    return advance_in(as, sa, sums, weights, mask, w4, f);
}

double advance_plain(double* as, double* sa, double* sums, const double* weights,
                     const double* mask, std::size_t w4, const double* f) {
    return advance_in(as, sa, sums, weights, mask, w4, f);
}

}  // namespace

void ThresholdBound::prepare(std::size_t lo, std::size_t maxdn, std::size_t limit,
                             const std::vector<double>& linking, const EnergyTable& expdbzed) {
    for (Stream& s : streams_) s.valid = false;
    active_ = lo >= 1 && lo <= maxdn && maxdn <= BOUNDED_MAX_LENGTH && limit >= 1 &&
              limit <= GRID_LAST;
    if (!active_) return;
    if (maxdn == maxdn_ && lo == lo_ && limit == limit_ && advance_ != nullptr) return;
    maxdn_ = maxdn;
    lo_ = lo;
    limit_ = limit;

    for (std::uint8_t first = 0; first < 5; ++first) {
        for (std::uint8_t second = 0; second < 5; ++second) {
            const std::size_t c = dinucleotide_class(static_cast<Nucleotide>(first),
                                                     static_cast<Nucleotide>(second));
            for (std::size_t row = 0; row < ROWS; ++row) step_bound_[first][second][row] = expdbzed[row][c];
        }
    }

    advance_ = machine_isa() == Isa::Avx2 ? advance_avx2 : advance_plain;
    width_ = (maxdn + 3) / 4 * 4;
    mask_.assign(width_, 0.0);
    std::fill(mask_.begin() + (width_ - maxdn), mask_.end(), 1.0);
    const double x = grid_point(limit - 1);
    weights_.assign(width_, 0.0);
    for (std::size_t n = 0; n < maxdn; ++n) {
        const std::size_t L = std::max(lo, n + 1);
        const double c = target(L) * (1.0 - 2.0 * LITERAL_ERROR);
        const double l = linking[n];
        if (!(l > c)) continue;
        const double h = std::exp(PULL * (2.0 * x * l - l * l) - NO_Z) * ((l - c) / c);
        weights_[width_ - 1 - n] = h * (1.0 + WEIGHT_MARGIN);
    }
}


void ThresholdBound::restart(Stream& s, std::uint64_t a) {
    // Starts between compactions: small, as the predictor's memory is documented.
    constexpr std::size_t SPAN = 256;
    const std::size_t size = SPAN + 2 * width_;
    if (s.size != size) {
        s.slots.assign(3 * size, 0.0);
        s.size = size;
    }
    // The first step's update reaches the width_ - 1 slots below its own;
    // zero keeps them inert.
    for (std::size_t k = 0; k < 3; ++k) std::fill_n(s.slots.begin() + k * size, width_, 0.0);
    s.base = a;
    s.next = a;
}

void ThresholdBound::compact(Stream& s, std::uint64_t t) {
    // Keep the slots of the last width_ - 1 starts, from slot width_ on.
    const std::size_t w = width_;
    const std::uint64_t from = t - (w - 1);
    for (std::size_t k = 0; k < 3; ++k) {
        double* row = s.slots.data() + k * s.size;
        std::copy(row + (from - s.base + w), row + (t - s.base + w), row + w);
    }
    s.base = from;
}

inline double ThresholdBound::add_step(Stream& s, std::span<const Nucleotide> span,
                                       std::uint64_t parity) {
    const std::size_t w = width_;
    const std::uint64_t t = s.next++;
    if (t - s.base + w >= s.size) [[unlikely]] compact(s, t);
    const std::uint64_t at = parity + 2 * t;
    const double* factors =
        step_bound_[static_cast<std::uint8_t>(span[at])][static_cast<std::uint8_t>(span[at + 1])]
            .data();
    const std::size_t slot = t - s.base + w;
    double* as = s.slots.data();
    double* sa = as + s.size;
    double* sums = sa + s.size;
    // A run's first step may follow either conformation: from 1 in both
    // states, the update takes the larger of its keep and switch rows.
    as[slot] = 1.0;
    sa[slot] = 1.0;
    sums[slot] = 0.0;
    // Starts t - w + 1 .. t: each run from them now reaches step t.
    const std::size_t first = slot + 1 - w;
    return advance_(as + first, sa + first, sums + first, weights_.data(), mask_.data(), w, factors);
}

double ThresholdBound::refill(Stream& s, std::span<const Nucleotide> span, std::uint64_t i) {
    const std::uint64_t a = i >> 1;
    // Steps from s.base on were added with every run they start; a window
    // whose last step is already in, or a gap, starts afresh.
    if (!s.valid || a < s.base || a + maxdn_ <= s.next || a > s.next) restart(s, a);
    s.valid = true;
    double sum = 0.0;
    // The last step added completes the window: its sum is the window's.
    while (s.next < a + maxdn_) sum = add_step(s, span, i & 1);
    return sum;
}

bool ThresholdBound::ask(std::span<const Nucleotide> span, std::uint64_t i) {
    ++counts.asked;
    Stream& s = streams_[i & 1];
    // As the scan goes, each position of a parity adds one step: the last of its window.
    const double sum = s.valid && s.next + 1 == (i >> 1) + maxdn_ ? add_step(s, span, i & 1)
                                                                   : refill(s, span, i);
    s.asked = i;
    s.answer = sum < 1.0 - TEST_MARGIN;
    counts.ruled_out += s.answer;
    return s.answer;
}

}  // namespace tavelin
