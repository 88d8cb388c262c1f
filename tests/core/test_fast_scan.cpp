// Whole scans of the production path against the literal algorithm: every
// row and every score bit, on random and real sequences, linear and
// circular, in one call and in chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/internal_failure.hpp"
#include "tavelin/iterator.hpp"
#include "tavelin/predictor/conformation_search.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

using test::expect_same_rows;

// Only the presence of the variable counts, so setting it to 0 or to nothing still turns the long
// runs on; it has to be unset to get the short ones.
bool long_tests() { return std::getenv("TAVELIN_LONG_TESTS") != nullptr; }

// Repeating a letter in `alphabet` raises its share: "ACGTACGTN" gives N one time in nine. The
// same length, seed and alphabet give the same text on every run, so a failure can be replayed.
// The alphabet must not be empty, since its length is the divisor.
std::string random_acgt(std::size_t length, std::uint64_t seed, const char* alphabet = "ACGT") {
    std::mt19937_64 rng(seed);
    const std::size_t size = std::char_traits<char>::length(alphabet);
    std::string text(length, 'A');
    for (char& c : text) c = alphabet[rng() % size];
    return text;
}

// The first record's bases of a FASTA file, gzip-compressed or plain;
// letters other than ACGT become N.
std::string read_fasta(const std::string& name, std::size_t limit) {
    const std::string path = std::string(TAVELIN_SHARED_DATA) + "/" + name;
    const bool gz = name.ends_with(".gz");
    // popen reports only whether the shell started, so a missing .gz file shows up as a stream
    // without bytes and an empty result. RealSequences catches both that and a failed fopen with
    // its check on the number of bases.
    FILE* file = gz ? popen(("gzip -dc '" + path + "'").c_str(), "r") : std::fopen(path.c_str(), "r");
    if (file == nullptr) return {};
    std::string bases;
    bool header = false;
    bool records = false;
    // The limit is tested before a character is read, so at most `limit` bases come back. `c`
    // stays an int so that EOF differs from every byte value.
    for (int c; bases.size() < limit && (c = std::fgetc(file)) != EOF;) {
        if (c == '>') {
            // A second '>' starts the next record. Its bases must not be joined to the first
            // record's, as that would make windows that exist in neither.
            if (records) break;
            header = records = true;
        }
        if (c == '\n') {
            header = false;
            continue;
        }
        // Skipping all white space also drops the carriage returns of CRLF files, which would
        // otherwise be turned into N by the line below.
        if (header || std::isspace(c)) continue;
        const char upper = static_cast<char>(std::toupper(c));
        bases += (upper == 'A' || upper == 'C' || upper == 'G' || upper == 'T') ? upper : 'N';
    }
    // A stream from popen has to be closed with pclose, which also waits for the gzip process;
    // fclose belongs to the plain file.
    if (gz) {
        pclose(file);
    } else {
        std::fclose(file);
    }
    return bases;
}

// The engine passed here must be the one used for the scan, because its context and wrap settings
// decide how many start positions the text yields.
Input input_of(const std::string& text, const Engine& engine) {
    MemorySource source({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return *Input::create(source, engine.context, engine.wrap);
}

// The oracle for most tests: one predict_literal call over all start positions with a fresh
// predictor, so nothing from an earlier scan can leak in.
Prediction literal_scan(const std::string& text, const Engine& engine) {
    const Input input = input_of(text, engine);
    Predictor predictor = Predictor::create();
    // A linear text shorter than one window has no start position. The expected result is then no
    // rows, and the predictor is not called at all.
    if (input.positions() == 0) return {};
    return predictor.predict_literal(engine, input.span(0, input.positions()), 0,
                                     input.positions());
}

// Goes through Engine::predict, the entry point that takes a whole source, while other tests call
// Predictor::predict with ranges of their own.
Prediction fast_scan(const std::string& text, const Engine& engine) {
    MemorySource source({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return *engine.predict(source);
}

// The rows of `all` (a scan at threshold 0) that the literal threshold test keeps.
Prediction rows_reaching(const Prediction& all, double threshold) {
    Prediction kept;
    for (std::size_t r = 0; r < all.size(); ++r) {
        // The comparison drops a row only if the threshold is greater, so equality keeps it:
        // scores 3, 5 and 7 with threshold 5 leave the rows with 5 and 7.
        if (threshold > all.tvscore[r]) continue;
        kept.start.push_back(all.start[r]);
        kept.end.push_back(all.end[r]);
        kept.tvscore.push_back(all.tvscore[r]);
        kept.sequence.append(all.sequence[r]);
        kept.conformation.append(all.conformation[r]);
    }
    return kept;
}

// Threads kept for a whole test suite and handed one job at a time. The
// leak-check build's sanitizer (gcc 12) never reuses a finished thread's slot
// in its thread registry and reads that registry unlocked on every
// allocation, so a process that starts some 500 threads can crash it when the
// registry grows; starting fresh threads for every drain did just that.
class Workers {
public:
    // A thread may enter serve while later ones are still being created. That works because the
    // members serve uses are declared before threads_ and so already exist, and serve does not
    // touch threads_ itself.
    explicit Workers(std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            threads_.emplace_back([this, index] { serve(index); });
        }
    }
    ~Workers() {
        {
            // The flag is set under the mutex so that a worker which has just tested its wait
            // condition, but is not asleep yet, cannot miss the wake-up and block the join for
            // ever.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }  // the jthreads join here
    // The threads hold `this`, so the object must stay at one address for its whole life.
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `job` on `count` workers at once; returns when all have finished.
    void run(std::size_t count, const std::function<void()>& job) {
        // Without this check, asking 8 threads for 9 runs would leave running_ at 1 after the last
        // worker finished, and the wait below would never end.
        if (count > threads_.size()) throw std::logic_error("test workers: too few threads");
        std::unique_lock lock(mutex_);
        // Only the address is kept. The caller's function outlives its use because run does not
        // return before every active worker is done with it. The fields describe a single job, so
        // run must not be called from two threads at the same time.
        job_ = &job;
        active_ = count;
        running_ = count;
        // The new generation number is what marks a job as new. With run(2, job) on 8 threads all
        // may wake, workers 0 and 1 take the job, and the other six note the number and go back to
        // waiting.
        ++generation_;
        wake_.notify_all();
        // Waiting releases the mutex, which the workers need before they can pick up the job.
        done_.wait(lock, [&] { return running_ == 0; });
        job_ = nullptr;
    }

private:
    void serve(std::size_t index) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            // Comparing numbers, instead of relying on the notification, means a worker neither
            // repeats a job it has done nor misses one announced while it was busy. An idle worker
            // may sleep through several generations, but never through one that needs it, since
            // that run waits for it.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            if (index >= active_) continue;
            // The pointer is read while the lock is held. The function stays valid afterwards,
            // because run clears job_ only once running_ has reached zero.
            const std::function<void()>& job = *job_;
            // The job runs unlocked; otherwise the workers would take turns and the stream would
            // never be drained by several threads at once. An exception must not escape the job,
            // as it would leave the thread function and end the process.
            lock.unlock();
            job();
            lock.lock();
            // running_ is lowered under the lock, so exactly one worker sees it reach zero and
            // wakes the waiting run.
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    // wake_ tells workers of a new job or of the shutdown; done_ tells run that the last active
    // worker has finished. Both are used with mutex_.
    std::condition_variable wake_, done_;
    const std::function<void()>* job_ = nullptr;
    // active_ is the number of workers asked for and stays fixed during a job, because late wakers
    // compare their index with it. running_ counts down to zero.
    std::size_t active_ = 0, running_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the state goes
};

// A stream of `text` drained by `threads` workers at once, its chunks joined
// in start order.
Prediction drained(const std::string& text, const Engine& engine, Workers& workers,
                   std::size_t threads, std::uint64_t chunk) {
    // The source is declared before the stream, so it is destroyed after it and stays alive for
    // the whole drain.
    MemorySource source({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    auto stream = Stream::create(engine, source, chunk);
    if (!stream) throw std::logic_error("test stream: " + stream.error().to_string());
    std::mutex mutex;
    std::vector<Prediction> chunks;
    workers.run(threads, [&] {
        // All workers call next_chunk on the one shared stream, and each loops until it gets a
        // result without a chunk. Which worker gets which chunk is left to timing.
        for (auto output = (*stream)->next_chunk(); output && *output;
             output = (*stream)->next_chunk()) {
            // A chunk may have no row that reaches the threshold. It has to be left out, because
            // the sort below reads start[0] of each chunk.
            if ((*output)->size() == 0) continue;
            // The lock covers only the shared vector and not next_chunk, so the scanning itself
            // can overlap between threads.
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(**output));
        }
    });
    // Chunks arrive in the order they finish. If the chunk from position 97 is stored before the
    // one from 0, sorting on the first start puts them back in order; rows inside a chunk are not
    // reordered.
    std::sort(chunks.begin(), chunks.end(),
              [](const Prediction& a, const Prediction& b) { return a.start[0] < b.start[0]; });
    Prediction joined;
    for (Prediction& c : chunks) test::append_rows(joined, std::move(c));
    return joined;
}

// Thresholds from every row to none: the threshold bound rules positions out
// at all but the first, and must never drop a row.
constexpr double ROW_THRESHOLDS[] = {0.0, 1.0, 100.0, 1000.0, 1e4, 1e6, 1e300};

// The lengths count dinucleotide steps, so a window of maxdn 12 covers 24 letters.
struct ScanCase {
    std::size_t mindn, maxdn;
    std::size_t positions;  // scanned by the literal side
};

class FastScan : public ::testing::TestWithParam<ScanCase> {
protected:
    // Eight threads match the largest count RealSequences asks for. They are created once for the
    // suite and shared by its parameter cases, rather than started for every drain.
    static void SetUpTestSuite() { workers_ = std::make_unique<Workers>(8); }
    static void TearDownTestSuite() { workers_.reset(); }
    static inline std::unique_ptr<Workers> workers_;

    std::size_t positions() const {
        // Long runs scan twenty times as many positions. The literal side sets the cost, so each
        // case brings its own base count.
        return GetParam().positions * (long_tests() ? 20 : 1);
    }
    Engine engine(bool wrap, double threshold = 0.0) const {
        return *Engine::create(GetParam().mindn, GetParam().maxdn, threshold, wrap);
    }
    // A text of `positions()` start positions for the engine.
    std::string sized(const std::string& text, bool wrap) const {
        // A linear scan needs a whole window after its last start: 300 positions with maxdn 12
        // take 300 + 23 = 323 letters, and the window at 299 ends on the last one. In a circular
        // scan windows run over the end, so 300 letters give 300 positions. A shorter text is
        // passed on whole.
        const std::size_t length = positions() + (wrap ? 0 : 2 * GetParam().maxdn - 1);
        return text.substr(0, length);
    }
    void check(const std::string& text, bool wrap, const std::string& label,
               double threshold = 0.0) {
        // Both scans get the same engine, so the literal side applies the threshold by itself
        // here, unlike in RealSequences, where rows_reaching filters afterwards.
        const Engine e = engine(wrap, threshold);
        expect_same_rows(fast_scan(text, e), literal_scan(text, e),
                         label + (wrap ? " circular" : " linear"));
    }
};

TEST_P(FastScan, RandomSequences) {
    for (const bool wrap : {false, true}) {
        // The 100000 letters cover the longest text needed, 2000 * 20 + 15 = 40015 for maxdn 8 in
        // a long run. Mixing maxdn into the seed gives cases of different maxdn different texts.
        check(sized(random_acgt(100000, 7 + GetParam().maxdn), wrap), wrap, "ACGT");
        check(sized(random_acgt(100000, 8, "ACGTACGTN"), wrap), wrap, "ACGTN");
        // This alphabet has no T and only a rare A, so windows are mostly alternations and runs of
        // C and G, with many near-equal choices.
        check(sized(random_acgt(100000, 9, "CGCGCGCGCGCGCGCGCA"), wrap), wrap, "CG-rich");
    }
}

TEST_P(FastScan, RealSequences) {
    struct Slice {
        const char* file;
        std::size_t offset;
    };
    // For maxdn 12 the last slice starts at 10000 - 15 = 9985, so its first windows hold 15 N
    // followed by real bases, and later ones hold fewer and fewer N.
    const Slice slices[] = {
        {"phiX174_NC_001422.1.fa", 500},
        {"lambda_NC_001416.1.fa", 20000},
        {"human_mRNAs_20records_crlf.fa", 0},
        {"ecoli_K12_MG1655_NC_000913.2.fa.gz", 3000},
        // The end of the leading N run and the first bases after it.
        {"human_GRCh37_chr1_first240kb.fa.gz", 10000 - GetParam().maxdn - 3},
    };
    for (const Slice& slice : slices) {
        const std::string bases = read_fasta(slice.file, slice.offset + 200000);
        // An unreadable or truncated file fails here with its name, instead of letting two empty
        // scans agree with each other.
        ASSERT_GT(bases.size(), slice.offset + 3000) << slice.file;
        for (const bool wrap : {false, true}) {
            const std::string text = sized(bases.substr(slice.offset), wrap);
            // The literal scan is the slow part, so it runs once at threshold 0 and its rows are
            // filtered for each of the seven thresholds.
            const Prediction all = literal_scan(text, engine(wrap));
            for (const double threshold : ROW_THRESHOLDS) {
                const Engine e = engine(wrap, threshold);
                const Prediction want = rows_reaching(all, threshold);
                const std::string label = std::string(slice.file) + (wrap ? " circular" : " linear") +
                                          " threshold " + std::to_string(threshold);
                expect_same_rows(fast_scan(text, e), want, label);
                // Chunks of odd size start windows of both parities afresh.
                for (const std::size_t threads : {1, 2, 8}) {
                    // With 97 positions per chunk, 300 positions split into 97, 97, 97 and 9, so
                    // the short last chunk is covered too. The joined rows must be the same
                    // whatever the number of threads.
                    expect_same_rows(drained(text, e, *workers_, threads, 97), want,
                                     label + " on " + std::to_string(threads) + " threads");
                }
            }
        }
    }
}

TEST_P(FastScan, ChunksOnOnePredictor) {
    const std::string text = sized(random_acgt(100000, 11, "ACGTACGTACGTN"), false);
    const Engine e = engine(false);
    const Input input = input_of(text, e);
    Predictor predictor = Predictor::create();
    Prediction joined;
    std::mt19937_64 rng(3);
    for (std::uint64_t at = 0; at < input.positions();) {
        // Chunks hold 1 to 40 positions: the added 1 makes sure the loop moves on, and the minimum
        // cuts the last chunk at the end of the input.
        const std::uint64_t end = std::min<std::uint64_t>(input.positions(), at + 1 + rng() % 40);
        // An empty request between chunks must not disturb the next one.
        EXPECT_EQ(predictor.predict(e, input.span(at, at), at, at).size(), 0u);
        // The span starts at `at`, but the predictor is also told the absolute range. Rows are
        // therefore joined below without adding an offset to start or end.
        const Prediction chunk = predictor.predict(e, input.span(at, end), at, end);
        for (std::size_t r = 0; r < chunk.size(); ++r) {
            joined.start.push_back(chunk.start[r]);
            joined.end.push_back(chunk.end[r]);
            joined.tvscore.push_back(chunk.tvscore[r]);
            joined.sequence.append(chunk.sequence[r]);
            joined.conformation.append(chunk.conformation[r]);
        }
        at = end;
    }
    expect_same_rows(joined, literal_scan(text, e), "chunks");
}

TEST_P(FastScan, Thresholds) {
    const std::string text = sized(random_acgt(100000, 12), false);
    // Infinity is the extreme case: each row with a finite score has to disappear on both sides.
    for (const double threshold : {1.0, 2.0, 1000.0, std::numeric_limits<double>::infinity()}) {
        check(text, false, "threshold " + std::to_string(threshold), threshold);
    }
}

// Widened bounds send many comparisons to the literal expression.
TEST_P(FastScan, WidenedBoundTakesTheFallback) {
    const std::string text = sized(random_acgt(100000, 13, "ACGTACGTN"), false);
    const Engine e = engine(false);
    const Input input = input_of(text, e);
    const Prediction want = literal_scan(text, e);
    for (const double scale : {1e7, 1e9, 1e12}) {
        // A new predictor for each scale keeps the solve counts apart; counts from an earlier
        // scale could satisfy the check at the end of the loop.
        Predictor predictor = Predictor::create();
        predictor.test_switches().bound_scale = scale;
        const Prediction got =
            predictor.predict(e, input.span(0, input.positions()), 0, input.positions());
        expect_same_rows(got, want, "scale " + std::to_string(scale));
        // Equal rows alone would also be seen if the switch had no effect. More than one exact
        // solve per position shows that the fallback really ran.
        EXPECT_GT(predictor.solve_counts().exact, input.positions()) << scale;
    }
}

// The run sums' SSE2 path, which AVX2 machines would otherwise never run.
TEST_P(FastScan, NarrowRunSums) {
    const std::string text = sized(random_acgt(100000, 14, "ACGTACGTN"), false);
    const Engine e = engine(false);
    const Input input = input_of(text, e);
    Predictor predictor = Predictor::create();
    // The switch has to be set before predict. The result must match the literal rows in every
    // bit, so the lane width may change speed only.
    predictor.test_switches().sse2_rows = true;
    expect_same_rows(predictor.predict(e, input.span(0, input.positions()), 0, input.positions()),
                     literal_scan(text, e), "narrow");
}

// The literal walk doubles its work with each extra step, so positions fall as maxdn grows: 2000
// for 8 steps, 16 for 16 and 3 for 20. The list also covers a single allowed length (12 to 12) and
// a minimum of one step.
const ScanCase CASES[] = {
    {6, 12, 300}, {1, 12, 150}, {12, 12, 300}, {3, 8, 2000}, {10, 16, 16}, {2, 20, 3},
};

// Names such as 6_12 are built from the two lengths alone, and GoogleTest needs them to be unique.
// Two cases that differ only in positions would clash.
INSTANTIATE_TEST_SUITE_P(Lengths, FastScan, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                             return std::to_string(info.param.mindn) + "_" +
                                    std::to_string(info.param.maxdn);
                         });

// Beyond the exhaustive walk's reach the oracle is the literal solve on the
// conformations of the production search (checked on its own elsewhere).
class SolveOracle final {
public:
    SolveOracle(const ConformationSearch& search, Predictor& predictor)
        : search_(search), predictor_(predictor) {}
    // The search calls this once for each length it settles. Its path and weights change as it
    // goes on, so the first `steps` entries are copied into the state of that length, where
    // linking_difference finds them later. The second argument, the unchanged prefix, is not
    // needed because everything is copied.
    void visit(std::size_t steps, std::size_t) {
        State& state = predictor_.states.at(steps);
        state.weights.assign(search_.weights().begin(), search_.weights().begin() + steps);
        state.conformation.assign(search_.path().begin(), search_.path().begin() + steps);
    }

private:
    const ConformationSearch& search_;
    Predictor& predictor_;
};

// Sets up by hand the predictor fields that the literal solve reads, fills the states from the
// production search, and then picks the best length with plain comparisons. No exhaustive walk is
// involved, so windows of 1500 steps remain possible.
Prediction search_then_literal_solve(const Engine& e, const Input& input) {
    Predictor predictor = Predictor::create();
    const std::size_t maxdn = e.maxdn;
    double running = 0.8;
    // The values come from repeated addition, 1.157, 1.514 and so on. Computing 0.8 + n * 0.357
    // could round differently in the last bits, and the scores are compared bit by bit.
    for (std::size_t n = 0; n < maxdn; ++n) predictor.linking.push_back(running = running + 0.357);
    predictor.log_sums.resize(maxdn);
    predictor.exponents.resize(maxdn);
    // States are indexed by length, so maxdn needs maxdn + 1 of them; slot 0 stands for no length
    // found.
    predictor.states.resize(maxdn + 1);
    ConformationSearch search;
    search.prepare(maxdn, expdbzed());
    SolveOracle oracle(search, predictor);
    const auto span = input.span(0, input.positions());
    Prediction rows;
    std::vector<std::size_t> classes(maxdn);
    for (std::size_t i = 0; i < input.positions(); ++i) {
        for (std::size_t k = 0; k < maxdn; ++k) {
            // Step k reads the letters i + 2k and i + 2k + 1: for i = 5 and k = 2 these are
            // letters 9 and 10. Starts of both parities occur, so each letter serves as first and
            // as second of a pair.
            classes[k] = dinucleotide_class(span[i + 2 * k], span[i + 2 * k + 1]);
        }
        search.run(classes.data(), e.mindn, maxdn, oracle);
        // Only a difference below 50 can win, and the strict comparison keeps the shorter length
        // on a tie. If no length gets below 50, best_length stays 0 and the row has end equal to
        // start, an empty sequence and an empty conformation.
        double best = 50.0;
        std::size_t best_length = 0;
        for (std::size_t L = e.mindn; L <= maxdn; ++L) {
            const double x = predictor.linking_difference(L);
            if (x < best) {
                best = x;
                best_length = L;
            }
        }
        const double score = score_from_linking(best);
        if (e.threshold > score) continue;
        rows.start.push_back(i);
        // The end is exclusive: start 10 with 12 steps gives 34.
        rows.end.push_back(i + 2 * best_length);
        rows.tvscore.push_back(score);
        rows.sequence.append(span.subspan(i, 2 * best_length));
        rows.conformation.append(
            std::span(predictor.states[best_length].conformation).first(best_length));
    }
    return rows;
}

TEST(FastScanLong, LengthsBeyondTheBoundedRange) {
    struct Long {
        std::size_t mindn, maxdn;
        const char* alphabet;
        std::size_t length;
    };
    const Long cases[] = {
        {26, 40, "ACGT", 60},        {30, 36, "CGCGCGCA", 40},
        {1, 34, "ACGTN", 30},        {200, 200, "CG", 7},
        {1500, 1500, "ACGT", 3},     {33, 33, "N", 5},
    };
    for (const Long& c : cases) {
        for (const double threshold : {0.0, 2.5}) {
            // The scan is circular because these texts are far shorter than some windows. The
            // 400-letter window over a text of 7 letters goes round it more than 57 times, and
            // each letter is still a start position.
            const Engine e = *Engine::create(c.mindn, c.maxdn, threshold, true);
            const std::string text = random_acgt(c.length, c.maxdn, c.alphabet);
            const Input input = input_of(text, e);
            expect_same_rows(fast_scan(text, e), search_then_literal_solve(e, input),
                             std::to_string(c.mindn) + "_" + std::to_string(c.maxdn) + " threshold " +
                                 std::to_string(threshold));
        }
    }
}

// Every width of the stored run-sum rows (4 to 32 steps, each its own
// function), in AVX2 lanes and in SSE2 lanes.
TEST(FastScanLong, StoredRowsOfEveryWidth) {
    // The upper lengths include exact multiples of four (4, 8, 16, 20, 24, 32) as well as 11 and
    // 27, which do not fill their last group of four.
    const std::size_t cases[][2] = {{1, 4}, {5, 8}, {9, 11}, {13, 16}, {17, 20},
                                    {21, 24}, {20, 27}, {29, 32}};
    for (const auto& c : cases) {
        const Engine e = *Engine::create(c[0], c[1], 0.0, false);
        // A linear text of 40 + 2 * maxdn letters has 41 start positions, whatever the length.
        const std::string text = random_acgt(40 + 2 * c[1], c[1], "ACGTN");
        const Input input = input_of(text, e);
        const Prediction want = search_then_literal_solve(e, input);
        for (const bool wide : {true, false}) {
            Predictor predictor = Predictor::create();
            // The expected rows are computed once and both lane settings are held against them, so
            // the two must also agree with each other.
            predictor.test_switches().sse2_rows = !wide;
            expect_same_rows(predictor.predict(e, input.span(0, input.positions()), 0, input.positions()),
                             want, std::to_string(c[1]) + (wide ? " wide" : " narrow"));
        }
    }
}

TEST(FastScanEdges, EmptyRangesAndHugeWindowsAllocateNothing) {
    Predictor predictor = Predictor::create();
    const std::vector<Nucleotide> span(8, Nucleotide::A);
    const Engine huge = *Engine::create(1, Engine::MAX_MAXDN, 0.0, false);
    EXPECT_EQ(predictor.predict(huge, span, 5, 5).size(), 0u);
    // A start beyond the end counts as empty. Subtracting the unsigned values, 2 - 6, would wrap
    // round to an enormous count instead.
    EXPECT_EQ(predictor.predict(huge, span, 6, 2).size(), 0u);
    // A window that cannot fit fails before any buffer is sized for it.
    EXPECT_THROW(predictor.predict(huge, span, 0, 1), InternalFailure);
    // A window of 2^40 steps needs 2^41 letters, and the span has 8. The size check therefore has
    // to come before any allocation, or this test would try to reserve that memory.
    const Engine big = *Engine::create(1, std::uint64_t{1} << 40, 0.0, false);
    EXPECT_THROW(predictor.predict(big, span, 0, 1), InternalFailure);
    // The predictor still serves ordinary requests afterwards.
    const Engine small = *Engine::create(1, 4, 0.0, false);
    // Four steps take all 8 letters of the span, so exactly one window fits.
    EXPECT_EQ(predictor.predict(small, span, 0, 1).size(), 1u);
}

TEST(FastScanEdges, ShortSpanFailsLikeTheLiteralScan) {
    const Engine e = *Engine::create(2, 4, 0.0, false);
    // Windows of 8 letters at 10 positions need 17 letters. With 12, only starts 0 to 4 have a
    // full window, so both scans have to refuse the request.
    const std::vector<Nucleotide> span(12, Nucleotide::C);
    Predictor fast = Predictor::create();
    Predictor literal = Predictor::create();
    std::string fast_message, literal_message;
    try {
        fast.predict(e, span, 0, 10);
    } catch (const InternalFailure& failure) {
        fast_message = failure.what();
    }
    try {
        literal.predict_literal(e, span, 0, 10);
    } catch (const InternalFailure& failure) {
        literal_message = failure.what();
    }
    // Without this check, two scans that both failed to throw would leave two empty messages and
    // pass the comparison.
    EXPECT_FALSE(literal_message.empty());
    EXPECT_EQ(fast_message, literal_message);
}

TEST(FastScanEdges, NOnlyWindowsAndMixedEngines) {
    Predictor predictor = Predictor::create();
    const std::string ns(60, 'N');
    struct Case {
        std::uint64_t mindn, maxdn;
        double threshold;
    };
    // maxdn goes 14, 14, 3, 1, 6, so the predictor's buffers are reused for smaller windows and
    // then for larger ones again. Anything left over from an earlier engine would show up as a
    // wrong row.
    for (const Case& c : {Case{1, 14, 0.0}, {9, 14, 1.0}, {3, 3, 0.0}, {1, 1, 2.0}, {2, 6, 0.0}}) {
        const Engine e = *Engine::create(c.mindn, c.maxdn, c.threshold, false);
        const Input input = input_of(ns + "CGCGCG" + ns, e);
        // One predictor across engines of different sizes and thresholds.
        const Prediction got =
            predictor.predict(e, input.span(0, input.positions()), 0, input.positions());
        expect_same_rows(got, literal_scan(ns + "CGCGCG" + ns, e), "N windows");
    }
}

// A row whose score equals the threshold is kept; one ulp above drops it.
// Also the scores of the grid's ends, where the score tail is not monotone and
// the threshold's grid limit and the threshold bound must still drop no row.
TEST(FastScanEdges, ThresholdsAtRowScoresAndGridEnds) {
    const Engine open = *Engine::create(2, 9, 0.0, false);
    const std::string text =
        random_acgt(1500, 31, "ACGTACGTN") + random_acgt(500, 32, "CGCGCGCA") + std::string(40, 'N');
    const Prediction all = literal_scan(text, open);
    // The text of 2040 letters has 2023 start positions for 18-letter windows. The check makes
    // sure the rows picked below come from a scan of real size.
    ASSERT_GT(all.size(), 1000u);
    std::vector<double> thresholds;
    for (const std::size_t r : {std::size_t{0}, all.size() / 3, all.size() / 2, all.size() - 1}) {
        thresholds.push_back(all.tvscore[r]);
    }
    double highest = 0.0;
    for (const double score : all.tvscore) highest = std::max(highest, score);
    thresholds.push_back(highest);
    // The values are the two ends of the range 10 to 50 and the points one 65536th of its width,
    // about 0.0006, inside each end.
    for (const double x : {10.0, 10.0 + 40.0 / 65536, 50.0 - 40.0 / 65536, 50.0}) {
        thresholds.push_back(score_from_linking(x));
    }
    // The loop runs over a copy, because push_back on the vector being iterated could move its
    // storage. The 9 base values grow to 27: each one, the next double below it and the next
    // above.
    for (const double base : std::vector<double>(thresholds)) {
        thresholds.push_back(std::nextafter(base, 0.0));
        thresholds.push_back(std::nextafter(base, std::numeric_limits<double>::infinity()));
    }
    for (const double threshold : thresholds) {
        const Engine e = *Engine::create(2, 9, threshold, false);
        const Prediction want = rows_reaching(all, threshold);
        expect_same_rows(fast_scan(text, e), want, "threshold " + std::to_string(threshold));
        // The same rows in chunks, on one predictor, as a stream scans them.
        const Input input = input_of(text, e);
        // The predictor lives through all chunks of one threshold and is replaced for the next.
        // The 2023 positions make 20 full chunks of 97 and one of 83.
        Predictor predictor = Predictor::create();
        Prediction chunks;
        for (std::uint64_t at = 0; at < input.positions(); at += 97) {
            const std::uint64_t end = std::min<std::uint64_t>(input.positions(), at + 97);
            test::append_rows(chunks, predictor.predict(e, input.span(at, end), at, end));
        }
        expect_same_rows(chunks, want, "chunks, threshold " + std::to_string(threshold));
    }
}

}  // namespace
}  // namespace tavelin

namespace tavelin {
namespace {

// Positions whose least linking difference is reached by two lengths: the
// shorter must win whatever order the production solve takes them in.
TEST(FastScanTies, EqualLinkingDifferencesKeepTheShorterLength) {
    const Engine e = *Engine::create(1, 12, 0.0, false);
    const std::string text = random_acgt(4000, 21, "ACGTACGTN") + std::string(60, 'N') +
                             random_acgt(2000, 22, "CGCA");
    const Input input = input_of(text, e);
    const auto span = input.span(0, input.positions());
    Predictor literal = Predictor::create();
    // prepare sizes the buffers once for this engine; the per-window values are reset inside the
    // loop.
    literal.prepare(e);
    std::size_t ties = 0;
    for (std::size_t i = 0; i < input.positions(); ++i) {
        literal.classes.clear();
        for (std::size_t k = 0; k < e.maxdn; ++k) {
            literal.classes.push_back(dinucleotide_class(span[i + 2 * k], span[i + 2 * k + 1]));
        }
        // Energies left from the previous window could pass for the least ones of this window, so
        // each state goes back to the sentinel and the running energy to zero before the walk.
        for (State& state : literal.states) state.energy = search_sentinel(e.maxdn, true);
        literal.energy = 0.0f;
        literal.find_optimal_conformation(0, e.maxdn);
        std::vector<double> x;
        // Entry j belongs to length mindn + j. The states were filled by the walk just above, so
        // this order matters.
        for (std::size_t L = e.mindn; L <= e.maxdn; ++L) x.push_back(literal.linking_difference(L));
        const double best = *std::min_element(x.begin(), x.end());
        // Differences of 18.5, 17.25 and 17.25 count as one tie. Windows whose best value is not
        // below 50 are left out, because no length is chosen there and a tie would decide nothing.
        if (best < 50.0 && std::count(x.begin(), x.end(), best) > 1) ++ties;
    }
    // Guards the test itself: without a tied window the comparison below would pass and say
    // nothing about which length wins.
    EXPECT_GT(ties, 0u) << "the sequence no longer exercises ties";
    expect_same_rows(fast_scan(text, e), literal_scan(text, e), "ties");
}

}  // namespace
}  // namespace tavelin
