/*
 * Checks the numeric stages after the search: the table of linking terms, the bisection that finds
 * a linking difference for one length, and the score derived from it. A predictor must be
 * prepared, directly or through searched, before linking_difference can read its states. Results
 * are compared bit for bit where the method fixes them, since a different order of operations
 * would shift the last digit. A smaller linking difference means a higher score.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

using test::bits;
using test::searched;

TEST(Linking, RepeatedAdditionNotProducts) {
    Predictor p = Predictor::create();
    p.prepare(test::make_engine(1, 12));
    ASSERT_EQ(p.linking.size(), 12u);
    EXPECT_EQ(bits(p.linking[0]), bits(0.8 + 0.357));
    // Ten additions of 0.357 to 0.8 end one representable step above 4.37. The product form gives
    // other bits, so replacing the loop by a multiplication would change results.
    EXPECT_EQ(bits(p.linking[9]), bits(4.37) + 1);
    // Being volatile, the factor keeps the compiler from folding the product at compile time.
    volatile double ten = 10.0;
    EXPECT_NE(bits(p.linking[9]), bits(0.8 + 0.357 * ten));
}

TEST(Solve, SingleCgStep) {
    Predictor p = searched("CG");
    const double x = p.linking_difference(1);
    EXPECT_EQ(bits(x), bits(28.6297607421875));
    // The same value as a grid point: 35013 steps of 40/65536 below 50.
    EXPECT_EQ(bits(x), bits(50.0 - 35013 * 40.0 / 65536));
    EXPECT_NEAR(score_from_linking(x), 2.83, 0.005);
}

TEST(Solve, SixCgStepsWinAtTheLongestLength) {
    Predictor p = searched("CGCGCGCGCGCG");
    std::vector<double> by_length;
    for (std::size_t L = 3; L <= 6; ++L) by_length.push_back(p.linking_difference(L));
    EXPECT_EQ(bits(by_length[3]), bits(16.7578125));
    EXPECT_EQ(bits(by_length[3]), bits(50.0 - 54464 * 40.0 / 65536));
    // Lengths 3, 4 and 5 all solve to a larger linking difference, so length 6 has the best score.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GT(by_length[i], by_length[3]);
    EXPECT_NEAR(score_from_linking(by_length[3]) / 9.41e5, 1.0, 0.001);
}

// Sixteen halvings of the width 40 leave steps of 40/65536. Counting up to 65535 steps from either
// end covers both 10 and 50; 28.6297607421875 is 35013 steps from the top and 30523 from the
// bottom.
bool on_bisection_grid(double x) {
    const double from_top = (50.0 - x) * 65536.0 / 40.0;
    const double from_bottom = (x - 10.0) * 65536.0 / 40.0;
    const auto whole = [](double k) { return k >= 0 && k <= 65535 && k == std::floor(k); };
    return whole(from_top) || whole(from_bottom);
}

// Sixteen midpoints put every result on the 40/65536 grid inside [10, 50].
TEST(Solve, ResultsLieOnTheBisectionGrid) {
    std::size_t below_fifty = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        const std::size_t maxdn = 1 + seed % 8;
        Predictor p = searched(test::random_sequence(2 * maxdn, seed, seed % 4 ? "CG" : "ACGTN"));
        for (std::size_t L = 1; L <= maxdn; ++L) {
            const double x = p.linking_difference(L);
            EXPECT_GE(x, 10.0);
            EXPECT_LE(x, 50.0);
            EXPECT_TRUE(on_bisection_grid(x)) << x;
            below_fifty += x < 50.0;
        }
    }
    // Without this, a solver that returned 50 for everything would pass the checks above.
    EXPECT_GT(below_fifty, 0u);
}

struct BracketCase {
    std::string name;
    double weight;  // every step's factor
    std::size_t length;
};

void PrintTo(const BracketCase& c, std::ostream* os) { *os << c.name; }

class SolveWithoutSignChange : public ::testing::TestWithParam<BracketCase> {};

// Huge factors make Z runs outweigh the B form even at 10: the expected linking
// exceeds the target at both ends. Factors of 0 give log(0) and NaN products.
TEST_P(SolveWithoutSignChange, GivesFifty) {
    const BracketCase& c = GetParam();
    Predictor p = Predictor::create();
    // Preparing comes first because it sizes the states; the factors of one length are then
    // overwritten without running a search.
    p.prepare(test::make_engine(1, c.length));
    p.states[c.length].weights.assign(c.length, c.weight);
    // The result must be the upper end itself. One grid step lower, about 49.99939, would fail.
    EXPECT_EQ(bits(p.linking_difference(c.length)), bits(50.0));
}

INSTANTIATE_TEST_SUITE_P(Table, SolveWithoutSignChange,
                         ::testing::Values(BracketCase{"huge_factors", 1e10, 6},
                                           BracketCase{"zero_factors", 0.0, 4},
                                           BracketCase{"single_zero_factor", 0.0, 1}),
                         [](const auto& info) { return info.param.name; });

// The score jumps at the mean: the mean itself belongs to the lower side and gives 2, while the
// next double above gives just under 0.5. A comparison that put the mean on the other side would
// fail here.
TEST(Score, MeanScoresExactlyTwo) {
    EXPECT_EQ(bits(score_from_linking(29.6537135)), bits(2.0));
    const double above = std::nextafter(29.6537135, 50.0);
    EXPECT_LT(score_from_linking(above), 0.5);
    EXPECT_GT(score_from_linking(above), 0.49);
    const double below = std::nextafter(29.6537135, 10.0);
    EXPECT_GT(score_from_linking(below), 2.0 - 1e-9);
}

TEST(Score, EndsOfTheBracket) {
    // Dividing by the expected value makes the tolerance a relative 5 percent; an absolute one
    // would mean nothing at 1.6e-12.
    EXPECT_NEAR(score_from_linking(50.0) / 1.6e-12, 1.0, 0.05);
    EXPECT_NEAR(score_from_linking(10.0) / 5.5e11, 1.0, 0.05);
}

// Samples 1025 points from 10 to 50. Equal neighbours are allowed, but a score of zero or below is
// not, which fits the scan tests that expect threshold 0 to keep each position.
TEST(Score, PositiveAndFallingOverTheGrid) {
    double previous = std::numeric_limits<double>::infinity();
    for (std::uint32_t k = 0; k <= 65536; k += 64) {
        const double x = 10.0 + k * 40.0 / 65536;
        const double score = score_from_linking(x);
        EXPECT_GT(score, 0.0) << x;
        EXPECT_LE(score, previous) << x;
        previous = score;
    }
}

}  // namespace
}  // namespace tavelin
