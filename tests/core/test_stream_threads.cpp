/*
 * Drains a single stream from eight threads at once and checks that every row is handed out
 * exactly once, whatever the interleaving. Each test computes the expected rows with one
 * whole-text prediction, then opens a stream over the same text with the same engine. Workers
 * collect chunks under a mutex in arbitrary order, and after they have joined, the chunks are
 * sorted, checked for gaps and compared with the expected rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/iterator.hpp"

namespace tavelin {
namespace {

using test::as_bytes;
using test::make_engine;

constexpr std::size_t THREADS = 8;

// Failure is thrown because gtest's fatal assertions only work in functions returning void.
std::unique_ptr<Stream> open_stream(const Engine& engine, std::string_view text, std::uint64_t chunk) {
    MemorySource source(as_bytes(text));
    auto stream = Stream::create(engine, source, chunk);
    if (!stream) throw std::logic_error("test stream: " + stream.error().to_string());
    return std::move(*stream);
}

// At threshold 0 every position has a row, so a chunk is a run of consecutive
// starts; sorted by their first start the chunks must tile 0 .. positions - 1
// and join into the whole-sequence prediction.
void expect_tiles_prediction(std::vector<Prediction> chunks, const Prediction& expected) {
    // Empty chunks must go first, since the comparator below reads start[0].
    std::erase_if(chunks, [](const Prediction& chunk) { return chunk.size() == 0; });
    std::sort(chunks.begin(), chunks.end(),
              [](const Prediction& a, const Prediction& b) { return a.start[0] < b.start[0]; });
    std::uint64_t next = 0;
    Prediction joined;
    for (Prediction& chunk : chunks) {
        // The counter runs on across chunks, so a lost, repeated or overlapping run shows up as a
        // mismatch. With chunks of 7 the first starts are 0, 7, 14 and so on. Rows missing at the
        // very end are caught only by the final comparison.
        for (const std::uint64_t start : chunk.start) EXPECT_EQ(start, next++);
        test::append_rows(joined, std::move(chunk));
    }
    test::expect_same_rows(joined, expected);
}

struct Workload {
    Engine engine;
    std::string text;
    Prediction expected;
};

Workload make_workload(bool wrap) {
    Workload w{make_engine(2, 6, 0.0, wrap), test::random_sequence(300, wrap ? 31 : 32, "ACGTN"), {}};
    w.expected = *test::predict_text(w.engine, w.text);
    return w;
}

TEST(StreamThreads, EightThreadsDrainDisjointChunks) {
    for (const bool wrap : {false, true}) {
        const Workload w = make_workload(wrap);
        auto stream = open_stream(w.engine, w.text, 7);
        std::mutex collected_mutex;
        std::vector<Prediction> collected;
        std::atomic<std::size_t> failures{0};
        {
            // The jthread destructors join at the end of this block, so the code after it can read
            // the results without the lock.
            std::vector<std::jthread> threads;
            for (std::size_t t = 0; t < THREADS; ++t) {
                threads.emplace_back([&] {
                    for (;;) {
                        auto output = stream->next_chunk();
                        if (!output) {
                            ++failures;
                            return;
                        }
                        // An error and the end of the stream are separate: the outer result holds
                        // the error, and an empty inner optional means nothing is left.
                        if (!*output) return;
                        EXPECT_LE((*output)->size(), 7u);
                        std::lock_guard lock(collected_mutex);
                        collected.push_back(std::move(**output));
                    }
                });
            }
        }
        EXPECT_EQ(failures.load(), 0u);
        // Rounded-up division: 300 rows would give 306 / 7 = 43 chunks, 42 full ones and a last
        // one of 6.
        EXPECT_EQ(collected.size(), (w.expected.size() + 6) / 7);
        SCOPED_TRACE(wrap);
        expect_tiles_prediction(std::move(collected), w.expected);
    }
}

TEST(StreamThreads, ThreadsMixingNextAndConsume) {
    const Workload w = make_workload(true);
    for (int round = 0; round < 3; ++round) {
        auto stream = open_stream(w.engine, w.text, 5);
        std::mutex collected_mutex;
        std::vector<Prediction> collected;
        std::atomic<std::size_t> consumed{0};
        std::atomic<std::size_t> unexpected_errors{0};
        {
            std::vector<std::jthread> threads;
            for (std::size_t t = 0; t < THREADS; ++t) {
                // The index is copied because the loop changes it while the threads run.
                threads.emplace_back([&, t] {
                    // Thread t consumes after t ordinary requests.
                    for (std::size_t request = 0;; ++request) {
                        // The round shifts the point of consuming: thread 0 consumes at once in
                        // round 0, but only after four chunks in round 2.
                        if (request == t + 2 * static_cast<std::size_t>(round)) {
                            auto rest = stream->consume();
                            if (rest) {
                                ++consumed;
                                std::lock_guard lock(collected_mutex);
                                collected.push_back(std::move(*rest));
                            } else if (rest.error().kind() != ErrorKind::NoPredictionsLeft) {
                                ++unexpected_errors;
                            }
                            return;
                        }
                        auto output = stream->next_chunk();
                        if (!output) {
                            ++unexpected_errors;
                            return;
                        }
                        if (!*output) return;
                        std::lock_guard lock(collected_mutex);
                        collected.push_back(std::move(**output));
                    }
                });
            }
        }
        EXPECT_EQ(unexpected_errors.load(), 0u);
        // Whoever consumed first took everything that was left.
        EXPECT_LE(consumed.load(), 1u);
        // Workers without an error stop only after consuming or seeing the end, so the stream must
        // be exhausted by now.
        EXPECT_EQ(stream->consume().error(), Error(errors::NoPredictionsLeft{}));
        SCOPED_TRACE(round);
        expect_tiles_prediction(std::move(collected), w.expected);
    }
}

}  // namespace
}  // namespace tavelin
