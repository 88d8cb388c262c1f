// Positions per second of the production scan against the literal algorithm,
// and the E. coli genome at (6, 12) on one thread and on every core.
// Usage: bench_scan_table [threads [mode [slice]]]
//   threads  default: all hardware threads
//   mode     "table": the table only; "genome": the genome runs only;
//            "curve": the genome runs, then 1, 2, 4, ... threads, other
//            slice sizes and what bounds the scaling
//   slice    start positions per Engine::predict call in the genome runs

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fasta_bases.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/predictor/predictor.hpp"
#include "tavelin/predictor/scan_rows.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavelin::Engine;
using tavelin::Prediction;

std::string read_genome(const std::string& name) {
    return fasta_bases(std::string(TAVELIN_SHARED_DATA) + "/" + name);
}

Prediction run(const Engine& engine, const std::string& text, bool literal) {
    tavelin::MemorySource source(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!literal) return *engine.predict(source);
    const tavelin::Input input = *tavelin::Input::create(source, engine.context, engine.wrap);
    tavelin::Predictor predictor = tavelin::Predictor::create();
    return predictor.predict_literal(engine, input.span(0, input.positions()), 0,
                                     input.positions());
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool same_rows(const Prediction& a, const Prediction& b, std::size_t rows) {
    if (a.size() < rows || b.size() < rows) return false;
    for (std::size_t r = 0; r < rows; ++r) {
        if (a.start[r] != b.start[r] || a.end[r] != b.end[r] ||
            std::bit_cast<std::uint64_t>(a.tvscore[r]) !=
                std::bit_cast<std::uint64_t>(b.tvscore[r]) ||
            !std::ranges::equal(a.sequence[r], b.sequence[r]) ||
            !std::ranges::equal(a.conformation[r], b.conformation[r])) {
            return false;
        }
    }
    return true;
}

// Positions per second of `literal` or fast on `positions` windows from `offset`.
struct Timed {
    double rate;
    Prediction rows;
};

Timed timed(const Engine& engine, const std::string& genome, std::size_t offset,
            std::size_t positions, bool literal) {
    const std::string text = genome.substr(offset, positions + engine.context - 1);
    const auto start = Clock::now();
    Prediction rows = run(engine, text, literal);
    return {static_cast<double>(positions) / seconds_since(start), std::move(rows)};
}

// FNV-1a over every column, score bits included.
std::uint64_t digest(const Prediction& p) {
    std::uint64_t h = 14695981039346656037ULL;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (std::size_t r = 0; r < p.size(); ++r) {
        mix(p.start[r]);
        mix(p.end[r]);
        mix(std::bit_cast<std::uint64_t>(p.tvscore[r]));
        for (auto n : p.sequence[r]) mix(static_cast<std::uint64_t>(n));
        for (auto d : p.conformation[r]) mix(static_cast<std::uint64_t>(d) + 7);
    }
    return h;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The peak resident memory since the last reset_peak(), in MB; a reset
// starts from what is resident now.
void reset_peak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double peak_mb() {
    double kb = 0.0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
        }
        std::fclose(f);
    }
    return kb / 1024.0;
}

// One genome run: its rows and wall time; `scans` and `joins` add up the
// threads' time in Engine::predict and in appending slices to the rows,
// `cpu` is the process's CPU time over the run and `peak` its peak memory.
struct Run {
    Prediction rows;
    double wall = 0.0;
    double scans = 0.0;
    double joins = 0.0;
    double cpu = 0.0;
    double peak = 0.0;
};

void append(Prediction& all, Prediction& part) {
    all.start.insert(all.start.end(), part.start.begin(), part.start.end());
    all.end.insert(all.end.end(), part.end.begin(), part.end.end());
    all.tvscore.insert(all.tvscore.end(), part.tvscore.begin(), part.tvscore.end());
    all.sequence.extend(part.sequence);
    all.conformation.extend(part.conformation);
    part = Prediction{};
}

// The genome's start positions in slices of `slice` (the last one shorter),
// each scanned by one Engine::predict on its slice + context - 1 bases, read
// in place. `threads` workers (the calling thread among them) take the next
// slice from a shared counter, so a slow stretch of genome holds up one
// slice, not a fixed share of the work; `slice` = 0 gives one slice per
// thread instead. Slices are joined into one Prediction in order while the
// scan goes on: whoever finishes the next slice due appends it and any
// finished after it, so that no thread waits on the join and one copy of
// the rows, not two, is alive at a time.
Run scan_genome(const Engine& engine, const std::string& genome, unsigned threads,
                std::uint64_t slice) {
    const std::uint64_t positions = genome.size() - (engine.context - 1);
    std::vector<std::uint64_t> from;
    for (std::uint64_t s = 0; s < threads && slice == 0; ++s) from.push_back(positions * s / threads);
    for (std::uint64_t a = 0; a < positions && slice != 0; a += slice) from.push_back(a);
    from.push_back(positions);
    const std::size_t count = from.size() - 1;

    reset_peak();
    Run run;
    // Exact without a threshold, an upper bound with one.
    tavelin::reserve_rows(run.rows, positions, engine.maxdn);
    std::vector<Prediction> parts(count);
    std::vector<char> ready(count, 0);
    std::size_t joined = 0;
    bool joining = false;
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        double scans = 0.0;
        double joins = 0.0;
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            auto start = Clock::now();
            tavelin::MemorySource source(
                {reinterpret_cast<const std::uint8_t*>(genome.data()) + from[k],
                 from[k + 1] - from[k] + engine.context - 1});
            Prediction part = *engine.predict(source);
            for (auto& s : part.start) s += from[k];
            for (auto& e : part.end) e += from[k];
            scans += seconds_since(start);

            start = Clock::now();
            std::unique_lock guard(lock);
            parts[k] = std::move(part);
            ready[k] = 1;
            if (joining) continue;  // the thread joining now sees it before it stops
            joining = true;
            while (joined < count && ready[joined]) {
                Prediction& due = parts[joined++];
                guard.unlock();
                append(run.rows, due);
                guard.lock();
            }
            joining = false;
            guard.unlock();
            joins += seconds_since(start);
        }
        const std::lock_guard guard(lock);
        run.scans += scans;
        run.joins += joins;
    };
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    run.wall = seconds_since(start);
    run.cpu = cpu_seconds() - cpu;
    run.peak = peak_mb();
    return run;
}

// The whole genome in one Engine::predict, as a single-threaded caller does.
Run scan_whole(const Engine& engine, const std::string& genome) {
    reset_peak();
    Run run;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    tavelin::MemorySource source(
        {reinterpret_cast<const std::uint8_t*>(genome.data()), genome.size()});
    run.rows = *engine.predict(source);
    run.wall = run.scans = seconds_since(start);
    run.cpu = cpu_seconds() - cpu;
    run.peak = peak_mb();
    return run;
}

void print_table(const std::string& genome) {
    struct Config {
        std::uint64_t mindn, maxdn;
        std::size_t literal_positions, fast_positions;
    };
    const Config configs[] = {
        {6, 12, 500, 100000}, {1, 12, 500, 60000}, {12, 12, 500, 100000},
        {10, 16, 40, 60000}, {2, 20, 4, 20000},
    };
    constexpr int ROUNDS = 15;
    std::printf("%-9s %14s %14s %9s %15s %10s\n", "mindn,maxdn", "fast pos/s", "literal pos/s",
                "ratio", "ratio q1-q3", "rows same");
    for (const Config& c : configs) {
        const Engine engine = *Engine::create(c.mindn, c.maxdn, 0.0, false);
        const std::size_t offset = 1000000;
        // Rounds of one literal and one fast run back to back, in turn first:
        // the machine's speed drifts over seconds, so the ratio is the median
        // of the rounds' own ratios; the rates are each side's best round.
        Timed literal{0.0, {}};
        Timed fast{0.0, {}};
        std::vector<double> ratios;
        bool same = true;
        for (int round = 0; round < ROUNDS; ++round) {
            Timed l{0.0, {}};
            Timed f{0.0, {}};
            if (round % 2 == 0) {
                l = timed(engine, genome, offset, c.literal_positions, true);
                f = timed(engine, genome, offset, c.fast_positions, false);
            } else {
                f = timed(engine, genome, offset, c.fast_positions, false);
                l = timed(engine, genome, offset, c.literal_positions, true);
            }
            same = same && same_rows(f.rows, l.rows, c.literal_positions);
            ratios.push_back(f.rate / l.rate);
            if (l.rate > literal.rate) literal = std::move(l);
            if (f.rate > fast.rate) fast = std::move(f);
        }
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios[ratios.size() / 2];
        const double q1 = ratios[ratios.size() / 4];
        const double q3 = ratios[3 * ratios.size() / 4];
        char spread[32];
        std::snprintf(spread, sizeof spread, "%.1f-%.1f", q1, q3);
        std::printf("(%2llu,%2llu)   %14.0f %14.1f %8.1fx %15s %10s\n",
                    static_cast<unsigned long long>(c.mindn),
                    static_cast<unsigned long long>(c.maxdn), fast.rate, literal.rate, median,
                    spread, same ? "yes" : "NO");
    }
}

// Slices of the genome runs unless given: small enough that the last ones to
// start end close together, large enough that a slice's own costs (its
// context, the call's preparation, the join) stay a small share; chosen with
// "curve".
constexpr std::uint64_t DEFAULT_SLICE = 16384;

void print_run(const std::string& label, const Run& run, double t1, unsigned threads,
               bool same, bool peak) {
    char memory[32] = "";
    if (peak) std::snprintf(memory, sizeof memory, "%5.0f MB", run.peak);
    std::printf("  %-18s %6.2f s %4.0f %% %8.2f s (%3.0f %%) %7.2f s %6.2f s %6.2f s %8s  %s\n",
                label.c_str(), run.wall, 100.0 * t1 / (run.wall * threads), run.scans,
                100.0 * run.scans / t1, run.joins,
                run.wall * threads - run.scans - run.joins, run.cpu, memory,
                same ? "identical" : "DIFFER");
}

// Row building alone: every row built again from `rows`, slice by slice on
// `threads` workers, as Engine::predict builds them.
double build_rows(const Prediction& rows, std::uint64_t maxdn, unsigned threads,
                  std::uint64_t slice) {
    if (slice == 0) slice = DEFAULT_SLICE;
    const std::size_t count = (rows.size() + slice - 1) / slice;
    std::vector<Prediction> parts(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            const std::size_t from = k * slice;
            const std::size_t to = std::min<std::size_t>(rows.size(), from + slice);
            Prediction& part = parts[k];
            tavelin::reserve_rows(part, to - from, maxdn);
            for (std::size_t r = from; r < to; ++r) {
                tavelin::append_row(part, rows.start[r], rows.conformation[r].size(),
                                    rows.tvscore[r], rows.sequence[r], rows.conformation[r]);
            }
        }
    };
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    return seconds_since(start);
}

// What one Engine::predict costs beyond its windows: calls on one position.
double seconds_per_call(const Engine& engine, const std::string& genome) {
    const std::string text = genome.substr(0, engine.context);
    constexpr int CALLS = 20000;
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (int k = 0; k < CALLS; ++k) {
            tavelin::MemorySource source(
                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
            if (engine.predict(source)->size() != 1) return 0.0;
        }
        const double seconds = seconds_since(start) / CALLS;
        if (round == 0 || seconds < best) best = seconds;
    }
    return best;
}

// The machine's own scaling: a loop touching no shared memory, run on
// `threads` threads at once, the same amount on each; best of three. One
// dependent chain of arithmetic (few instructions a cycle), twelve independent
// chains (several a cycle, as the scan runs), or reads of a 16 KB array of the
// thread's own, which stays in its core's first-level cache. A machine that
// lowers its clock, or whose cores are shared with other work, when all are
// busy shows it here. On a shared machine this bounds what any scan can reach.
enum class Spin { Chain, Wide, Reads };

double spin_seconds(unsigned threads, Spin kind) {
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> out(threads);
        auto spin = [&](unsigned t) {
            if (kind == Spin::Chain) {
                double x = 1.0 + t;
                for (long i = 0; i < 200000000; ++i) x = x * 1.0000001 + 1e-9;
                out[t] = x;
                return;
            }
            if (kind == Spin::Reads) {
                std::vector<std::uint64_t> a(2048);
                for (std::size_t i = 0; i < a.size(); ++i) a[i] = i + t;
                std::uint64_t s0 = 0, s1 = 0;
                for (int r = 0; r < 300000; ++r) {
                    for (std::size_t i = 0; i < a.size(); i += 4) {
                        s0 += a[i] ^ a[i + 1];
                        s1 ^= a[i + 2] + a[i + 3];
                    }
                    asm volatile("" : "+r"(s0), "+r"(s1));
                }
                out[t] = static_cast<double>(s0 ^ s1);
                return;
            }
            double x0 = 1.0 + t, x1 = x0 + 1, x2 = x0 + 2, x3 = x0 + 3;
            double x4 = x0 + 4, x5 = x0 + 5, x6 = x0 + 6, x7 = x0 + 7;
            std::uint64_t u0 = t, u1 = t + 1, u2 = t + 2, u3 = t + 3;
            constexpr std::uint64_t M = 6364136223846793005ULL, C = 1442695040888963407ULL;
            for (long i = 0; i < 50000000; ++i) {
                x0 = x0 * 1.0000001 + 1e-9, x1 = x1 * 1.0000001 + 1e-9;
                x2 = x2 * 1.0000001 + 1e-9, x3 = x3 * 1.0000001 + 1e-9;
                x4 = x4 * 1.0000001 + 1e-9, x5 = x5 * 1.0000001 + 1e-9;
                x6 = x6 * 1.0000001 + 1e-9, x7 = x7 * 1.0000001 + 1e-9;
                u0 = u0 * M + C, u1 = u1 * M + C, u2 = u2 * M + C, u3 = u3 * M + C;
                // Scalar registers, every chain its own: no memory, no vectors.
                asm volatile("" : "+x"(x0), "+x"(x1), "+x"(x2), "+x"(x3), "+x"(x4), "+x"(x5),
                             "+x"(x6), "+x"(x7), "+r"(u0), "+r"(u1), "+r"(u2), "+r"(u3));
            }
            out[t] = x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7 +
                     static_cast<double>(u0 ^ u1 ^ u2 ^ u3);
        };
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t) workers.emplace_back(spin, t);
        spin(0);
        for (auto& w : workers) w.join();
        const double seconds = seconds_since(start);
        if (out[0] == 0.0) std::printf("?");
        if (round == 0 || seconds < best) best = seconds;
    }
    return best;
}

// Keeps the faster of two runs and whether every run gave the reference
// rows. The peak is the first run's: the allocator keeps some of the memory
// freed by a many-thread run, and later peaks would count it again.
void keep_best(Run& best, Run run, std::uint64_t reference, bool& same) {
    same = same && digest(run.rows) == reference;
    run.rows = Prediction{};
    malloc_trim(0);
    const double peak = best.wall == 0.0 ? run.peak : best.peak;
    if (best.wall == 0.0 || run.wall < best.wall) best = std::move(run);
    best.peak = peak;
}

void print_genome(const std::string& genome, unsigned threads, std::uint64_t slice,
                  bool curve) {
    const Engine engine = *Engine::create(6, 12, 0.0, false);
    auto label = [](unsigned n, std::uint64_t s) {
        char text[64];
        if (s == 0) std::snprintf(text, sizeof text, "%u, static", n);
        else std::snprintf(text, sizeof text, "%u, %llu", n, static_cast<unsigned long long>(s));
        return std::string(text);
    };
    Run first = scan_whole(engine, genome);
    const std::uint64_t reference = digest(first.rows);
    const std::size_t rows = first.rows.size();
    bool same = true;
    Run whole;
    keep_best(whole, std::move(first), reference, same);
    // Alternating rounds, best of three each, as in the table.
    Run many;
    for (int round = 0; round < 3; ++round) {
        if (round > 0) keep_best(whole, scan_whole(engine, genome), reference, same);
        keep_best(many, scan_genome(engine, genome, threads, slice), reference, same);
    }
    const double t1 = whole.wall;
    std::printf("\nE. coli %zu bp at (6,12), %zu rows; best of three runs each\n",
                genome.size(), rows);
    std::printf("  %-18s %8s %5s %16s %9s %8s %8s %8s  %s\n", "threads, slice", "wall", "eff.",
                "in predict", "joining", "idle", "cpu", "peak", "rows");
    std::printf("  %-18s %6.2f s %5s %8.2f s (100 %%) %18s %6.2f s %5.0f MB  %.0f pos/s\n",
                "1, whole genome", t1, "", t1, "", whole.cpu, whole.peak, rows / t1);
    print_run(label(threads, slice), many, t1, threads, same, true);
    if (curve) {
        auto best = [&](unsigned n, std::uint64_t s) {
            Run run;
            bool same_rows = true;
            for (int round = 0; round < 3; ++round) {
                keep_best(run, scan_genome(engine, genome, n, s), reference, same_rows);
            }
            print_run(label(n, s), run, t1, n, same_rows, false);
        };
        for (unsigned n = 1; n < threads; n *= 2) best(n, slice);
        for (std::uint64_t s : {0ULL, 4096ULL, 8192ULL, 16384ULL, 32768ULL, 65536ULL, 262144ULL}) {
            if (s != slice) best(threads, s);
        }
        for (Spin kind : {Spin::Chain, Spin::Wide, Spin::Reads}) {
            const double alone = spin_seconds(1, kind);
            const double together = spin_seconds(threads, kind);
            std::printf("  %s, the same on each thread: %u threads take %.0f %% of one "
                        "thread's time (efficiency %.0f %%)\n",
                        kind == Spin::Chain  ? "arithmetic, one dependent chain"
                        : kind == Spin::Wide ? "arithmetic, twelve independent chains"
                                             : "reads of 16 KB, first-level cache",
                        threads, 100.0 * together / alone, 100.0 * alone / together);
        }
        const double call = seconds_per_call(engine, genome);
        std::printf("  Engine::predict on one window: %.1f us a call (%.0f windows' worth)\n",
                    call * 1e6, call * rows / t1);
        Run again = scan_whole(engine, genome);
        double one = 0.0;
        double many_built = 0.0;
        for (int round = 0; round < 3; ++round) {
            const double a = build_rows(again.rows, engine.maxdn, 1, slice);
            const double b = build_rows(again.rows, engine.maxdn, threads, slice);
            if (round == 0 || a < one) one = a;
            if (round == 0 || b < many_built) many_built = b;
        }
        std::printf("  row building alone: 1 thread %.2f s (%.0f %% of the whole scan), "
                    "%u threads %.3f s (efficiency %.0f %%)\n",
                    one, 100.0 * one / t1, threads, many_built,
                    100.0 * one / (many_built * threads));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = std::max(
        1u, argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency());
    const std::string mode = argc > 2 ? argv[2] : "";
    const std::uint64_t slice = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : DEFAULT_SLICE;
    const std::string genome = read_genome("ecoli_K12_MG1655_NC_000913.2.fa.gz");
    if (genome.empty()) {
        std::fprintf(stderr, "cannot read the E. coli genome\n");
        return 1;
    }
    if (mode != "genome" && mode != "curve") print_table(genome);
    if (mode != "table") print_genome(genome, threads, slice, mode == "curve");
    return 0;
}
