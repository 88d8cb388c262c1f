#include "tavelin/predictor/bounded.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace tavelin {

namespace {

// The powers q^(n+1) of one group of four after another, two lanes at a
// time: (q, q^2) and (q^3, q^4), then each group's times q^4.
struct Powers2 {
    F64x2 low, high, step;

    explicit Powers2(double q) {
        const double q2 = q * q;
        const double q4 = q2 * q2;
        low = F64x2{q, q2};
        high = F64x2{q2 * q, q4};
        step = broadcast2(q4);
    }
    void next() {
        low = low * step;
        high = high * step;
    }
};

// The dot product of a coefficient row with the powers of q over `groups`
// groups of four, in SSE2 lanes: each of a group's four places sums its terms
// in order, then (place 0 + place 2) + (place 1 + place 3), as values4_in's
// AVX2 lanes do. Every term is a product of non-negative coefficients and
// positive powers, never -0, so the first group's terms start the sums: 0 + x
// is x.
inline double dot_narrow(const double* row, double q, std::size_t groups) {
    Powers2 w(q);
    F64x2 low, high;
    for (std::size_t g = 0; g < groups; ++g) {
        if (g > 0) w.next();
        F64x2 a0, a1;
        std::memcpy(&a0, row + 4 * g, sizeof a0);
        std::memcpy(&a1, row + 4 * g + 2, sizeof a1);
        low = g == 0 ? a0 * w.low : low + a0 * w.low;
        high = g == 0 ? a1 * w.high : high + a1 * w.high;
    }
    const F64x2 both = low + high;
    return both[0] + both[1];
}

// Bounded values of the four rows den + k * stride (and num's) at the grid
// point (q, t), over `groups` groups of four; the same bits in either lane
// width:
//
//     value_k = sum_n num_k[n] q^(n+1) / (t + sum_n den_k[n] q^(n+1))
//
// The powers are those of Powers2 in either width: (q, q^2, q^3, q^4), then
// each group's times q^4.
template <class V>
[[gnu::always_inline]] inline void values4_in(const double* den, const double* num,
                                              std::size_t stride, std::size_t groups,
                                              LinkingGridPoint point, double* out) {
    const double q = point.q;
    if constexpr (sizeof(V) == 4 * sizeof(double)) {
        const double q2 = q * q;
        const double q4 = q2 * q2;
        V w{q, q2, q2 * q, q4};
        const V step{q4, q4, q4, q4};
        // The first group's terms start the sums, as in dot_narrow.
        V d[4];
        V n[4];
        for (std::size_t g = 0; g < groups; ++g) {
            if (g > 0) w = w * step;
            for (std::size_t k = 0; k < 4; ++k) {
                V a, b;
                std::memcpy(&a, den + k * stride + 4 * g, sizeof a);
                std::memcpy(&b, num + k * stride + 4 * g, sizeof b);
                d[k] = g == 0 ? a * w : d[k] + a * w;
                n[k] = g == 0 ? b * w : n[k] + b * w;
            }
        }
        // (lane 0 + lane 2) + (lane 1 + lane 3) of all four at once: s01 holds
        // (x0[0] + x0[2], x0[1] + x0[3], x1[0] + x1[2], x1[1] + x1[3]), s23 the
        // same of x2 and x3, and folded lane k the sum of row k.
        V folded[2];
        for (std::size_t h = 0; h < 2; ++h) {
            const V* x = h == 0 ? d : n;
            const V s01 = __builtin_shufflevector(x[0], x[1], 0, 1, 4, 5) +
                          __builtin_shufflevector(x[0], x[1], 2, 3, 6, 7);
            const V s23 = __builtin_shufflevector(x[2], x[3], 0, 1, 4, 5) +
                          __builtin_shufflevector(x[2], x[3], 2, 3, 6, 7);
            folded[h] = __builtin_shufflevector(s01, s23, 0, 2, 4, 6) +
                        __builtin_shufflevector(s01, s23, 1, 3, 5, 7);
        }
        const V dens = folded[0];
        const V nums = folded[1];
        const V t{point.no_z, point.no_z, point.no_z, point.no_z};
        const V value = nums / (t + dens);
        std::memcpy(out, &value, sizeof value);
    } else {
        for (std::size_t k = 0; k < 4; ++k) {
            const double dk = dot_narrow(den + k * stride, q, groups);
            const double nk = dot_narrow(num + k * stride, q, groups);
            out[k] = nk / (point.no_z + dk);
        }
    }
}

// One kernel per row width: a fixed count of groups unrolls, with the same
// operations in the same order as any count.
template <std::size_t G>
void values4_sse2(const double* den, const double* num, std::size_t stride, LinkingGridPoint point,
                  double* out) {
    values4_in<F64x2>(den, num, stride, G, point, out);
}

template <std::size_t G>
[[gnu::target("avx2")]] void values4_avx2(const double* den, const double* num, std::size_t stride,
                                          LinkingGridPoint point, double* out) {
    values4_in<F64x4>(den, num, stride, G, point, out);
}

template <std::size_t... G>
constexpr std::array<std::array<Values4, sizeof...(G)>, 2> values4_table(std::index_sequence<G...>) {
    return {{{&values4_sse2<G + 1>...}, {&values4_avx2<G + 1>...}}};
}

constexpr auto VALUES4 = values4_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 4>());

// Four chains (even and odd den, even and odd num) per point, in SSE2 lanes
// two chains a register; STEPS = (L + 1) / 2.
template <std::size_t STEPS>
void probes_sse2(const double* den, const double* num, const double* q_in, const double* t_in,
                 double* value) {
    const F64x2 q{q_in[0], q_in[1]};
    const F64x2 t{t_in[0], t_in[1]};
    const F64x2 Q = q * q;
    // Horner's first step from 0 gives the coefficient itself (none is -0).
    constexpr std::size_t LAST = STEPS - 1;
    F64x2 de = broadcast2(den[2 * LAST]), dod = broadcast2(den[2 * LAST + 1]);
    F64x2 ne = broadcast2(num[2 * LAST]), no = broadcast2(num[2 * LAST + 1]);
    for (std::size_t m = LAST; m-- > 0;) {
        de = broadcast2(den[2 * m]) + Q * de;
        dod = broadcast2(den[2 * m + 1]) + Q * dod;
        ne = broadcast2(num[2 * m]) + Q * ne;
        no = broadcast2(num[2 * m + 1]) + Q * no;
    }
    const F64x2 d = de + q * dod;
    const F64x2 n = ne + q * no;
    const F64x2 v = (q * n) / (t + q * d);
    std::memcpy(value, &v, sizeof v);
}

// The same four chains of one point in one AVX2 register: lanes (even den,
// odd den, even num, odd num), each step one load of the four coefficients.
template <std::size_t STEPS>
[[gnu::target("avx2")]] void probes_avx2(const double* den, const double* num, const double* q_in,
                                         const double* t_in, double* value) {
    const double Q0 = q_in[0] * q_in[0];
    const double Q1 = q_in[1] * q_in[1];
    // Horner's first step from 0 gives the coefficients themselves.
    F64x4 h0, h1;
    for (std::size_t m = STEPS; m-- > 0;) {
        F64x2 d, n;
        std::memcpy(&d, den + 2 * m, sizeof d);
        std::memcpy(&n, num + 2 * m, sizeof n);
        const F64x4 a = __builtin_shufflevector(d, n, 0, 1, 2, 3);
        h0 = m == STEPS - 1 ? a : a + Q0 * h0;
        h1 = m == STEPS - 1 ? a : a + Q1 * h1;
    }
    // Lane k of each: point k's (even, odd) den, then num.
    const F64x2 q{q_in[0], q_in[1]};
    const F64x2 t{t_in[0], t_in[1]};
    const F64x2 de{h0[0], h1[0]}, dod{h0[1], h1[1]}, ne{h0[2], h1[2]}, no{h0[3], h1[3]};
    const F64x2 dsum = de + q * dod;
    const F64x2 nsum = ne + q * no;
    const F64x2 v = (q * nsum) / (t + q * dsum);
    std::memcpy(value, &v, sizeof v);
}

template <std::size_t... S>
constexpr std::array<std::array<Probes2, sizeof...(S)>, 2> probes_table(std::index_sequence<S...>) {
    return {{{&probes_sse2<S + 1>...}, {&probes_avx2<S + 1>...}}};
}

constexpr auto PROBES = probes_table(std::make_index_sequence<BOUNDED_MAX_LENGTH / 2>());

}  // namespace

Probes2 probes_kernel(Isa isa, std::size_t L) {
    if (L == 0 || L > BOUNDED_MAX_LENGTH) return nullptr;
    return PROBES[isa == Isa::Avx2][(L + 1) / 2 - 1];
}

Values4 values4_kernel(Isa isa, std::size_t groups) {
    if (groups == 0 || groups > BOUNDED_MAX_LENGTH / 4) return nullptr;
    return VALUES4[isa == Isa::Avx2][groups - 1];
}

}  // namespace tavelin
