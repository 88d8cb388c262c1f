/*
 * Pins the numbers behind the energy model: how two bases select a table column, how a step and
 * its predecessor select a row, and what both tables hold there. Doubles are compared by their bit
 * patterns, so an entry off in its last bit fails. The expected factors are recomputed from DBZED,
 * which ties the second table to the first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/dbzed.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

using test::bits;
using enum Nucleotide;

// A class is the first base's offset (A 0, T 4, G 8, C 12) plus the second's (A 0, T 1, G 2, C 3):
// CG is 12 + 2 = 14, GC is 8 + 3 = 11. An N in either place gives 16.
TEST(DinucleotideClass, FullTable) {
    constexpr std::array<Nucleotide, 5> ORDER = {A, C, G, T, N};
    // Rows: first base A C G T N; columns: second base A C G T N.
    constexpr std::size_t TABLE[5][5] = {{0, 3, 2, 1, 16},
                                         {12, 15, 14, 13, 16},
                                         {8, 11, 10, 9, 16},
                                         {4, 7, 6, 5, 16},
                                         {16, 16, 16, 16, 16}};
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t j = 0; j < 5; ++j) {
            EXPECT_EQ(dinucleotide_class(ORDER[i], ORDER[j]), TABLE[i][j]) << i << "," << j;
        }
    }
}

// A first step has no predecessor and takes the row of keeping its conformation. The switch rows 2
// and 3 go by the conformation switched to.
TEST(TransitionRow, KeepOrSwitch) {
    using D = DiNucleotide;
    EXPECT_EQ(transition_row(D::AS, std::nullopt), 0u);
    EXPECT_EQ(transition_row(D::SA, std::nullopt), 1u);
    EXPECT_EQ(transition_row(D::AS, D::AS), 0u);
    EXPECT_EQ(transition_row(D::SA, D::SA), 1u);
    EXPECT_EQ(transition_row(D::AS, D::SA), 2u);
    EXPECT_EQ(transition_row(D::SA, D::AS), 3u);
}

TEST(Dbzed, CheapestStepsAndBounds) {
    // CG in AS and GC in SA reach the lower bound that the loop checks for the whole table.
    EXPECT_EQ(bits(DBZED[0][14]), bits(0.66));
    EXPECT_EQ(bits(DBZED[1][11]), bits(0.66));
    for (std::size_t c = 0; c < CLASSES; ++c) {
        EXPECT_EQ(bits(DBZED[2][c]), bits(DBZED[3][c]));
        for (std::size_t r = 0; r < ROWS; ++r) {
            EXPECT_GE(DBZED[r][c], 0.66);
            EXPECT_LE(DBZED[r][c], 6.2);
        }
    }
    for (std::size_t r = 0; r < ROWS; ++r) EXPECT_EQ(bits(DBZED[r][N_CLASS]), bits(4.26));
    // A few entries against the table by pair: AT keeps SA cheaply, TA keeps AS.
    EXPECT_EQ(bits(DBZED[1][dinucleotide_class(A, T)]), bits(2.5));
    EXPECT_EQ(bits(DBZED[0][dinucleotide_class(T, A)]), bits(2.5));
    // GC is class 11: 4.2 here in AS against 0.66 in SA.
    EXPECT_EQ(bits(DBZED[0][dinucleotide_class(G, C)]), bits(4.2));
    EXPECT_EQ(bits(DBZED[2][dinucleotide_class(G, G)]), bits(4.0));
}

TEST(Expdbzed, SamplesBitForBit) {
    const EnergyTable& table = expdbzed();
    // 0.66 / 0.59004 is about 1.1186, and exp(-1.1186) about 0.3267.
    EXPECT_EQ(bits(table[0][14]), bits(0.3267472859655233));
    EXPECT_EQ(bits(table[1][11]), bits(0.3267472859655233));
    EXPECT_EQ(bits(table[3][16]), bits(0.0007319125621674295));
    EXPECT_EQ(bits(table[2][0]), bits(2.7323533733037566e-05));
}

TEST(Expdbzed, QuotientThenExponentialForEveryEntry) {
    // Through a volatile so that nothing can be folded at compile time.
    volatile double rt = 0.59004;
    const EnergyTable& table = expdbzed();
    for (std::size_t r = 0; r < ROWS; ++r) {
        for (std::size_t c = 0; c < CLASSES; ++c) {
            // Multiplying by a rounded 1 / rt instead could change the last bit, which the
            // comparison would report.
            const double quotient = DBZED[r][c] / rt;
            EXPECT_EQ(bits(table[r][c]), bits(std::exp(-quotient))) << r << "," << c;
            EXPECT_GT(table[r][c], 0.0);
            EXPECT_LT(table[r][c], 1.0);
            EXPECT_EQ(bits(table[2][c]), bits(table[3][c]));
        }
    }
}

TEST(Expdbzed, FilledOnceUnderConcurrentFirstUse) {
    // Each test runs in its own process, so these threads race for the first fill.
    std::vector<const EnergyTable*> seen(8, nullptr);
    // Each thread writes only its own slot, so the vectors need no lock.
    std::vector<std::uint64_t> sample(8, 0);
    {
        // Leaving this scope joins the threads, so the checks below read finished slots.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < seen.size(); ++t) {
            threads.emplace_back([&, t] {
                const Predictor predictor = Predictor::create();
                seen[t] = predictor.expdbzed;
                // Read inside the thread: after the join, a table seen half filled would no longer
                // show.
                sample[t] = bits((*predictor.expdbzed)[0][14]);
            });
        }
    }
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], &expdbzed());
        EXPECT_EQ(sample[t], bits(0.3267472859655233));
    }
}

TEST(Conformation, PrintsTwoLettersPerStep) {
    using D = DiNucleotide;
    EXPECT_STREQ(dinucleotide_text(D::AS), "AS");
    EXPECT_STREQ(dinucleotide_text(D::SA), "SA");
    const std::vector<D> conformation = {D::AS, D::SA, D::SA};
    EXPECT_EQ(conformation_to_string(conformation), "ASSASA");
    EXPECT_EQ(conformation_to_string({}), "");
}

}  // namespace
}  // namespace tavelin
