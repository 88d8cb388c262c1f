// The search's forward passes one window at a time against two in one loop,
// on E. coli windows: the passes alone, and the whole per-window work of the
// production scan (forward, walk, solve). Both variants run in this process in
// alternating rounds, so both see the same share of a busy machine.
// Usage: bench_forward_pair [rounds]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fasta_bases.hpp"
#include "tavelin/dbzed.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/conformation_search.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/linking_solver.hpp"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

// Step classes of every window of `positions` from the genome's first record.
std::vector<std::size_t> genome_classes(std::size_t offset, std::size_t positions, std::size_t maxdn) {
    const std::string path = std::string(TAVELIN_SHARED_DATA) + "/ecoli_K12_MG1655_NC_000913.2.fa.gz";
    // Window i covers bases offset + i up to offset + i + 2 * maxdn - 1, so this is enough for the
    // last window with one base to spare: 100000 positions at maxdn 12 ask for 1000000 + 100000 +
    // 24 = 1100024.
    const std::size_t wanted = offset + positions + 2 * maxdn;
    std::vector<Nucleotide> bases;
    for (const char c : fasta_bases(path, wanted)) {
        // A byte that does not convert still takes a place in the vector; dropping it would shift
        // every later window against its genome position.
        bases.push_back(nucleotide_from_byte(static_cast<std::uint8_t>(c)).value_or(Nucleotide{}));
    }
    if (bases.size() < wanted) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<std::size_t> classes(positions * maxdn);
    for (std::size_t i = 0; i < positions; ++i) {
        for (std::size_t k = 0; k < maxdn; ++k) {
            // Row i holds the maxdn classes of window i. Steps do not overlap, but windows start
            // one base apart, so step k of window i + 2 is step k + 1 of window i.
            classes[i * maxdn + k] =
                dinucleotide_class(bases[offset + i + 2 * k], bases[offset + i + 2 * k + 1]);
        }
    }
    return classes;
}

// One configuration's windows with the search and solver that both variants reuse. solve() walks
// what the latest forward pass left in `search`, so a window's pass must come before its solve.
struct Setup {
    std::size_t lo, maxdn;
    std::vector<std::size_t> classes;
    std::size_t positions;
    ConformationSearch search;
    LinkingSolver solver;
    std::size_t limit;

    Setup(std::size_t lo_, std::size_t maxdn_, std::size_t positions_)
        : lo(lo_), maxdn(maxdn_), classes(genome_classes(1000000, positions_, maxdn_)),
          positions(positions_) {
        search.prepare(maxdn, expdbzed());
        // The solver is prepared from the search, so the search has to be prepared first.
        solver.prepare(search, expdbzed(), maxdn, TestSwitches{});
        limit = grid_row_limit(0.0);
    }
    const std::size_t* window(std::size_t i) const { return classes.data() + i * maxdn; }
    std::size_t solve(std::size_t i) {
        solver.start_window(window(i), limit);
        // The walk reports to the solver, which is why it runs between start_window() and
        // finish_window(); best_index() is read only after both.
        search.walk(lo, maxdn, solver);
        solver.finish_window();
        return solver.best_index();
    }
};

using Variant = std::size_t (*)(Setup&);

std::size_t forward_single(Setup& s) {
    for (std::size_t i = 0; i < s.positions; ++i) s.search.forward(s.window(i), s.lo, s.maxdn);
    // Only the last window's value is returned, for compare() to set against the pair variant's.
    return static_cast<std::size_t>(s.search.least()[s.maxdn]);
}

std::size_t forward_pair(Setup& s) {
    // Steps over whole pairs, so an odd count would leave the last window out while the divisor in
    // compare() still counted it. The position counts in main() are all even.
    for (std::size_t i = 0; i + 1 < s.positions; i += 2) {
        s.search.forward_pair(s.window(i), s.window(i + 1), s.lo, s.maxdn);
    }
    // Moves to the second window of the last pair, so that the value returned belongs to the same
    // window as in forward_single().
    s.search.take_second();
    return static_cast<std::size_t>(s.search.least()[s.maxdn]);
}

std::size_t scan_single(Setup& s) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < s.positions; ++i) {
        s.search.forward(s.window(i), s.lo, s.maxdn);
        sum += s.solve(i);
    }
    return sum;
}

std::size_t scan_pair(Setup& s) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i + 1 < s.positions; i += 2) {
        s.search.forward_pair(s.window(i), s.window(i + 1), s.lo, s.maxdn);
        sum += s.solve(i);
        // The first window must be solved before this call: from here on the search stands for
        // window i + 1, which the next solve() expects.
        s.search.take_second();
        sum += s.solve(i + 1);
    }
    return sum;
}

// Nanoseconds per window of each variant: best and median over the rounds.
void compare(Setup& s, const char* label, Variant single, Variant pair, int rounds) {
    std::vector<double> times[2];
    std::size_t results[2] = {0, 0};
    const Variant variants[2] = {single, pair};
    for (int round = 0; round < rounds; ++round) {
        for (int v = 0; v < 2; ++v) {
            const auto start = Clock::now();
            results[v] = variants[v](s);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // A run of 0.05 s over 100000 windows, for example, gives 500 ns per window.
            times[v].push_back(1e9 * seconds / static_cast<double>(s.positions));
        }
    }
    double best[2], median[2];
    for (int v = 0; v < 2; ++v) {
        std::sort(times[v].begin(), times[v].end());
        best[v] = times[v].front();
        // With the default 9 rounds this is index 4, the fifth smallest; an even count takes the
        // upper of the two middle times.
        median[v] = times[v][times[v].size() / 2];
    }
    // The saving compares medians: 500 ns single against 400 ns paired prints 20 %, and a slower
    // pair gives a negative figure. The results compared are those of the last round.
    std::printf("(%2zu,%2zu) %-8s %9.1f %9.1f %9.1f %9.1f %8.1f %%%s\n", s.lo, s.maxdn, label,
                best[0], best[1], median[0], median[1], 100.0 * (1.0 - median[1] / median[0]),
                results[0] == results[1] ? "" : "  (results differ)");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    std::printf("ns per window; single / pair: one window at a time / two in one loop\n");
    std::printf("%-16s %9s %9s %9s %9s %9s\n", "config", "best 1", "best 2", "median 1", "median 2",
                "saved");
    const struct {
        std::size_t lo, maxdn, positions;
    } configs[] = {{6, 12, 100000}, {1, 12, 60000}, {12, 12, 100000}, {10, 16, 60000}, {2, 20, 20000}};
    for (const auto& c : configs) {
        // Built outside the timed calls, so reading the genome and preparing the tables do not
        // count.
        Setup s(c.lo, c.maxdn, c.positions);
        for (const bool wide : {false, true}) {
            // The single variants are timed again under each setting, so every printed row has a
            // baseline from its own rounds.
            s.search.test_switches().sse2_pair = !wide;
            compare(s, wide ? "forward" : "fwd sse2", forward_single, forward_pair, rounds);
            compare(s, wide ? "scan" : "scn sse2", scan_single, scan_pair, rounds);
        }
    }
}
