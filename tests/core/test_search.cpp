/*
 * Checks the search that finds, for each length of a window, the conformation of least energy and
 * the factors along it. The helper searched runs the search over a window and returns the
 * predictor, whose states are indexed by length. Small windows are compared with conformations
 * written out by hand, random ones with a full enumeration that adds up each path by itself.
 * Energies are compared bit for bit, because the rounding of single-precision sums decides which
 * paths tie.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

using test::bits;
using test::classes_of;
using test::searched;
using test::conformation_of;
using test::path_energy;
using D = DiNucleotide;

// Turns a number into a path, with 0 for AS and 1 for SA. For length 2, mask 1 gives AS SA and
// mask 2 gives SA AS.
std::vector<D> path_from_bits(std::uint64_t mask, std::size_t length) {
    std::vector<D> path(length);
    // Most significant bit first, so ascending masks are in AS-before-SA order.
    for (std::size_t k = 0; k < length; ++k) {
        path[k] = (mask >> (length - 1 - k)) & 1 ? D::SA : D::AS;
    }
    return path;
}

std::string text_of(const std::vector<D>& conformation) {
    return conformation_to_string(conformation);
}

TEST(Search, CggcRecordsTheDoubleRoundedSwitch) {
    const Predictor p = searched("CGGC");
    EXPECT_EQ(text_of(p.states[1].conformation), "AS");
    EXPECT_EQ(bits(p.states[1].energy), bits(0.66f));
    // Switching from AS to SA costs 4.66 in all, less than the 4.86 of either path that keeps its
    // conformation, so the best path of length 2 is mixed.
    EXPECT_EQ(text_of(p.states[2].conformation), "ASSA");
    EXPECT_EQ(bits(p.states[2].energy), bits(0x1.2a3d70p+2f));  // 4.66
    // The two keeping paths tie at 4.86 after their own roundings.
    const auto classes = classes_of("CGGC");
    EXPECT_EQ(bits(path_energy(classes, conformation_of("ASAS"))), bits(0x1.370a3cp+2f));
    EXPECT_EQ(bits(path_energy(classes, conformation_of("SASA"))), bits(0x1.370a3cp+2f));
    EXPECT_GT(path_energy(classes, conformation_of("SAAS")), 8.0f);
    // Factors follow the recorded path's own rows: CG keeping AS, GC switching to SA.
    const EnergyTable& table = expdbzed();
    ASSERT_EQ(p.states[2].weights.size(), 2u);
    EXPECT_EQ(bits(p.states[2].weights[0]), bits(table[0][14]));
    EXPECT_EQ(bits(p.states[2].weights[1]), bits(table[3][11]));
}

struct ConformationCase {
    std::string name;
    // Holds two letters for each entry of by_length.
    std::string window;
    // Expected conformation of each length 1 .. maxdn.
    std::vector<std::string> by_length;
};

// GoogleTest finds this by argument lookup and prints the name in failures in place of the raw
// contents.
void PrintTo(const ConformationCase& c, std::ostream* os) { *os << c.name; }

// Calls the rule for lengths 1 to maxdn, so the result for length L is stored at L - 1.
std::vector<std::string> runs(std::size_t maxdn, auto rule) {
    std::vector<std::string> by_length;
    for (std::size_t L = 1; L <= maxdn; ++L) by_length.push_back(rule(L));
    return by_length;
}

std::string all(std::string_view step, std::size_t L) { return test::repeat(step, L); }

class SearchConformation : public ::testing::TestWithParam<ConformationCase> {};

TEST_P(SearchConformation, EveryLength) {
    const ConformationCase& c = GetParam();
    const Predictor p = searched(c.window);
    ASSERT_EQ(p.states.size(), c.by_length.size() + 1);
    for (std::size_t L = 1; L <= c.by_length.size(); ++L) {
        EXPECT_EQ(text_of(p.states[L].conformation), c.by_length[L - 1]) << "length " << L;
    }
}

// The choice is not monotonic in length: 1, 2 and 4 take AS, while 3 and everything from 5 on take
// SA.
std::string aa_rule(std::size_t L) {
    return L == 1 || L == 2 || L == 4 ? all("AS", L) : all("SA", L);
}

// From length 9 on the path switches once after eight steps; length 10 is eight AS followed by two
// SA.
std::string n_rule(std::size_t L) {
    return L <= 8 ? all("AS", L) : all("AS", 8) + all("SA", L - 8);
}

// The expected paths of successive lengths need not extend each other. In rounding_tie, length 3
// is AS SA SA and length 4 is AS AS SA SA, so each length must keep its own record.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchConformation,
    ::testing::Values(
        ConformationCase{"cg_run", "CGCGCG", runs(3, [](auto L) { return all("AS", L); })},
        ConformationCase{"gc_run", "GCGCGC", runs(3, [](auto L) { return all("SA", L); })},
        ConformationCase{"a_run", test::repeat("A", 28), runs(14, aa_rule)},
        ConformationCase{"t_run", test::repeat("T", 28), runs(14, aa_rule)},
        ConformationCase{"n_run", test::repeat("N", 28), runs(14, n_rule)},
        ConformationCase{"single_aa", "AA", {"AS"}},
        ConformationCase{"single_at", "AT", {"SA"}},
        // Two parents round to one child energy; the first path in walk order is kept.
        ConformationCase{"rounding_tie", "CATAATTT", {"AS", "ASAS", "ASSASA", "ASASSASA"}}),
    [](const auto& info) { return info.param.name; });

TEST(Search, EmptyLengthAndRunningEnergyAfterTheWalk) {
    const Predictor p = searched("CGATTACANNGC");
    EXPECT_EQ(bits(p.states[0].energy), bits(0.0f));
    EXPECT_TRUE(p.states[0].conformation.empty());
    EXPECT_TRUE(p.states[0].weights.empty());
    // The running sum must come back to exactly positive zero; a rounding remainder or a negative
    // zero would differ in its bits.
    EXPECT_EQ(bits(p.energy), bits(0.0f));
}

// Every length against the enumeration of all its conformations: least energy,
// first such path in AS-before-SA order, and that path's own factors.
TEST(Search, MatchesEnumerationOfEveryConformation) {
    const EnergyTable& table = expdbzed();
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        // maxdn runs from 1 to 8, which keeps the enumeration to at most 256 paths per length.
        // Seeds divisible by 3 draw from the alphabet with N.
        const std::size_t maxdn = 1 + seed % 8;
        const std::string window = test::random_sequence(2 * maxdn, seed, seed % 3 ? "ACGT" : "ACGTN");
        const auto classes = classes_of(window);
        const Predictor p = searched(window);
        for (std::size_t L = 1; L <= maxdn; ++L) {
            float best = 0.0f;
            std::vector<D> first;
            for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << L); ++mask) {
                const auto path = path_from_bits(mask, L);
                const float energy = path_energy(classes, path);
                // The strict comparison keeps the earliest path on a tie, which is the order the
                // search has to follow. An empty first means that no path has been tried yet, as L
                // is at least 1.
                if (first.empty() || energy < best) {
                    best = energy;
                    first = path;
                }
            }
            SCOPED_TRACE(window + " length " + std::to_string(L));
            EXPECT_EQ(bits(p.states[L].energy), bits(best));
            ASSERT_EQ(p.states[L].conformation, first);
            // The first step has no predecessor, so its row is chosen from an empty optional.
            std::optional<D> previous;
            for (std::size_t k = 0; k < L; ++k) {
                EXPECT_EQ(bits(p.states[L].weights[k]),
                          bits(table[transition_row(first[k], previous)][classes[k]]));
                previous = first[k];
            }
        }
    }
}

}  // namespace
}  // namespace tavelin
