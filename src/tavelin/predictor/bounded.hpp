#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/simd.hpp"

namespace tavelin {

// The bounded evaluation of the expected linking at grid points. With the
// common factor exp(-a x^2 + 2a * 0.8 x) divided out (see model.hpp), the
// literal
//
//     E(x) = sum_n s_n l_n exp(-a (x - l_n)^2) / (exp(-a x^2 + NO_Z) + sum_n s_n exp(-a (x - l_n)^2))
//
// becomes, with q = exp(Q_SLOPE x), t = exp(NO_Z_OFFSET - NO_Z_SLOPE x),
// den_n = s_n exp(-a l_n^2) and num_n = den_n l_n,
//
//     E(x) = q sum_n num_n q^n / (t + q sum_n den_n q^n)
//
// a ratio of two polynomials in q with positive coefficients. Its error
// against the literal expression is bounded (BOUNDED_ERROR, LITERAL_ERROR),
// so a comparison with the target c is decided by it whenever the margin
// exceeds the bound, and left to the literal expression otherwise.

// One length's rows, as the solver hands them over.
struct LengthRows {
    std::size_t L = 0;
    // Bounded coefficients den_n and num_n, zero from L to the next multiple of four.
    const double* den = nullptr;
    const double* num = nullptr;
    // The literal run sums, or null: then the literal fallback rebuilds them from `path`.
    const double* sums = nullptr;
    const DiNucleotide* path = nullptr;
};

// How a comparison c <= E(x) came out.
enum class Decision : std::uint8_t { Below, Reached, Unknown };

struct Probe {
    Decision decision;
    double ratio;  // expected / c, from the bounded value
};

// values4's kernels: the rows den + k * stride (and num's) over a fixed
// number of groups of four at one grid point, whose powers q^(n+1) they make
// group by group in registers; the same bits in either lane width.
using Values4 = void (*)(const double* den, const double* num, std::size_t stride,
                         LinkingGridPoint point, double* out);
// For rows of `groups` groups, 1 to BOUNDED_MAX_LENGTH / 4; null above.
Values4 values4_kernel(Isa isa, std::size_t groups);

// Bounded values of one length of L steps at two grid points (q[k], t[k]),
// the same bits in either lane width:
//
//     value_k = q_k sum_n num[n] q_k^n / (t_k + q_k sum_n den[n] q_k^n)
//
// by Horner in q_k^2 over the even and the odd coefficients (two chains of
// half the length; a row is zero above its length, so an odd length reads
// one zero). One function per count of Horner steps, so that its loop unrolls.
using Probes2 = void (*)(const double* den, const double* num, const double* q, const double* t,
                         double* value);
// For lengths 1 to BOUNDED_MAX_LENGTH; null otherwise.
Probes2 probes_kernel(Isa isa, std::size_t L);

// The evaluators, one per shape: one length at one or two points (Horner in
// q^2, probes), and four lengths at one point (dot products with the point's
// powers, values4).
class BoundedEvaluator {
public:
    // Rows of `width` entries; the error bounds widened by `scale`.
    void prepare(std::size_t width, double scale, Isa isa) {
        table_ = &linking_grid_table();
        width_ = width;
        tolerance_ = 2.0 * (BOUNDED_ERROR + LITERAL_ERROR) * scale;
        isa_ = isa;
        values4_ = values4_kernel(isa, width / 4);
        for (std::size_t L = 1; L <= BOUNDED_MAX_LENGTH; ++L) probes_[L] = probes_kernel(isa, L);
    }

    const LinkingGridTable& table() const { return *table_; }
    Isa isa() const { return isa_; }

    // decision(value, c) == Below, as one comparison.
    bool misses(double value, double c) const { return value * (1.0 + tolerance_) < c; }
    // misses() of four values against four targets, as bits 0 to 3.
    unsigned misses4(const double* values, const double* c) const {
        const __m128d scale = _mm_set1_pd(1.0 + tolerance_);
        const __m128d low = _mm_cmplt_pd(_mm_mul_pd(_mm_loadu_pd(values), scale), _mm_loadu_pd(c));
        const __m128d high =
            _mm_cmplt_pd(_mm_mul_pd(_mm_loadu_pd(values + 2), scale), _mm_loadu_pd(c + 2));
        return static_cast<unsigned>(_mm_movemask_pd(low) | _mm_movemask_pd(high) << 2);
    }
    Decision decision(double value, double c) const {
        if (misses(value, c)) return Decision::Below;
        if (value * (1.0 - tolerance_) > c) return Decision::Reached;
        return Decision::Unknown;
    }

    // Bounded values and decisions of one length at one or two grid points
    // at once: the Horner chains are independent, so they cost about as
    // much as one.
    void probes(const LengthRows& rows, const std::size_t* points, std::size_t count, double c,
                Probe* out) const {
        // Lane k: grid point points[k], or points[0] again for one point.
        double q[2], t[2];
        for (std::size_t k = 0; k < 2; ++k) {
            const LinkingGridPoint point = table_->at(points[std::min(k, count - 1)]);
            q[k] = point.q;
            t[k] = point.no_z;
        }
        double value[2];
        probes_[rows.L](rows.den, rows.num, q, t, value);
        for (std::size_t k = 0; k < count; ++k) out[k] = Probe{decision(value[k], c), value[k] / c};
    }
    Probe probe(const LengthRows& rows, std::size_t j, double c) const {
        Probe result;
        probes(rows, &j, 1, c, &result);
        return result;
    }

    // Bounded values of the four lengths whose den rows start at `den`, the
    // next `2 width` further on and num `width` after each, at grid point
    // `point` (table().at(j)). Rows of at most BOUNDED_MAX_LENGTH entries.
    void values4(const double* den, LinkingGridPoint point, double* out) const {
        values4_(den, den + width_, 2 * width_, point, out);
    }

private:
    const LinkingGridTable* table_ = nullptr;
    std::size_t width_ = 0;
    double tolerance_ = 0.0;
    Isa isa_ = Isa::Sse2;
    Values4 values4_ = nullptr;
    Probes2 probes_[BOUNDED_MAX_LENGTH + 1] = {};
};

}  // namespace tavelin
