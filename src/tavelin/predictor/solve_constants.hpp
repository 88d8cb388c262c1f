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

// Relative error bounds over that range, each with a margin of more than 20 over
// the worst case (roundings of every term, libm's exp and log within a few ulps,
// the drift of the repeated addition that fills `linking`, the division):
// the bounded value against the exact expected linking, and the literal
// floating-point expression against the exact one.
inline constexpr double BOUNDED_ERROR = 5e-11;
inline constexpr double LITERAL_ERROR = 5e-11;

}  // namespace tavelin
