#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelin {

// The model's constants, each once: the literal path and the production path
// both read them here.

// Linking change of a Z run: LINKING_START + LINKING_STEP per dinucleotide, by
// repeated addition (fill_linking).
inline constexpr double LINKING_START = 0.8;
inline constexpr double LINKING_STEP = 0.357;
// Linking change a window absorbs per dinucleotide at its linking difference.
inline constexpr double TARGET_PER_STEP = 0.1785;
// Coefficient of the squared distance between the linking difference and a
// run's linking change, and the exponent of the state without Z runs (10 / RT).
inline constexpr double PULL = 0.2521201;
inline constexpr double NO_Z = 16.94800353;
// The bisection's bracket and its last half-step.
inline constexpr double BRACKET_LOW = 10.0;
inline constexpr double BRACKET_HIGH = 50.0;
inline constexpr double BISECTION_STOP = 0.001;
// Exponents below this shift all of them up.
inline constexpr double LOWEST_EXPONENT = -600.0;
// The reference distribution of linking differences.
inline constexpr double LINKING_MEAN = 29.6537135;
inline constexpr double LINKING_DEVIATION = 2.71997;
inline constexpr double INVERSE_SQRT2 = 0.7071067811865476;
inline constexpr double INVERSE_SQRT_PI = 0.564189583546;

// With the common factor exp(-a x^2 + 2a * 0.8 x) divided out, a run of n + 1
// steps weighs s_n exp(-a l_n^2) q^(n+1) with q = exp(Q_SLOPE x), and the state
// without Z runs exp(NO_Z_OFFSET - NO_Z_SLOPE x).
inline constexpr double Q_SLOPE = 2.0 * PULL * LINKING_STEP;
inline constexpr double NO_Z_SLOPE = 2.0 * PULL * LINKING_START;
inline constexpr double NO_Z_OFFSET = NO_Z;

// Lengths up to this bound keep every term of both the literal and the
// bounded evaluation far from overflow and underflow: run sums stay above
// 1e-146, exponents within [-950, 360], powers of q below exp(300).
inline constexpr std::size_t BOUNDED_MAX_LENGTH = 32;

// Relative error bounds over that range, against the exact expected linking
// E*(x) = sum s_n l_n g_n / (b + sum s_n g_n) of the stored run sums s_n and
// linking values l_n (u = 2^-53; libm's exp and log taken within 4 ulps):
// - literal expression: exponents lose at most 8u (|a d^2| + |ln s_n| + |shift| + 1)
//   < 1.4e-12 absolute, so each exp term is off by < 1.5e-12; sums of positive
//   terms, the product with l_n and the division add < 40u: under 4e-12.
// - bounded evaluation: q^(n+1) inherits (n + 1) times q's 4e-15 (two tabulated
//   exponentials and their product), plus (n + 1)u where it is a product of
//   q, q^2 and q^4; exp(-a l_n^2) 3e-14, the drift of l_n from
//   0.8 + 0.357 (n + 1) (< 4e-14 absolute, times 2a x <= 25) 1e-12, Horner in
//   q^2 or a dot product with positive terms and the division 2(L + 3)u:
//   under 3e-12.
// Each bound below keeps a margin of more than ten over these sums.
inline constexpr double BOUNDED_ERROR = 5e-11;
inline constexpr double LITERAL_ERROR = 5e-11;

// The linking change a window of L steps must absorb.
constexpr double target(std::size_t L) { return static_cast<double>(L) * TARGET_PER_STEP; }

// `linking` refilled with maxdn values by the running sum.
void fill_linking(std::vector<double>& linking, std::size_t maxdn);

// The expected linking change of a window whose runs of n + 1 steps have the
// summed weights exp(log_sums[n]), at linking difference x; writes
// exponents[0 .. L).
double expected_linking(const double* linking, const double* log_sums, double* exponents,
                        std::size_t L, double x);

// The bisection for the linking difference of a conformation of L steps with
// step factors w: run sums by the literal products in `runs` (L entries),
// their logarithms into log_sums.
double linking_difference(const double* w, const double* linking, double* runs,
                          double* log_sums, double* exponents, std::size_t L);

double score_from_linking(double x);

// The sentinel energy that every length's search beats.
float search_sentinel(std::uint64_t maxdn, bool any_position);

}  // namespace tavelin
