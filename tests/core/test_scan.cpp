/*
 * Checks the scan that turns a range of start positions into rows, each with the best length,
 * score, nucleotides and conformation found there. The Scan fixture calls the predictor through a
 * member pointer, so each of its tests runs once per scan path against the same expectations. Most
 * cases build an engine and pass text to scan_all; those about chunks, reuse and failures call
 * scan with their own predictor and span. The last tests look at the buffers the literal scan
 * leaves behind and at the starting energy bound of the search.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/internal_failure.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

using test::bits;
using test::conformation_of;
using test::expect_same_rows;
using test::make_engine;
using test::nucleotides_of;
using test::vector_of;

using ScanFn = Prediction (Predictor::*)(const Engine&, std::span<const Nucleotide>,
                                         std::uint64_t, std::uint64_t);

struct ScanPath {
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    ScanFn scan;
};

// Every test here runs on the production scan and on the literal one, which
// must agree row for row.
class Scan : public ::testing::TestWithParam<ScanPath> {
protected:
    // The positions are absolute while the span begins at start: its first item is the nucleotide
    // at start, and it must hold end - start + context - 1 items.
    Prediction scan(Predictor& predictor, const Engine& engine, std::span<const Nucleotide> span,
                    std::uint64_t start, std::uint64_t end) {
        return (predictor.*GetParam().scan)(engine, span, start, end);
    }
    // Every start position of a linear sequence.
    Prediction scan_all(const Engine& engine, std::string_view text) {
        nucleotides_ = nucleotides_of(text);
        // The size is compared first because the subtraction is unsigned: 5 letters with a context
        // of 6 would wrap to a huge count. With 14 letters and a context of 12 there are 3
        // positions.
        const std::uint64_t positions =
            nucleotides_.size() >= engine.context ? nucleotides_.size() - engine.context + 1 : 0;
        Predictor predictor = Predictor::create();
        return scan(predictor, engine, nucleotides_, 0, positions);
    }

    // Replaced by each call of scan_all. Tests read earlier rows after a later call, so a
    // Prediction may not depend on this buffer.
    std::vector<Nucleotide> nucleotides_;
};

INSTANTIATE_TEST_SUITE_P(Paths, Scan,
                         ::testing::Values(ScanPath{"production", &Predictor::predict},
                                           ScanPath{"literal", &Predictor::predict_literal}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Scan, CgRunGivesThreeEqualRows) {
    const std::string text = "CGCGCGCGCGCGCG";
    // maxdn 6 makes a window of 12, so 14 letters give starts 0, 1 and 2.
    const Prediction rows = scan_all(make_engine(1, 6), text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.start, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(rows.end, (std::vector<std::uint64_t>{12, 13, 14}));
    for (std::size_t row = 0; row < 3; ++row) {
        EXPECT_EQ(vector_of(rows.sequence[row]), nucleotides_of(text.substr(row, 12)));
        EXPECT_EQ(bits(rows.tvscore[row]), bits(rows.tvscore[0]));
    }
    // Starts 0 and 2 read CG steps and start 1 reads GC steps. AS on CG and SA on GC both put the
    // S on G, which is why the pattern flips while the score keeps the same bits.
    EXPECT_EQ(vector_of(rows.conformation[0]), conformation_of(test::repeat("AS", 6)));
    EXPECT_EQ(vector_of(rows.conformation[1]), conformation_of(test::repeat("SA", 6)));
    EXPECT_EQ(vector_of(rows.conformation[2]), conformation_of(test::repeat("AS", 6)));
    EXPECT_NEAR(rows.tvscore[0] / 9.41e5, 1.0, 0.001);

    // The score is near 941000, so a threshold of a million removes all three rows.
    EXPECT_EQ(scan_all(make_engine(1, 6, 1e6), text).size(), 0u);
}

TEST_P(Scan, SingleCgStepScoresItsLinkingDifference) {
    const Prediction rows = scan_all(make_engine(1, 1), "CG");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.end[0], 2u);
    // Comparing bits requires the scan to score the very linking difference that the solver finds
    // for this step, with no further rounding.
    EXPECT_EQ(bits(rows.tvscore[0]), bits(score_from_linking(28.6297607421875)));
    EXPECT_NEAR(rows.tvscore[0], 2.83, 0.005);
}

TEST_P(Scan, SixCgStepsFromLengthThree) {
    const Prediction rows = scan_all(make_engine(3, 6), "CGCGCGCGCGCG");
    ASSERT_EQ(rows.size(), 1u);
    // End 12 means that length 6 won over 3, 4 and 5.
    EXPECT_EQ(rows.end[0], 12u);
    EXPECT_EQ(bits(rows.tvscore[0]), bits(score_from_linking(16.7578125)));
}

TEST_P(Scan, ShorterBestLengthCopiesOnlyItsWindow) {
    const Prediction rows = scan_all(make_engine(1, 6), "CGCGCGAAAAAA");
    ASSERT_EQ(rows.size(), 1u);
    // Length 3 wins, so the row ends at 6 and takes 6 of the 12 nucleotides in the window, with 3
    // conformation entries.
    EXPECT_EQ(rows.end[0], 6u);
    EXPECT_EQ(vector_of(rows.sequence[0]), nucleotides_of("CGCGCG"));
    EXPECT_EQ(vector_of(rows.conformation[0]), conformation_of("ASASAS"));
    // With mindn 6 only the whole window may be chosen.
    const Prediction longest = scan_all(make_engine(6, 6), "CGCGCGAAAAAA");
    ASSERT_EQ(longest.size(), 1u);
    EXPECT_EQ(longest.end[0], 12u);
    EXPECT_LT(longest.tvscore[0], rows.tvscore[0]);
}

TEST_P(Scan, EmptyRange) {
    const auto nucleotides = nucleotides_of("CGCGCGCG");
    Predictor predictor = Predictor::create();
    EXPECT_EQ(scan(predictor, make_engine(1, 3), nucleotides, 2, 2).size(), 0u);
    // The end lies before the start. As an unsigned count, 1 - 5 would be enormous, so this has to
    // be treated as an empty range.
    EXPECT_EQ(scan(predictor, make_engine(1, 3), nucleotides, 5, 1).size(), 0u);
    EXPECT_EQ(scan(predictor, make_engine(1, 3), {}, 0, 0).size(), 0u);
}

TEST_P(Scan, ThresholdZeroKeepsEveryPositionAndRaisingItOnlyRemoves) {
    const std::string text = test::random_sequence(80, 11, "ACGTN");
    const Prediction all = scan_all(make_engine(2, 5, 0.0), text);
    ASSERT_EQ(all.size(), 80u - 10u + 1u);
    for (std::size_t row = 0; row < all.size(); ++row) EXPECT_EQ(all.start[row], row);
    for (const double threshold : {0.001, 0.5, 2.0, 50.0}) {
        const Prediction some = scan_all(make_engine(2, 5, threshold), text);
        // The expected rows are filtered from the scan at threshold 0. The threshold may therefore
        // drop a row but not change the length or conformation chosen for its position.
        Prediction expected;
        for (std::size_t row = 0; row < all.size(); ++row) {
            // A score equal to the threshold is kept.
            if (all.tvscore[row] < threshold) continue;
            expected.start.push_back(all.start[row]);
            expected.end.push_back(all.end[row]);
            expected.tvscore.push_back(all.tvscore[row]);
            expected.sequence.append(all.sequence[row]);
            expected.conformation.append(all.conformation[row]);
        }
        SCOPED_TRACE(threshold);
        expect_same_rows(some, expected);
    }
    EXPECT_EQ(scan_all(make_engine(2, 5, std::numeric_limits<double>::infinity()), text).size(),
              0u);
}

// Consecutive sub-ranges with their own spans and absolute starts, on one
// reused predictor and on fresh ones, give the rows of one call.
TEST_P(Scan, ConsecutiveChunksEqualOneCall) {
    const std::string text = test::random_sequence(70, 5, "ACGTN");
    const Engine engine = make_engine(1, 5);
    const Prediction whole = scan_all(engine, text);
    const std::uint64_t positions = text.size() - engine.context + 1;
    const auto nucleotides = nucleotides_of(text);
    // There are 61 positions, so chunks of 3, 7 and 60 all end in a shorter one; 60 leaves a
    // single position.
    for (const std::uint64_t chunk : {1u, 3u, 7u, 60u}) {
        Predictor reused = Predictor::create();
        Prediction from_reused;
        Prediction from_fresh;
        for (std::uint64_t begin = 0; begin < positions; begin += chunk) {
            const std::uint64_t end = std::min(positions, begin + chunk);
            // Neighbouring spans overlap by context - 1 nucleotides, since the last window of a
            // chunk reaches past its end. The second chunk of 7 covers positions 7 to 13 and needs
            // the 16 nucleotides from 7 to 22.
            const auto span =
                std::span<const Nucleotide>(nucleotides).subspan(begin, end - begin + engine.context - 1);
            test::append_rows(from_reused, scan(reused, engine, span, begin, end));
            Predictor fresh = Predictor::create();
            test::append_rows(from_fresh, scan(fresh, engine, span, begin, end));
        }
        SCOPED_TRACE(chunk);
        expect_same_rows(from_reused, whole);
        expect_same_rows(from_fresh, whole);
    }
}

TEST_P(Scan, OnePredictorServesDifferentEngines) {
    const std::string text = test::random_sequence(40, 9);
    const auto nucleotides = nucleotides_of(text);
    Predictor reused = Predictor::create();
    // maxdn goes from 6 to 2, 8 and 1, so the reused buffers must both shrink and grow, and
    // nothing from a longer search may leak into a shorter one.
    for (const auto& [mindn, maxdn] : std::vector<std::pair<int, int>>{{3, 6}, {1, 2}, {4, 8}, {1, 1}}) {
        const Engine engine = make_engine(mindn, maxdn);
        const std::uint64_t positions = text.size() - engine.context + 1;
        Predictor fresh = Predictor::create();
        SCOPED_TRACE(maxdn);
        expect_same_rows(scan(reused, engine, nucleotides, 0, positions),
                         scan(fresh, engine, nucleotides, 0, positions));
    }
}

TEST_P(Scan, LowercaseAndUppercaseAgree) {
    const std::string upper = test::random_sequence(50, 3, "ACGTN");
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    const Engine engine = make_engine(2, 4);
    expect_same_rows(scan_all(engine, lower), scan_all(engine, upper));
}

TEST_P(Scan, SpanTooShortIsAnInternalFailure) {
    const auto nucleotides = nucleotides_of("CGCGCGCGCGCG");
    const Engine engine = make_engine(1, 3);
    Predictor predictor = Predictor::create();
    // Seven positions need 12 nucleotides; the last window runs past 11.
    const auto short_span = std::span<const Nucleotide>(nucleotides).first(11);
    EXPECT_THROW((void)scan(predictor, engine, short_span, 0, 7), InternalFailure);
    // A single position needs 6 nucleotides, so with 3 even the first window does not fit.
    EXPECT_THROW((void)scan(predictor, engine, short_span.first(3), 0, 1), InternalFailure);
    // Abandoned, the predictor is prepared again by its next call.
    Predictor fresh = Predictor::create();
    expect_same_rows(scan(predictor, engine, nucleotides, 0, 7),
                     scan(fresh, engine, nucleotides, 0, 7));
}

TEST(LiteralScan, EmptyRangePreparesTheBuffers) {
    const auto nucleotides = nucleotides_of("CGCGCGCG");
    Predictor predictor = Predictor::create();
    EXPECT_EQ(predictor.predict_literal(make_engine(1, 3), nucleotides, 5, 1).size(), 0u);
    // States are indexed by length, with entry 0 for the empty path, so maxdn 3 needs four. The
    // linking table has no entry for length 0 and holds three.
    EXPECT_EQ(predictor.states.size(), 4u);
    EXPECT_EQ(predictor.linking.size(), 3u);
    EXPECT_EQ(predictor.states[3].conformation.size(), 3u);
    EXPECT_EQ(predictor.states[3].weights.size(), 3u);
}

// What the literal walk leaves in the predictor after a scan.
TEST(LiteralScan, LeavesTheLastPositionsRecords) {
    const auto nucleotides = nucleotides_of("ATCGCGGCAT");
    Predictor predictor = Predictor::create();
    // Ten letters and a window of 8 give starts 0, 1 and 2.
    const Prediction rows = predictor.predict_literal(make_engine(2, 4), nucleotides, 0, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(bits(predictor.states[0].energy), bits(0.0f));
    EXPECT_TRUE(predictor.states[0].conformation.empty());
    EXPECT_EQ(bits(predictor.energy), bits(0.0f));
    // The last position's window is CGCGGCAT.
    EXPECT_EQ(predictor.classes, test::classes_of("CGCGGCAT"));
    for (std::size_t L = 1; L <= 4; ++L) {
        EXPECT_EQ(predictor.states[L].conformation.size(), L);
        // An energy below the starting bound shows that the search recorded a path for this
        // length.
        EXPECT_LT(predictor.states[L].energy, search_sentinel(4, true));
    }
}

TEST(ScanSentinel, TenTimesMaxdnInSinglePrecision) {
    EXPECT_EQ(bits(search_sentinel(12, true)), bits(120.0f));
    EXPECT_EQ(bits(search_sentinel(12, false)), bits(12.0f));
    // 16777217 has no exact float and becomes 16777216 before the multiplication, giving
    // 167772160. Multiplying as integers first would give 167772170, which rounds to 167772176
    // instead.
    EXPECT_EQ(bits(search_sentinel(16777217, true)), bits(16777216.0f * 10.0f));
}

}  // namespace
}  // namespace tavelin
