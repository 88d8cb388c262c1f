// Sixteen threads for a bounded time: whole-sequence predictions and streams
// on one shared engine and on several, every result equal to the one a single
// thread computed beforehand. Meant to run under ThreadSanitizer as well.
//
// TAVELIN_LOAD_SECONDS sets the duration of each test (default 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/iterator.hpp"
#include "support/core_support.hpp"

namespace tavelin {
namespace {

constexpr int THREADS = 16;

// atof gives 0 for text that isn't a number, and a value not above 0 falls back to 2 seconds:
// "0.5" runs for half a second, "abc" for two.
std::chrono::steady_clock::duration load_duration() {
    const char* text = std::getenv("TAVELIN_LOAD_SECONDS");
    const double seconds = text ? std::atof(text) : 2.0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 2.0));
}

// Skips header lines and joins the rest. A file that can't be opened gives an empty string, which
// the size check in SetUpTestSuite catches.
std::string read_fasta(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::string sequence;
    while (std::getline(file, line)) {
        if (!line.empty() && line[0] != '>') sequence += line;
    }
    return sequence;
}

// Only a view: text must outlive the span and whatever reads from it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_rows(const Prediction& a, const Prediction& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a.start[r] != b.start[r] || a.end[r] != b.end[r] ||
            std::bit_cast<std::uint64_t>(a.tvscore[r]) != std::bit_cast<std::uint64_t>(b.tvscore[r]) ||
            !std::ranges::equal(a.sequence[r], b.sequence[r]) ||
            !std::ranges::equal(a.conformation[r], b.conformation[r])) {
            return false;
        }
    }
    return true;
}

// Chunks gathered by several threads, put back in start order.
Prediction merge_by_start(std::vector<Prediction> chunks) {
    // Empty chunks have no first start, and front() on them would be undefined, so they go after
    // the others. Two empty ones compare as equivalent, as std::sort's strict ordering requires.
    std::sort(chunks.begin(), chunks.end(), [](const Prediction& a, const Prediction& b) {
        if (a.size() == 0 || b.size() == 0) return a.size() != 0 && b.size() == 0;
        return a.start.front() < b.start.front();
    });
    Prediction all;
    for (Prediction& chunk : chunks) test::append_rows(all, std::move(chunk));
    return all;
}

struct Case {
    Engine engine;
    std::string sequence;
    Prediction expected;
};

// The cases are built once for the suite and only read while threads run, so they need no lock.
// Failures can be recorded by several threads at once and do need one.
class Load : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string phix = read_fasta(std::string(TAVELIN_SHARED_DATA) + "/phiX174_NC_001422.1.fa");
        // Also keeps the offsets below in range: phix.size() - 150 would wrap round on a shorter
        // sequence.
        ASSERT_GT(phix.size(), 5000u);
        // Small windows keep the exhaustive scan quick under the sanitizers;
        // the first engine is the one every thread shares.
        const struct {
            std::uint64_t mindn, maxdn;
            double threshold;
            bool wrap;
            std::size_t offset, length;
        } setups[] = {
            {1, 6, 0.0, false, 0, 260},
            {2, 4, 10.0, true, 1000, 180},
            {3, 6, 1.0, false, 2500, 240},
            {1, 3, 0.0, true, phix.size() - 150, 150},
        };
        cases_ = new std::vector<Case>;
        for (const auto& s : setups) {
            auto engine = Engine::create(s.mindn, s.maxdn, s.threshold, s.wrap);
            ASSERT_TRUE(engine.has_value());
            std::string sequence = phix.substr(s.offset, s.length);
            MemorySource source(bytes_of(sequence));
            auto expected = engine->predict(source);
            ASSERT_TRUE(expected.has_value());
            // Without expected rows, a stream that returned nothing would pass.
            ASSERT_GT(expected->size(), 0u) << s.mindn << "," << s.maxdn;
            cases_->push_back(Case{*engine, std::move(sequence), std::move(*expected)});
        }
    }
    static void TearDownTestSuite() {
        delete cases_;
        cases_ = nullptr;
    }

    static const std::vector<Case>& cases() { return *cases_; }

    // Keeps the first message only and counts the rest; the test body checks the count after
    // joining.
    void record_failure(const std::string& what) {
        std::lock_guard lock(failure_mutex_);
        if (failures_++ == 0) first_failure_ = what;
    }

    // Must run after the threads are joined, because it reads the failure fields without the lock.
    // A count of 0 fails too, so a run that did no work doesn't pass.
    void expect_no_failures(std::uint64_t count, const char* what) {
        EXPECT_EQ(failures_, 0) << "first: " << first_failure_;
        EXPECT_GT(count, 0u);
        std::cout << "[ load ] " << THREADS << " threads, " << count << " " << what << "\n";
    }

    // A whole-sequence prediction, or a private stream drained by this thread.
    void one_operation(const Case& c, std::uint64_t n) {
        MemorySource source(bytes_of(c.sequence));
        if (n % 2 == 0) {
            auto result = c.engine.predict(source);
            if (!result || !same_rows(*result, c.expected)) record_failure("predict differs");
            return;
        }
        auto stream = Stream::create(c.engine, source, 1 + n % 37);
        if (!stream) return record_failure("stream creation failed");
        Prediction all;
        // Every third stream takes the rest with consume() after one chunk.
        for (int chunks = 0;; ++chunks) {
            if (n % 3 == 0 && chunks == 1) {
                auto rest = (*stream)->consume();
                if (rest) test::append_rows(all, std::move(*rest));
                else if (rest.error().kind() != ErrorKind::NoPredictionsLeft) record_failure("consume failed");
                break;
            }
            auto out = (*stream)->next_chunk();
            if (!out) return record_failure("next_chunk failed");
            if (!*out) break;
            test::append_rows(all, std::move(**out));
        }
        if (!same_rows(all, c.expected)) record_failure("stream chunks differ");
    }

    static inline std::vector<Case>* cases_ = nullptr;
    std::mutex failure_mutex_;
    int failures_ = 0;
    std::string first_failure_;
};

TEST_F(Load, PredictionsAndPrivateStreamsOnSharedAndSeparateEngines) {
    const auto deadline = std::chrono::steady_clock::now() + load_duration();
    std::atomic<std::uint64_t> operations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t n = t; std::chrono::steady_clock::now() < deadline; ++n) {
                // Half the operations use the shared engine, the rest rotate
                // through the others.
                const std::size_t which = n % 2 == 0 ? 0 : 1 + (n / 2 + t) % (cases().size() - 1);
                // The parity of n already picks the engine, so passing n itself would make the
                // shared engine only predict and the others only stream. With t = 3, n = 5 takes
                // case 1 + (2 + 3) % 3 = 3 and predicts, while n = 6 takes case 0 and streams with
                // 3.
                one_operation(cases()[which], n / 2);
                operations.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    expect_no_failures(operations.load(), "operations");
}

// Each round has three phases divided by the barrier: thread 0 creates a stream, all threads drain
// it, and thread 0 alone compares the gathered chunks with the expected rows. shared, rounds and
// gathered have no lock; the barrier orders thread 0's work against that of the others.
TEST_F(Load, StreamsDrainedByAllThreadsAtOnce) {
    const auto deadline = std::chrono::steady_clock::now() + load_duration();
    std::barrier sync(THREADS);
    std::unique_ptr<Stream> shared;
    std::vector<std::vector<Prediction>> gathered(THREADS);
    std::atomic<bool> done{false};
    std::uint64_t rounds = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t round = 0;; ++round) {
                const Case& c = cases()[round % cases().size()];
                if (t == 0) {
                    // Only thread 0 reads the clock; separate readings could lead threads to
                    // different decisions.
                    done = std::chrono::steady_clock::now() >= deadline;
                    MemorySource source(bytes_of(c.sequence));
                    auto stream = Stream::create(c.engine, source, 1 + round % 13);
                    if (stream) shared = std::move(*stream);
                    else record_failure("shared stream creation failed");
                }
                sync.arrive_and_wait();
                // All threads see the same done and shared here and so leave in the same round.
                // One leaving alone would keep the others waiting at the next barrier. shared is
                // null only when creation failed, since the round before reset it.
                if (done || !shared) break;
                // One thread in each round takes whatever is left in one request.
                if (t == static_cast<int>(round % THREADS) && round % 2 == 1) {
                    // Reached in odd rounds only: in round 5, thread 5 calls consume while the
                    // others ask for chunks. If they empty the stream first, NoPredictionsLeft is
                    // a normal result.
                    auto rest = shared->consume();
                    if (rest) gathered[t].push_back(std::move(*rest));
                    else if (rest.error().kind() != ErrorKind::NoPredictionsLeft) record_failure("consume failed");
                }
                for (;;) {
                    auto out = shared->next_chunk();
                    if (!out) {
                        record_failure("next_chunk failed");
                        break;
                    }
                    if (!*out) break;
                    // Each thread appends only to its own list, and gathered has its full size
                    // from the start, so no lock is needed.
                    gathered[t].push_back(std::move(**out));
                }
                sync.arrive_and_wait();
                if (t == 0) {
                    std::vector<Prediction> chunks;
                    for (auto& g : gathered) {
                        for (auto& chunk : g) chunks.push_back(std::move(chunk));
                        g.clear();
                    }
                    // Which thread gets which chunk varies, so the chunks are sorted by start
                    // before comparing. Rows lost or handed out twice change the row count and
                    // fail the comparison.
                    if (!same_rows(merge_by_start(std::move(chunks)), c.expected)) {
                        record_failure("shared stream chunks differ");
                    }
                    shared.reset();
                    ++rounds;
                }
                sync.arrive_and_wait();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    expect_no_failures(rounds, "rounds of one shared stream");
}

}  // namespace
}  // namespace tavelin
