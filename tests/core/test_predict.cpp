/*
 * Runs whole predictions on an engine, from input text or a byte source to rows or an error. The
 * cases cover short input, reading errors, circular sequences, letter case and concurrent calls.
 * One test reads the same text into an input buffer and hands it to the literal scan, whose rows
 * must equal those of the engine. The window of an engine spans two nucleotides for each step of
 * maxdn, and that fixes how many rows a text can give.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

using test::expect_same_rows;
using test::make_engine;
using test::nucleotides_of;
using test::vector_of;
using test::predict_text;

TEST(EnginePredict, EmptyAndShortSequencesGiveNoRows) {
    for (const bool wrap : {false, true}) {
        const auto empty = predict_text(make_engine(1, 3, 0.0, wrap), "");
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->size(), 0u);
    }
    // With maxdn 3 a window needs 6 nucleotides, so 5 letters leave a linear sequence without a
    // start position. That is a successful result with no rows, not an error.
    const auto short_linear = predict_text(make_engine(1, 3), "ACGTA");
    ASSERT_TRUE(short_linear.has_value());
    EXPECT_EQ(short_linear->size(), 0u);
    EXPECT_TRUE(short_linear->end.empty() && short_linear->tvscore.empty() &&
                short_linear->sequence.empty() && short_linear->conformation.empty());
}

TEST(EnginePredict, ReadingErrorsComeBeforeAnyScan) {
    // Five letters would give no rows anyway, so the error can come only from reading. It carries
    // the byte as it was read, lowercase u.
    const auto invalid = predict_text(make_engine(1, 3), "ACGuA");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), Error(errors::InvalidNucleotide{'u'}));

    // Twice this maxdn is 18446744073709551614, which still fits in 64 bits, yet a circular
    // sequence of one letter has to be refused as too long.
    const auto too_long = predict_text(make_engine(1, 9223372036854775807ULL, 0.0, true), "A");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), Error(errors::SequenceTooLong{}));

    // The source delivers 8 good letters, enough for windows of 4, and then fails. The call must
    // report the read error and not return rows for the part already read.
    test::ScriptedSource failing({std::string("ACGTACGT"), IoError::from_os(EIO)});
    const auto failed = make_engine(1, 2).predict(failing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Error(errors::ReadFailed{IoError::from_os(EIO)}));
}

TEST(EnginePredict, CircularScanStartsAtEveryNucleotide) {
    const std::string text = "CGCGATAT";
    const auto rows = predict_text(make_engine(1, 3, 0.0, true), text);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), text.size());
    // Two copies are enough to compare against: the last start is 7 and a row spans at most 6
    // nucleotides, so it ends by 13 of 16.
    const std::string doubled = text + text;
    bool past_the_end = false;
    for (std::size_t row = 0; row < rows->size(); ++row) {
        EXPECT_EQ(rows->start[row], row);
        const std::uint64_t length = rows->end[row] - rows->start[row];
        EXPECT_EQ(vector_of(rows->sequence[row]), nucleotides_of(doubled.substr(row, length)));
        // One conformation entry covers two nucleotides.
        EXPECT_EQ(rows->conformation[row].size() * 2, length);
        past_the_end = past_the_end || rows->end[row] > text.size();
    }
    // Without a row that crosses the end of the text, the loop would pass without having tested
    // the wrap.
    EXPECT_TRUE(past_the_end);
}

TEST(EnginePredict, EqualsTheLiteralScanOfTheWholeInput) {
    for (const bool wrap : {false, true}) {
        const std::string text = test::random_sequence(90, wrap ? 21 : 22, "ACGTN");
        const Engine engine = make_engine(2, 6, 0.5, wrap);
        const auto rows = predict_text(engine, text);
        ASSERT_TRUE(rows.has_value());
        const auto input = test::read_input(text, engine.context, wrap);
        ASSERT_TRUE(input.has_value());
        Predictor literal = Predictor::create();
        SCOPED_TRACE(wrap);
        expect_same_rows(*rows, literal.predict_literal(engine, input->span(0, input->positions()), 0,
                                                        input->positions()));
    }
}

TEST(EnginePredict, LowercaseEqualsUppercase) {
    const std::string upper = test::random_sequence(60, 4, "ACGTN");
    std::string lower = upper;
    // The shift is valid because the alphabet holds uppercase letters and nothing else.
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    for (const bool wrap : {false, true}) {
        const Engine engine = make_engine(1, 5, 0.0, wrap);
        const auto a = predict_text(engine, upper);
        const auto b = predict_text(engine, lower);
        ASSERT_TRUE(a.has_value() && b.has_value());
        expect_same_rows(*b, *a);
    }
}

TEST(EnginePredict, ConcurrentCallsOnOneEngineAgree) {
    const std::string text = test::random_sequence(200, 8);
    const Engine engine = make_engine(3, 6, 0.0, true);
    // Each slot starts as an error, so a slot that no thread filled fails the has_value checks
    // below. The vector keeps its size while the threads run, and each thread writes its own
    // element.
    std::vector<std::expected<Prediction, Error>> results(6, std::unexpected(Error(errors::ZeroStreamSize{})));
    {
        // The jthreads join when this block closes, before the results are read. The index is
        // captured by value because the loop goes on changing it.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t) {
            threads.emplace_back([&, t] { results[t] = predict_text(engine, text); });
        }
    }
    ASSERT_TRUE(results[0].has_value());
    EXPECT_EQ(results[0]->size(), text.size());
    for (std::size_t t = 1; t < results.size(); ++t) {
        ASSERT_TRUE(results[t].has_value());
        expect_same_rows(*results[t], *results[0]);
    }
}

}  // namespace
}  // namespace tavelin
