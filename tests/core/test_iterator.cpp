/*
 * Tests that a Stream hands out predictions in chunks of consecutive start positions which
 * together equal one whole prediction. Creation reads the sequence and reports its errors. After
 * that next_chunk gives a chunk or, once drained, an empty optional, while consume takes all that
 * is left and reports NoPredictionsLeft when there is nothing. A failure during a scan throws and
 * poisons the stream, which is tested with injected faults in builds that have them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/fault.hpp"
#include "tavelin/internal_failure.hpp"
#include "tavelin/iterator.hpp"

namespace tavelin {
namespace {

using test::as_bytes;
using test::expect_same_rows;
using test::make_engine;

// Throws on failure because ASSERT macros can't be used in a function that returns a value. The
// source is a local and the engine is often a temporary, so the stream must need neither once it
// is created.
std::unique_ptr<Stream> open_stream(const Engine& engine, std::string_view text, std::uint64_t chunk) {
    MemorySource source(as_bytes(text));
    auto stream = Stream::create(engine, source, chunk);
    if (!stream) throw std::logic_error("test stream: " + stream.error().to_string());
    return std::move(*stream);
}

// Start positions covered by each chunk, read with ordinary requests; every
// position yields a row at threshold 0.
std::vector<std::vector<std::uint64_t>> chunk_starts(Stream& stream) {
    std::vector<std::vector<std::uint64_t>> chunks;
    for (;;) {
        auto output = stream.next_chunk();
        if (!output) throw std::logic_error(output.error().to_string());
        if (!*output) return chunks;
        chunks.push_back((*output)->start);
    }
}

std::vector<std::uint64_t> range(std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = begin; v < end; ++v) values.push_back(v);
    return values;
}

// Ten start positions at maxdn 2.
const std::string TEN = "CGCGATATGCGCG";

// The sequence holds an invalid U, yet the chunk size is the error reported, and the empty
// buffer_sizes shows that nothing was read.
TEST(StreamCreate, ZeroChunkBeforeTheSequenceIsRead) {
    test::ScriptedSource source({std::string("ACGU")});
    const auto stream = Stream::create(make_engine(1, 2), source, 0);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), Error(errors::ZeroStreamSize{}));
    EXPECT_TRUE(source.buffer_sizes.empty());
}

TEST(StreamCreate, ReadingErrorsFailTheCreation) {
    MemorySource invalid(as_bytes("ACGTU"));
    const auto stream = Stream::create(make_engine(1, 2), invalid, 4);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), Error(errors::InvalidNucleotide{'U'}));

    MemorySource circular(as_bytes("A"));
    const auto too_long = Stream::create(make_engine(1, 9223372036854775807ULL, 0.0, true), circular, 4);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), Error(errors::SequenceTooLong{}));
}

struct ChunkCase {
    std::uint64_t chunk;
    std::vector<std::vector<std::uint64_t>> chunks;
};

class StreamChunking : public ::testing::TestWithParam<ChunkCase> {};

// At threshold 0 the starts show exactly which positions a chunk covered. Reaching the end is not
// an error and may be asked for repeatedly.
TEST_P(StreamChunking, RunsOfAtMostChunkPositions) {
    const ChunkCase& c = GetParam();
    auto stream = open_stream(make_engine(1, 2), TEN, c.chunk);
    EXPECT_EQ(stream->chunk(), c.chunk);
    EXPECT_EQ(chunk_starts(*stream), c.chunks);
    // Drained: ends again and again.
    for (int i = 0; i < 2; ++i) {
        const auto again = stream->next_chunk();
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->has_value());
    }
}

// Chunk 4 splits the ten positions into 4, 4 and 2. Chunk 5 divides them evenly and must not add
// an empty chunk at the end. 11 and NO_LIMIT exceed the sequence and give a single chunk.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamChunking,
    ::testing::Values(ChunkCase{4, {range(0, 4), range(4, 8), range(8, 10)}},
                      ChunkCase{1, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}},
                      ChunkCase{5, {range(0, 5), range(5, 10)}},
                      ChunkCase{10, {range(0, 10)}},
                      ChunkCase{11, {range(0, 10)}},
                      ChunkCase{Stream::NO_LIMIT, {range(0, 10)}}));

// A threshold of 1e300 keeps out every row, but the positions still make three chunks. Callers
// must look for the end in the optional, not in the number of rows.
TEST(StreamChunks, EmptyChunksAreStillHandedOut) {
    auto stream = open_stream(make_engine(1, 2, 1e300), TEN, 4);
    for (int i = 0; i < 3; ++i) {
        const auto output = stream->next_chunk();
        ASSERT_TRUE(output.has_value());
        ASSERT_TRUE(output->has_value());
        EXPECT_EQ((*output)->size(), 0u);
    }
    const auto end = stream->next_chunk();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

// The chunk size doesn't bind consume: after 0 to 3 were handed out, it returns 4 to 9 at once. On
// a drained stream it gives an error where next_chunk gives an empty optional.
TEST(StreamConsume, TakesTheRestThenReportsNothingLeft) {
    auto stream = open_stream(make_engine(1, 2), TEN, 4);
    const auto first = stream->next_chunk();
    ASSERT_TRUE(first.has_value() && first->has_value());
    const auto rest = stream->consume();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->start, range(4, 10));
    for (int i = 0; i < 2; ++i) {
        const auto drained = stream->consume();
        ASSERT_FALSE(drained.has_value());
        EXPECT_EQ(drained.error(), Error(errors::NoPredictionsLeft{}));
        EXPECT_EQ(drained.error().to_string(), "No predictions left");
    }
    const auto end = stream->next_chunk();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(StreamConsume, EmptySequence) {
    for (const bool wrap : {false, true}) {
        auto stream = open_stream(make_engine(1, 2, 0.0, wrap), "", 4);
        const auto end = stream->next_chunk();
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->has_value());
        const auto drained = stream->consume();
        ASSERT_FALSE(drained.has_value());
        EXPECT_EQ(drained.error(), Error(errors::NoPredictionsLeft{}));
    }
    // Three nucleotides are fewer than the window of 4, so a sequence that isn't empty can have
    // nothing to predict too.
    auto short_stream = open_stream(make_engine(1, 2), "ACG", 4);
    EXPECT_EQ(short_stream->consume().error(), Error(errors::NoPredictionsLeft{}));
}

// The seed sets all parameters, and 1 + seed % maxdn keeps mindn between 1 and maxdn. Seed 7 gives
// maxdn 2, mindn 2, 69 nucleotides and chunk 8: three requests cover 24 of the 66 positions and
// consume takes the other 42.
TEST(StreamRows, ConcatenatedChunksEqualPredict) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        const bool wrap = seed % 2 == 0;
        const std::uint64_t maxdn = 1 + seed % 6;
        const Engine engine = make_engine(1 + seed % maxdn, maxdn, seed % 3 ? 0.0 : 3.0, wrap);
        const std::string text = test::random_sequence(20 + 7 * seed, seed, "ACGTN");
        const auto expected = test::predict_text(engine, text);
        ASSERT_TRUE(expected.has_value());
        auto stream = open_stream(engine, text, 1 + seed % 9);
        Prediction joined;
        // Ordinary requests, then one consume for the rest when something is left.
        for (int i = 0; i < 3; ++i) {
            auto output = stream->next_chunk();
            ASSERT_TRUE(output.has_value());
            if (*output) test::append_rows(joined, std::move(**output));
        }
        if (auto rest = stream->consume()) test::append_rows(joined, std::move(*rest));
        SCOPED_TRACE(seed);
        expect_same_rows(joined, *expected);
    }
}

// The fault is armed through free functions, not on a stream, so it could outlast a test that
// returns early on a failed ASSERT; TearDown disarms it. Without TAVELIN_FAULT_INJECTION the
// bodies are empty, and SetUp marks them skipped instead of passed.
class StreamPoisoning : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TAVELIN_FAULT_INJECTION
        GTEST_SKIP() << "needs a build with TAVELIN_FAULT_INJECTION";
#endif
    }
    void TearDown() override {
#ifdef TAVELIN_FAULT_INJECTION
        fault::disarm();
#endif
    }

    static void expect_poisoned(Stream& stream) {
        for (int i = 0; i < 2; ++i) {
            const auto next = stream.next_chunk();
            ASSERT_FALSE(next.has_value());
            EXPECT_EQ(next.error(), Error(errors::StreamPoisoned{}));
            const auto rest = stream.consume();
            ASSERT_FALSE(rest.has_value());
            EXPECT_EQ(rest.error(), Error(errors::StreamPoisoned{}));
        }
    }
};

TEST_F(StreamPoisoning, FailureDuringAChunkPoisonsForGood) {
#ifdef TAVELIN_FAULT_INJECTION
    auto stream = open_stream(make_engine(1, 2), TEN, 4);
    // The sixth position scanned is the second of the second chunk.
    fault::arm(fault::Site::Scan, 6);
    const auto first = stream->next_chunk();
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The failing request throws; later ones return StreamPoisoned. Disarming before those makes
    // sure the error comes from the stream's own state and not from another injected fault.
    EXPECT_THROW((void)stream->next_chunk(), InternalFailure);
    fault::disarm();
    expect_poisoned(*stream);
#endif
}

TEST_F(StreamPoisoning, PoisonedLastChunkNeverReportsTheEnd) {
#ifdef TAVELIN_FAULT_INJECTION
    auto stream = open_stream(make_engine(1, 2), TEN, 4);
    // Two chunks take positions 0 to 7 and leave 8 and 9. Counting starts when the fault is armed,
    // so 2 means position 9.
    ASSERT_TRUE(stream->next_chunk().has_value());
    ASSERT_TRUE(stream->next_chunk().has_value());
    // Fails at the last position of the last chunk, inside consume.
    fault::arm(fault::Site::Scan, 2);
    EXPECT_THROW((void)stream->consume(), InternalFailure);
    fault::disarm();
    expect_poisoned(*stream);
#endif
}

TEST_F(StreamPoisoning, OtherStreamsAndDrainedRequestsAreUnaffected) {
#ifdef TAVELIN_FAULT_INJECTION
    auto drained = open_stream(make_engine(1, 2), TEN, 20);
    ASSERT_TRUE(drained->consume().has_value());
    auto victim = open_stream(make_engine(1, 2), TEN, 4);
    fault::arm(fault::Site::Scan, 1);
    // A drained stream scans nothing, so the armed fault stays for the victim.
    EXPECT_EQ(drained->consume().error(), Error(errors::NoPredictionsLeft{}));
    EXPECT_THROW((void)victim->next_chunk(), InternalFailure);
    expect_poisoned(*victim);
    // Nothing disarms the fault before this point, so it must fire only once for the new stream to
    // scan all ten positions and give three chunks.
    auto healthy = open_stream(make_engine(1, 2), TEN, 4);
    EXPECT_EQ(chunk_starts(*healthy).size(), 3u);
#endif
}

}  // namespace
}  // namespace tavelin
