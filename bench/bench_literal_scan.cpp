// Positions per second of the literal scan at (mindn 6, maxdn 12) on a slice
// of the E. coli K-12 genome.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace {

using namespace tavelin;

// Joined to the path at compile time, so TAVELIN_SHARED_DATA must be a string literal.
constexpr const char* GENOME = TAVELIN_SHARED_DATA "/ecoli_K12_MG1655_NC_000913.2.fa.gz";
constexpr std::size_t SLICE_START = 1'000'000;

// The nucleotides of a one-record gzip FASTA file: header and line breaks dropped.
std::vector<Nucleotide> read_genome(const char* path) {
    gzFile file = gzopen(path, "rb");
    if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
    std::vector<Nucleotide> nucleotides;
    std::vector<char> line(1 << 16);
    bool header = false;
    // Both flags live outside the read loop because a line, header or not, may run on from one
    // buffer to the next.
    bool line_start = true;
    for (;;) {
        const int count = gzread(file, line.data(), static_cast<unsigned>(line.size()));
        if (count < 0) {
            gzclose(file);
            throw std::runtime_error("gzread failed");
        }
        if (count == 0) break;
        for (int i = 0; i < count; ++i) {
            const char c = line[i];
            // Decided at the first character of a line and kept to its end. In ">x", newline,
            // "AC", the newline is still skipped as header but sets line_start, so 'A' clears the
            // flag and is stored.
            if (line_start) header = c == '>';
            line_start = c == '\n';
            if (header || std::isspace(static_cast<unsigned char>(c))) continue;
            const auto n = nucleotide_from_byte(static_cast<std::uint8_t>(c));
            if (!n) {
                gzclose(file);
                throw std::runtime_error("not a nucleotide in the genome");
            }
            nucleotides.push_back(*n);
        }
    }
    gzclose(file);
    return nucleotides;
}

const std::vector<Nucleotide>& genome() {
    // Read on the first call and kept until the program ends, so spans into it stay valid across
    // benchmark runs.
    static const std::vector<Nucleotide> nucleotides = read_genome(GENOME);
    return nucleotides;
}

void literal_scan(benchmark::State& state) {
    const std::uint64_t positions = static_cast<std::uint64_t>(state.range(0));
    const Engine engine = *Engine::create(6, 12, 0.0, false);
    // Neighbouring windows share all but one nucleotide, so the last one needs context - 1 beyond
    // the last start: with a context of 24, 2000 positions take 2023. The first call also loads
    // the genome here, ahead of the timed loop.
    const auto span = std::span<const Nucleotide>(genome()).subspan(SLICE_START,
                                                                    positions + engine.context - 1);
    Predictor predictor = Predictor::create();
    std::size_t rows = 0;
    for (auto _ : state) {
        // The span begins at the slice, while the two positions passed are genome coordinates.
        Prediction result = predictor.predict_literal(engine, span, SLICE_START, SLICE_START + positions);
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * positions));
    state.counters["positions_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * positions), benchmark::Counter::kIsRate);
    // Inverting the rate gives time per item: 10 iterations of 2000 positions in 4 s are 5000
    // positions per second, or 0.0002 s each.
    state.counters["seconds_per_position"] = benchmark::Counter(
        static_cast<double>(state.iterations() * positions),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rows"] = static_cast<double>(rows);
}

// The argument is the number of start positions, read through state.range(0); real time makes the
// rates count wall time instead of CPU time.
BENCHMARK(literal_scan)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
