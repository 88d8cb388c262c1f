#pragma once

#include <cstddef>

namespace tavelin {

// The solve's constants as the literal expression uses them.
inline constexpr double PULL = 0.2521201;
inline constexpr double NO_Z = 16.94800353;

// With the common factor exp(-a x^2 + 2a * 0.8 x) divided out, a run of n + 1
// steps weighs s_n exp(-a l_n^2) q^(n+1) and the state without Z runs NO_Z_OFFSET
// - NO_Z_SLOPE x in the exponent.
inline constexpr double Q_SLOPE = 2.0 * PULL * 0.357;
inline constexpr double NO_Z_SLOPE = 2.0 * PULL * 0.8;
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
//   0.8 + 0.357 (n + 1) (< 4e-14 absolute, times 2a x <= 25) 1e-12, Horner (in
//   q or in q^2) or a dot product with positive terms and the division
//   2(L + 3)u: under 3e-12.
// Each bound below keeps a margin of more than ten over these sums.
inline constexpr double BOUNDED_ERROR = 5e-11;
inline constexpr double LITERAL_ERROR = 5e-11;

}  // namespace tavelin
