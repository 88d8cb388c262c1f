// Share of start positions that the threshold bound rules out before any
// search or solve, per genome, window lengths and threshold, with the rows
// that remain and the one-thread time of the whole scan.
// Usage: bench_threshold_cut [genome.fa[.gz] ...]
//   default: the E. coli genome and the GC-richest genome of ../shared/data

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fasta_bases.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace {

// Every record's bases end to end (a few windows straddle two records);
// letters other than ACGT become N.
std::string read_bases(const std::string& path) {
    std::string bases = fasta_bases(path);
    for (char& c : bases) {
        const char upper = static_cast<char>(c & ~0x20);
        c = (upper == 'A' || upper == 'C' || upper == 'G' || upper == 'T') ? upper : 'N';
    }
    return bases;
}

double gc_share(const std::string& bases) {
    std::uint64_t gc = 0, acgt = 0;
    for (const char c : bases) {
        gc += c == 'G' || c == 'C';
        acgt += c != 'N';
    }
    return acgt == 0 ? 0.0 : static_cast<double>(gc) / static_cast<double>(acgt);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    for (int k = 1; k < argc; ++k) paths.emplace_back(argv[k]);
    if (paths.empty()) {
        const std::string data = TAVELIN_SHARED_DATA;
        paths = {data + "/ecoli_K12_MG1655_NC_000913.2.fa.gz",
                 data + "/klebsiella_fragmented_assembly_119contigs.fa.gz"};
    }
    const std::pair<std::size_t, std::size_t> lengths[] = {{6, 12}, {10, 16}};
    const double thresholds[] = {1.0, 100.0, 1000.0, 1e4, 1e6, 1e300};
    std::printf("%-48s %7s %8s %10s %10s %10s %8s\n", "genome", "lengths", "thresh.", "positions",
                "cut", "rows", "seconds");
    for (const std::string& path : paths) {
        const std::string bases = read_bases(path);
        if (bases.empty()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        const std::string name = path.substr(path.find_last_of('/') + 1);
        std::printf("%s: %zu bases, GC %.1f %%\n", name.c_str(), bases.size(),
                    100.0 * gc_share(bases));
        for (const auto& [mindn, maxdn] : lengths) {
            for (const double threshold : thresholds) {
                const tavelin::Engine engine = *tavelin::Engine::create(mindn, maxdn, threshold, false);
                tavelin::MemorySource source(
                    {reinterpret_cast<const std::uint8_t*>(bases.data()), bases.size()});
                const tavelin::Input input =
                    *tavelin::Input::create(source, engine.context, engine.wrap);
                tavelin::Predictor predictor = tavelin::Predictor::create();
                const auto begin = std::chrono::steady_clock::now();
                const tavelin::Prediction rows = predictor.predict(
                    engine, input.span(0, input.positions()), 0, input.positions());
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                const tavelin::BoundCounts& counts = predictor.bound_counts();
                const double positions = static_cast<double>(input.positions());
                // No grid point reaching the threshold: the scan skips every position unasked.
                char cut[16] = "none asked";
                if (counts.asked > 0) {
                    std::snprintf(cut, sizeof cut, "%.2f%%",
                                  100.0 * static_cast<double>(counts.ruled_out) / positions);
                }
                std::printf("%-48s (%2zu,%2zu) %8.0e %10llu %10s %10zu %8.3f\n", name.c_str(),
                            mindn, maxdn, threshold,
                            static_cast<unsigned long long>(input.positions()), cut,
                            rows.size(), seconds);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
