#include "tavelin/predictor/crossing.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavelin {

namespace {

// ln r to steer probes (Newton's steps, chords), without branches: a series
// in u = r - 1 near 1 (error below 2e-7 for |u| < 0.1), where the last steps
// need it; farther out, the exponent and a cubic in the mantissa (within
// 1e-3), as a far step only has to land near. Positive normal r only.
inline double step_log(double r) {
    const double u = r - 1.0;
    const double u2 = u * u;
    const double near = u * (1.0 - 0.5 * u) + u2 * u * ((1.0 / 3.0 - 0.25 * u) + 0.2 * u2);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(r);
    const double e = static_cast<double>(static_cast<std::int64_t>(bits >> 52) - 1023);
    const double t =
        std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL) - 1.0;
    const double log2_m = t * (1.4234941842161168 + t * (-0.5877692379833906 + t * 0.16558987718493334));
    const double far = (e + log2_m) * 0.6931471805599453;
    return std::fabs(u) < 0.1 ? near : far;
}

// Newton's step toward the crossing of the selected length at grid point
// (q, t): with d_n = num_n - c den_n the target is met where
// A = sum_{d_n > 0} d_n q^(n+1) equals B = c t - sum_{d_n < 0} d_n q^(n+1).
// ln A - ln B is close to linear in x, where ln(expected) bends sharply as
// the no-Z term gives way, so a few steps from far away land on the grid
// point. Only steers probes: nothing here decides a comparison.
template <class V>
[[gnu::always_inline]] inline double crossing_step_in(const double* den, const double* num,
                                                      std::size_t groups, double q, double t,
                                                      double c) {
    constexpr std::size_t LANES = sizeof(V) / sizeof(double);
    // Powers q^(n+1) in registers, LANES at a time, in short chains.
    const double q2 = q * q;
    const double q4 = q2 * q2;
    V w;
    V index;
    if constexpr (LANES == 4) {
        w = V{q, q2, q2 * q, q4};
        index = V{1.0, 2.0, 3.0, 4.0};
    } else {
        w = V{q, q2};
        index = V{1.0, 2.0};
    }
    const double stride = LANES == 4 ? q4 : q2;
    V pos, pos_n, neg, neg_n;
    const V zero{};
    for (std::size_t g = 0; g < groups * 4; g += LANES) {
        V a, b;
        std::memcpy(&a, den + g, sizeof a);
        std::memcpy(&b, num + g, sizeof b);
        const V term = (b - c * a) * w;
        const V up = term > zero ? term : zero;
        const V down = term - up;
        // The first terms start the sums.
        pos = g == 0 ? up : pos + up;
        pos_n = g == 0 ? up * index : pos_n + up * index;
        neg = g == 0 ? down : neg + down;
        neg_n = g == 0 ? down * index : neg_n + down * index;
        w = w * stride;
        index = index + static_cast<double>(LANES);
    }
    F64x2 sums[2];  // (A, -sum down), (A', -sum n down)
    if constexpr (LANES == 4) {
        // x: (pos[0] + pos[2], pos[1] + pos[3], neg[0] + neg[2], neg[1] + neg[3]);
        // y the same of pos_n and neg_n.
        const V x = __builtin_shufflevector(pos, neg, 0, 1, 4, 5) +
                    __builtin_shufflevector(pos, neg, 2, 3, 6, 7);
        const V y = __builtin_shufflevector(pos_n, neg_n, 0, 1, 4, 5) +
                    __builtin_shufflevector(pos_n, neg_n, 2, 3, 6, 7);
        sums[0] = F64x2{x[0] + x[1], x[2] + x[3]};
        sums[1] = F64x2{y[0] + y[1], y[2] + y[3]};
    } else {
        sums[0] = F64x2{pos[0] + pos[1], neg[0] + neg[1]};
        sums[1] = F64x2{pos_n[0] + pos_n[1], neg_n[0] + neg_n[1]};
    }
    const double ct = c * t;
    const double A = sums[0][0];
    const double B = ct - sums[0][1];
    const double A1 = Q_SLOPE * sums[1][0];
    const double B1 = -(Q_SLOPE * sums[1][1]) - NO_Z_SLOPE * ct;
    if (!(A > 0.0 && B > 0.0)) return std::nan("");
    // x step -ln(A/B) / (A'/A - B'/B), in grid points; both divisions at once.
    const double scale = (A * B) / ((A1 * B - B1 * A) * GRID_STEP);
    return -step_log(A / B) * scale;
}

// Where the length's target is crossed, by Newton steps from grid point `at`
// within [low, high]; NaN if the steps fail. The steps' loop with its kernel,
// so that nothing is spilled around a call per step.
template <class V, std::size_t G>
[[gnu::always_inline]] inline double newton_in(const LinkingGridTable& table, const double* den,
                                               const double* num, double c, double at, double low,
                                               double high) {
    double j = at;
    for (int step = 0; step < 8; ++step) {
        const LinkingGridPoint point = table.at(static_cast<std::size_t>(static_cast<std::int64_t>(j)));
        const double move = crossing_step_in<V>(den, num, G, point.q, point.no_z, c);
        if (!std::isfinite(move)) return std::nan("");
        const double next = j + move;
        // Steps shrink quadratically: once one is short, the estimate stands
        // (nearly always on the grid point; a miss costs one more round).
        // 128 points measured cheapest among 32 to 512.
        if (std::fabs(move) < 128.0) return next;
        // Rounded to the nearest point (non-negative: truncation rounds down).
        j = static_cast<double>(static_cast<std::int64_t>(std::clamp(next, low, high) + 0.5));
    }
    return std::nan("");
}

// One function per count of groups: a fixed count unrolls, with the same
// operations in the same order.
using Newton = double (*)(const LinkingGridTable& table, const double* den, const double* num,
                          double c, double at, double low, double high);

template <std::size_t G>
double newton_sse2(const LinkingGridTable& table, const double* den, const double* num, double c,
                   double at, double low, double high) {
    return newton_in<F64x2, G>(table, den, num, c, at, low, high);
}

template <std::size_t G>
[[gnu::target("avx2")]] double newton_avx2(const LinkingGridTable& table, const double* den,
                                           const double* num, double c, double at, double low,
                                           double high) {
    return newton_in<F64x4, G>(table, den, num, c, at, low, high);
}

template <std::size_t... G>
constexpr std::array<std::array<Newton, sizeof...(G)>, 2> newton_table(std::index_sequence<G...>) {
    return {{{&newton_sse2<G + 1>...}, {&newton_avx2<G + 1>...}}};
}

constexpr auto NEWTON = newton_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 4>());

// Where the length's target is crossed, by Newton steps from grid point
// `at` inside the bracket; NaN if the steps fail.
double crossing_estimate(const BoundedEvaluator& bounded, const LengthRows& rows, double c,
                         std::size_t at, std::ptrdiff_t below, std::ptrdiff_t reached) {
    // Rows are zero from L to the next multiple of four.
    const std::size_t groups = (rows.L + 3) / 4;
    if (groups == 0 || groups > NEWTON[0].size()) return std::nan("");  // no bounds there
    const double low = static_cast<double>(below + 1);
    const double high = static_cast<double>(std::min<std::ptrdiff_t>(reached, GRID_LAST));
    return NEWTON[bounded.isa() == Isa::Avx2][groups - 1](bounded.table(), rows.den, rows.num, c,
                                                          static_cast<double>(at), low, high);
}

}  // namespace

// With the target proven missed at `below` and reached at `below` + 1, every
// literal comparison is decided by monotonicity: f10 > 0, f50 < 0, and the
// bisection from 50 ends exactly at `below` + 1.
Crossing find_crossing(const BoundedEvaluator& bounded, const LengthRows& rows, double c,
                       std::size_t at, Probe probe, std::ptrdiff_t below, std::ptrdiff_t reached,
                       const BestSoFar& best, SolveCounts& counts) {
    const std::size_t L = rows.L;
    const std::ptrdiff_t top = GRID_LAST;
    double j = static_cast<double>(at);
    // expected / c at the ends of the bracket, once probed.
    double below_ratio = std::nan("");
    double reached_ratio = std::nan("");
    if (static_cast<std::ptrdiff_t>(at) == below) below_ratio = probe.ratio;
    if (static_cast<std::ptrdiff_t>(at) == reached) reached_ratio = probe.ratio;
    int round = 0;
    // The usual first round without the loop's bookkeeping: Newton's estimate
    // more than one point inside the bracket, so that both neighbours are new.
    if (reached - below > 2 && best.could_win(static_cast<std::size_t>(below + 1), L)) {
        const double estimate = crossing_estimate(bounded, rows, c, at, below, reached);
        if (estimate > static_cast<double>(below + 1) &&
            estimate < static_cast<double>(std::min(reached - 1, top))) {
            // The estimate is above 0: truncation, plus one where it dropped a
            // fraction, is the ceiling; below < upper - 1 and upper < reached.
            const std::ptrdiff_t truncated = static_cast<std::ptrdiff_t>(estimate);
            const std::ptrdiff_t upper = truncated + (static_cast<double>(truncated) < estimate);
            const std::size_t points[2] = {static_cast<std::size_t>(upper - 1),
                                           static_cast<std::size_t>(upper)};
            Probe out[2];
            bounded.probes(rows, points, 2, c, out);
            const Decision lower_decision = out[0].decision;
            const Decision upper_decision = out[1].decision;
            if (lower_decision == Decision::Below && upper_decision == Decision::Reached) {
                return Crossing::found(points[1]);
            }
            if (lower_decision == Decision::Unknown || upper_decision == Decision::Unknown) {
                ++counts.exact;
                return Crossing::bisect(below, reached);
            }
            if (lower_decision == Decision::Reached && upper_decision == Decision::Below) {
                return Crossing::bisect(-1, GRID_LAST + 1);  // not monotone: cannot happen
            }
            if (upper_decision == Decision::Below) {
                if (upper == top) return Crossing::none();  // missed at 50
                below = upper;
                below_ratio = out[1].ratio;
                j = static_cast<double>(points[1]);
            } else {
                reached = upper - 1;
                reached_ratio = out[0].ratio;
                j = static_cast<double>(points[0]);
            }
            round = 1;
        }
    }
    for (; reached - below > 1; ++round) {
        if (!best.could_win(static_cast<std::size_t>(below + 1), L)) return Crossing::none();
        const double low = static_cast<double>(below);
        const double high = static_cast<double>(std::min(reached, top + 1));
        double estimate =
            round < 12 ? crossing_estimate(bounded, rows, c, static_cast<std::size_t>(j), below, reached)
                       : std::nan("");
        // Where Newton fails, the chord between probed ends, else halving.
        const bool bracketed = below_ratio > 0.0 && below_ratio < 1.0 && reached_ratio > 1.0;
        if (!(estimate > low && estimate < high) && round < 12 && bracketed) {
            const double below_gap = step_log(below_ratio);
            const double reached_gap = step_log(reached_ratio);
            estimate = low + (high - low) * (-below_gap / (reached_gap - below_gap));
        }
        if (!(estimate > low && estimate < high)) {
            estimate = round < 12 && std::isfinite(estimate)
                           ? std::clamp(estimate, low + 0.5, high - 0.5)
                           : 0.5 * (low + high);
        }
        // The crossing's grid point is the first at or above the estimate:
        // probe it and its lower neighbour together.
        // estimate is finite and above low >= -1 here: truncation, plus one
        // where it dropped a fraction, is the ceiling, without libm's call.
        const std::ptrdiff_t truncated = static_cast<std::ptrdiff_t>(estimate);
        const std::ptrdiff_t ceiling = truncated + (static_cast<double>(truncated) < estimate);
        const std::ptrdiff_t upper = std::clamp(ceiling, below + 1, std::min(reached, top));
        const std::ptrdiff_t lower = upper - 1;
        std::size_t points[2];
        std::size_t count = 0;
        if (lower > below) points[count++] = static_cast<std::size_t>(lower);
        if (upper < reached) points[count++] = static_cast<std::size_t>(upper);
        if (count == 0) points[count++] = static_cast<std::size_t>(upper);
        Probe out[2];
        bounded.probes(rows, points, count, c, out);
        for (std::size_t k = 0; k < count; ++k) {
            const std::ptrdiff_t at_k = static_cast<std::ptrdiff_t>(points[k]);
            if (out[k].decision == Decision::Unknown) {
                ++counts.exact;
                return Crossing::bisect(below, reached);
            }
            if (out[k].decision == Decision::Below) {
                if (at_k == top) return Crossing::none();  // missed at 50: f50 > 0 and f10 > 0 give 50
                below = std::max(below, at_k);
                if (below == at_k) below_ratio = out[k].ratio;
            } else {
                reached = std::min(reached, at_k);
                if (reached == at_k) reached_ratio = out[k].ratio;
            }
        }
        if (below >= reached) {  // not monotone: cannot happen with proven decisions
            return Crossing::bisect(-1, GRID_LAST + 1);
        }
        // Continue from the probe nearest the crossing.
        const std::size_t nearest = count == 2 && out[0].decision == Decision::Reached ? 0
                                    : count == 2                                      ? 1
                                                                                      : 0;
        j = static_cast<double>(points[nearest]);
    }
    if (below < 0) return Crossing::none();  // reached at 10: f10 < 0 and f50 < 0 give 50
    return Crossing::found(static_cast<std::size_t>(reached));
}

}  // namespace tavelin
