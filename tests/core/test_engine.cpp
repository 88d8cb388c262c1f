/*
 * Checks which parameters Engine::create accepts, what the engine then stores, and which error
 * wins when several parameters are bad at once. One table of cases drives the validation test,
 * each case run with and without wrap; a separate test compares whole engines with ==.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/core_support.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using test::bits;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// 2^63 - 1, the largest maxdn whose context 2 * maxdn still fits 64 bits, as 2^64 - 2. One more
// would wrap the context to 0.
constexpr std::uint64_t MAX_MAXDN = 9223372036854775807ULL;

struct ValidationCase {
    std::string name;
    std::uint64_t mindn;
    std::uint64_t maxdn;
    double threshold;
    std::optional<ErrorKind> failure;  // none: valid
    // Compared only when `failure` is set; valid cases leave it empty.
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class EngineValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(EngineValidation, FirstFailingCheckWins) {
    const ValidationCase& c = GetParam();
    for (const bool wrap : {false, true}) {
        const auto engine = Engine::create(c.mindn, c.maxdn, c.threshold, wrap);
        if (!c.failure) {
            // The streamed text is evaluated only on failure, so error() is read only when there
            // is one.
            ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
            EXPECT_EQ(engine->mindn, c.mindn);
            EXPECT_EQ(engine->maxdn, c.maxdn);
            EXPECT_EQ(engine->context, 2 * c.maxdn);
            // By bits, since == would accept 0.0 for the -0.0 of negative_zero_kept.
            EXPECT_EQ(bits(engine->threshold), bits(c.threshold));
            EXPECT_EQ(engine->wrap, wrap);
        } else {
            // Ends the test on a valid engine, whose error() must not be read.
            ASSERT_FALSE(engine.has_value());
            EXPECT_EQ(engine.error().kind(), *c.failure);
            EXPECT_EQ(engine.error().to_string(), c.message);
        }
    }
}

// Cases with several faults fix the order of the checks: lengths, then threshold, then size.
// crossed_before_size breaks all three rules (mindn 2^63 + 1, maxdn 2^63, threshold -1) and still
// reports the lengths. The names become test name suffixes, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineValidation,
    ::testing::Values(
        ValidationCase{"smallest", 1, 1, 0.0, std::nullopt, ""},
        ValidationCase{"equal_lengths", 3, 3, 2.5, std::nullopt, ""},
        ValidationCase{"negative_zero_kept", 1, 2, -0.0, std::nullopt, ""},
        ValidationCase{"infinite_threshold", 1, 2, INF, std::nullopt, ""},
        ValidationCase{"largest_maxdn", 1, MAX_MAXDN, 0.0, std::nullopt, ""},
        ValidationCase{"crossed", 5, 3, 0.0, ErrorKind::InvalidWindowLengths,
                       "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"},
        ValidationCase{"crossed_before_threshold", 5, 3, NaN, ErrorKind::InvalidWindowLengths,
                       "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"},
        ValidationCase{"crossed_before_size", MAX_MAXDN + 2, MAX_MAXDN + 1, -1.0,
                       ErrorKind::InvalidWindowLengths,
                       "Window lengths must satisfy 1 <= mindn <= maxdn (got "
                       "mindn=9223372036854775809, maxdn=9223372036854775808)"},
        ValidationCase{"negative_threshold", 1, 2, -0.5, ErrorKind::InvalidThreshold,
                       "Threshold must be >= 0 and not NaN (got -0.5)"},
        ValidationCase{"nan_threshold", 1, 2, NaN, ErrorKind::InvalidThreshold,
                       "Threshold must be >= 0 and not NaN (got NaN)"},
        ValidationCase{"minus_infinity", 1, 2, -INF, ErrorKind::InvalidThreshold,
                       "Threshold must be >= 0 and not NaN (got -inf)"},
        ValidationCase{"threshold_before_size", 1, MAX_MAXDN + 1, -1.0,
                       ErrorKind::InvalidThreshold,
                       "Threshold must be >= 0 and not NaN (got -1)"},
        ValidationCase{"too_large", 1, MAX_MAXDN + 1, 0.0, ErrorKind::WindowTooLarge,
                       "Maximum window length is too large: 9223372036854775808 dinucleotides"},
        ValidationCase{"too_large_at_64_bits", 7, std::numeric_limits<std::uint64_t>::max(), INF,
                       ErrorKind::WindowTooLarge,
                       "Maximum window length is too large: 18446744073709551615 dinucleotides"}),
    [](const auto& info) { return info.param.name; });

TEST(EngineEquality, ComparesEveryFieldThresholdAsNumber) {
    const Engine base = test::make_engine(1, 2, 0.0, false);
    // Equal as numbers, although create keeps the sign of the zero.
    EXPECT_EQ(base, test::make_engine(1, 2, -0.0, false));
    EXPECT_EQ(test::make_engine(1, 2, INF), test::make_engine(1, 2, INF));
    EXPECT_NE(base, test::make_engine(1, 2, 0.0, true));
    EXPECT_NE(base, test::make_engine(2, 2, 0.0, false));
    EXPECT_NE(base, test::make_engine(1, 3, 0.0, false));
    // 5e-324 is the smallest positive double, so thresholds are compared without a tolerance.
    EXPECT_NE(base, test::make_engine(1, 2, 5e-324, false));
    const Engine copy = base;
    EXPECT_EQ(copy, base);
}

}  // namespace
}  // namespace tavelin
