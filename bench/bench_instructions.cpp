// One production scan of E. coli windows from position 1,000,000, threshold
// 0, for counting instructions: run it under callgrind with N windows and
// with one, and divide the difference by N - 1 (see README.md).
// Usage: bench_instructions mindn maxdn windows [digest]
//   digest  also prints a digest of every row (not to be counted)

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fasta_bases.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_instructions mindn maxdn windows [digest]\n");
        return 2;
    }
    const std::uint64_t mindn = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t maxdn = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t windows = std::strtoull(argv[3], nullptr, 10);
    constexpr std::uint64_t FROM = 1000000;
    // The same read for every count up to 100,000 windows, so that it cancels
    // out of the difference.
    const std::uint64_t wanted = std::max<std::uint64_t>(FROM + windows + 2 * maxdn, 1100000);
    const std::string path = std::string(TAVELIN_SHARED_DATA) + "/ecoli_K12_MG1655_NC_000913.2.fa.gz";
    const std::string bases = fasta_bases(path, wanted);
    const auto engine = tavelin::Engine::create(mindn, maxdn, 0.0, false);
    if (bases.size() < wanted || !engine || windows == 0) {
        std::fprintf(stderr, "cannot read %s or bad parameters\n", path.c_str());
        return 1;
    }
    const std::string text = bases.substr(FROM, windows + 2 * maxdn - 1);
    tavelin::MemorySource source({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    const tavelin::Prediction rows = *engine->predict(source);
    std::uint64_t digest = 1469598103934665603ULL;
    const auto mix = [&](std::uint64_t v) { digest = (digest ^ v) * 1099511628211ULL; };
    for (std::size_t r = 0; argc > 4 && r < rows.size(); ++r) {
        mix(rows.start[r]);
        mix(rows.end[r]);
        mix(std::bit_cast<std::uint64_t>(rows.tvscore[r]));
        for (const auto n : rows.sequence[r]) mix(static_cast<std::uint64_t>(n));
        for (const auto d : rows.conformation[r]) mix(static_cast<std::uint64_t>(d));
    }
    std::printf("%zu rows, digest %016llx\n", rows.size(), static_cast<unsigned long long>(digest));
    return 0;
}
