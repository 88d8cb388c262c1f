// Positions per second of the production scan against the literal algorithm,
// and the E. coli genome at (6, 12) on one thread and on every core.
// Usage: bench_scan_table [threads [table]]   (threads default: all hardware
// threads; "table" skips the genome runs)

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavelin::Engine;
using tavelin::Prediction;

std::string read_genome(const std::string& name) {
    const std::string path = std::string(TAVELIN_SHARED_DATA) + "/" + name;
    FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    std::string bases;
    bool header = false;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '>') header = true;
        if (c == '\n') {
            header = false;
            continue;
        }
        if (header || c == '\r') continue;
        bases += static_cast<char>(c);
    }
    pclose(pipe);
    return bases;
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
            a.sequence[r] != b.sequence[r] || a.conformation[r] != b.conformation[r]) {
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

// FNV-1a over every column of the parts in order, score bits included.
std::uint64_t digest(const std::vector<Prediction>& parts) {
    std::uint64_t h = 14695981039346656037ULL;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (const Prediction& p : parts) {
        for (std::size_t r = 0; r < p.size(); ++r) {
            mix(p.start[r]);
            mix(p.end[r]);
            mix(std::bit_cast<std::uint64_t>(p.tvscore[r]));
            for (auto n : p.sequence[r]) mix(static_cast<std::uint64_t>(n));
            for (auto d : p.conformation[r]) mix(static_cast<std::uint64_t>(d) + 7);
        }
    }
    return h;
}

std::size_t rows_of(const std::vector<Prediction>& parts) {
    std::size_t rows = 0;
    for (const Prediction& p : parts) rows += p.size();
    return rows;
}

// The genome in `threads` overlapping slices, one Engine::predict each, with
// the starts made absolute. `seconds` covers the scans, not the slicing.
std::vector<Prediction> parallel(const Engine& engine, const std::string& genome,
                                 unsigned threads, double& seconds) {
    const std::uint64_t positions = genome.size() - (engine.context - 1);
    std::vector<Prediction> parts(threads);
    std::vector<std::string> slices(threads);
    std::vector<std::uint64_t> from(threads);
    for (unsigned t = 0; t < threads; ++t) {
        from[t] = positions * t / threads;
        const std::uint64_t to = positions * (t + 1) / threads;
        slices[t] = genome.substr(from[t], to - from[t] + engine.context - 1);
    }
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            parts[t] = run(engine, slices[t], false);
            for (auto& s : parts[t].start) s += from[t];
            for (auto& e : parts[t].end) e += from[t];
        });
    }
    for (auto& w : workers) w.join();
    seconds = seconds_since(start);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads =
        argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
    const std::string genome = read_genome("ecoli_K12_MG1655_NC_000913.2.fa.gz");
    if (genome.empty()) {
        std::fprintf(stderr, "cannot read the E. coli genome\n");
        return 1;
    }

    struct Config {
        std::uint64_t mindn, maxdn;
        std::size_t literal_positions, fast_positions;
    };
    const Config configs[] = {
        {6, 12, 1000, 300000}, {1, 12, 1000, 200000}, {12, 12, 1000, 300000},
        {10, 16, 100, 200000}, {2, 20, 4, 20000},
    };
    std::printf("%-9s %14s %14s %9s %10s\n", "mindn,maxdn", "fast pos/s", "literal pos/s",
                "ratio", "rows same");
    for (const Config& c : configs) {
        const Engine engine = *Engine::create(c.mindn, c.maxdn, 0.0, false);
        const std::size_t offset = 1000000;
        // Alternating rounds, best of three each, so that both sides see the
        // same share of a busy machine.
        Timed literal = timed(engine, genome, offset, c.literal_positions, true);
        Timed fast = timed(engine, genome, offset, c.fast_positions, false);
        for (int round = 1; round < 3; ++round) {
            Timed l = timed(engine, genome, offset, c.literal_positions, true);
            if (l.rate > literal.rate) literal = std::move(l);
            Timed f = timed(engine, genome, offset, c.fast_positions, false);
            if (f.rate > fast.rate) fast = std::move(f);
        }
        std::printf("(%2llu,%2llu)   %14.0f %14.1f %8.1fx %10s\n",
                    static_cast<unsigned long long>(c.mindn),
                    static_cast<unsigned long long>(c.maxdn), fast.rate, literal.rate,
                    fast.rate / literal.rate,
                    same_rows(fast.rows, literal.rows, c.literal_positions) ? "yes" : "NO");
    }

    if (argc > 2 && std::string(argv[2]) == "table") return 0;
    const Engine engine = *Engine::create(6, 12, 0.0, false);
    double t1 = 0.0;
    double tn = 0.0;
    std::vector<Prediction> parts = parallel(engine, genome, 1, t1);
    const std::size_t rows = rows_of(parts);
    const std::uint64_t one = digest(parts);
    parts.clear();
    parts = parallel(engine, genome, threads, tn);
    const std::uint64_t many = digest(parts);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nE. coli %zu bp at (6,12), %zu rows\n", genome.size(), rows);
    std::printf("  1 thread:   %7.2f s  (%.0f pos/s)\n", t1, rows / t1);
    std::printf("  %u threads: %7.2f s  parallel efficiency %.0f %%, rows %s\n", threads, tn,
                100.0 * t1 / (tn * threads), one == many ? "identical" : "DIFFER");
    std::printf("  peak memory %.0f MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
