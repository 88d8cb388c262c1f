// How many window lengths a cheap upper bound on the expected linking would
// settle before their run sums are formed: the measurement behind "Fewer
// lengths before the run sums" in README.md. It counts, it does not time: every
// window goes through the literal search and each length's literal solve.
// Usage: bench_length_bound mindn maxdn windows
//
// A length L misses its target c = 0.1785 L at x when the expected linking
// E(x) = sum_n s_n l_n g_n / (b + sum_n s_n g_n) is below c. E is not
// monotone in a run sum s_n (a run with l_n below E pulls it down), so its
// largest value given 0 <= s_n <= U_n takes U_n exactly for the runs with
// l_n above that largest value, longest first: upper() below. The run of all
// L steps is known exactly before any run sum (the product of the length's
// own factors); the others are bounded from the window's step classes, by
// the largest factor of each step, or by the largest product over every
// conformation of the run (the threshold bound's two-state recurrence).
// Measured without rounding margins (1e-9 relative), which would change
// nothing at this resolution.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fasta_bases.hpp"
#include "tavelin/dbzed.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/predictor.hpp"

using namespace tavelin;

namespace {

double pull(double x, double l) {
    const double d = x - l;
    return std::exp(-PULL * d * d);
}

// by_run[j][n]: bound of the product of steps j .. j + n.
using RunBounds = std::vector<std::vector<double>>;

// The largest expected linking of length L at x given the exact product of
// all its steps and run sums at most the window's bounds.
double upper(const std::vector<double>& linking, const RunBounds& by_run, double whole,
             std::size_t L, double x) {
    const double b = std::exp(-PULL * x * x + NO_Z);
    const double g = pull(x, linking[L - 1]);
    double num = whole * g * linking[L - 1];
    double den = b + whole * g;
    for (std::size_t n = L - 1; n-- > 0;) {
        const double l = linking[n];
        if (!(l > num / den)) break;
        double bound = 0.0;
        for (std::size_t j = 0; j + n < L; ++j) bound += by_run[j][n];
        num += bound * pull(x, l) * l;
        den += bound * pull(x, l);
    }
    return num / den;
}

bool misses(const std::vector<double>& linking, const RunBounds& by_run, double whole,
            std::size_t L, double x) {
    return upper(linking, by_run, whole, L, x) < target(L) * (1.0 - 1e-9);
}

double percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_length_bound mindn maxdn windows\n");
        return 2;
    }
    const std::size_t mindn = std::strtoull(argv[1], nullptr, 10);
    const std::size_t maxdn = std::strtoull(argv[2], nullptr, 10);
    const std::size_t windows = std::strtoull(argv[3], nullptr, 10);
    constexpr std::size_t FROM = 1000000;
    const std::string path = std::string(TAVELIN_SHARED_DATA) + "/ecoli_K12_MG1655_NC_000913.2.fa.gz";
    const std::string bases = fasta_bases(path, FROM + windows + 2 * maxdn);
    const auto engine = Engine::create(mindn, maxdn, 0.0, false);
    if (bases.size() < FROM + windows + 2 * maxdn || !engine || mindn < 1 || mindn > maxdn ||
        maxdn > BOUNDED_MAX_LENGTH) {
        std::fprintf(stderr, "cannot read %s or bad parameters\n", path.c_str());
        return 1;
    }
    std::vector<Nucleotide> window;
    for (std::size_t k = FROM; k < bases.size(); ++k) {
        window.push_back(nucleotide_from_byte(static_cast<std::uint8_t>(bases[k])).value_or(Nucleotide::N));
    }

    Predictor p = Predictor::create();
    p.prepare(*engine);
    const EnergyTable& factors = expdbzed();
    const float sentinel = search_sentinel(maxdn, true);
    std::vector<double> crossing(maxdn + 1);
    RunBounds by_step(maxdn, std::vector<double>(maxdn));
    RunBounds by_path(maxdn, std::vector<double>(maxdn));
    std::vector<double> whole(maxdn + 1);

    std::uint64_t lengths = 0, losers = 0, others = 0;
    std::uint64_t step_at_best = 0, path_at_best = 0, step_at_first = 0, path_at_first = 0;
    std::uint64_t first_wins = 0, all_out = 0;
    std::uint64_t settled_early = 0, early_windows = 0, needed_later = 0;
    // The start point of the production solve: the best of the window two back.
    double previous = grid_point(GRID_LAST - 1);
    double older = previous;

    for (std::size_t i = 0; i < windows; ++i) {
        p.classes.clear();
        for (std::size_t k = 0; k < maxdn; ++k) {
            p.classes.push_back(dinucleotide_class(window[i + 2 * k], window[i + 2 * k + 1]));
        }
        for (State& state : p.states) state.energy = sentinel;
        p.energy = 0.0f;
        p.find_optimal_conformation(0, maxdn);
        double best = BRACKET_HIGH;
        std::size_t best_length = 0;
        for (std::size_t L = mindn; L <= maxdn; ++L) {
            crossing[L] = p.linking_difference(L);
            if (crossing[L] < best) {
                best = crossing[L];
                best_length = L;
            }
            whole[L] = 1.0;
            for (const double w : p.states[L].weights) whole[L] *= w;
        }
        for (std::size_t j = 0; j < maxdn; ++j) {
            double product = 1.0;
            double as = 1.0;
            double sa = 1.0;
            for (std::size_t k = j; k < maxdn; ++k) {
                const std::size_t c = p.classes[k];
                double largest = 0.0;
                for (std::size_t row = 0; row < ROWS; ++row) largest = std::max(largest, factors[row][c]);
                product *= largest;
                by_step[j][k - j] = product;
                const double next_as = std::max(as * factors[0][c], sa * factors[2][c]);
                const double next_sa = std::max(sa * factors[1][c], as * factors[3][c]);
                as = next_as;
                sa = next_sa;
                by_path[j][k - j] = std::max(as, sa);
            }
        }
        const auto step_misses = [&](std::size_t L, double x) { return misses(p.linking, by_step, whole[L], L, x); };
        const auto path_misses = [&](std::size_t L, double x) { return misses(p.linking, by_path, whole[L], L, x); };

        // The length solved first: the largest bounded ratio at the start point.
        std::size_t first = mindn;
        double first_ratio = -1.0;
        for (std::size_t L = mindn; L <= maxdn; ++L) {
            const double ratio = upper(p.linking, by_path, whole[L], L, older) / target(L);
            if (ratio > first_ratio) {
                first_ratio = ratio;
                first = L;
            }
        }
        first_wins += first == best_length;
        bool all = true;
        std::uint64_t early = 0;
        for (std::size_t L = mindn; L <= maxdn; ++L) {
            ++lengths;
            if (L != best_length) {
                ++losers;
                step_at_best += step_misses(L, best);
                path_at_best += path_misses(L, best);
            }
            if (L != first) {
                ++others;
                step_at_first += step_misses(L, crossing[first]);
                const bool out = path_misses(L, crossing[first]);
                path_at_first += out;
                all = all && out;
            }
            early += path_misses(L, older);
        }
        all_out += all;
        // Lengths that miss at the start point are settled there only if the
        // window's best is not above it; otherwise they are solved after all.
        if (best <= older) {
            settled_early += early;
            ++early_windows;
        } else {
            needed_later += early;
        }
        older = previous;
        previous = best < BRACKET_HIGH ? best : grid_point(GRID_LAST - 1);
    }

    std::printf("(%zu,%zu), %zu E. coli windows from %zu: %llu lengths, %llu not the best\n", mindn,
                maxdn, windows, FROM, static_cast<unsigned long long>(lengths),
                static_cast<unsigned long long>(losers));
    std::printf("lengths shown to miss at the window's best (of those not the best):\n");
    std::printf("  each step's largest factor        %5.1f %%\n", percent(step_at_best, losers));
    std::printf("  largest products of every run     %5.1f %%\n", percent(path_at_best, losers));
    std::printf("first length by the largest bounded ratio at the start point: wins %.1f %% of windows\n",
                percent(first_wins, windows));
    std::printf("lengths shown to miss at its crossing (of the others):\n");
    std::printf("  each step's largest factor        %5.1f %%\n", percent(step_at_first, others));
    std::printf("  largest products of every run     %5.1f %%\n", percent(path_at_first, others));
    std::printf("  windows with every other length shown to miss: %.1f %%\n", percent(all_out, windows));
    std::printf("lengths shown to miss at the start point (largest products):\n");
    std::printf("  settled there, the best not above it (%.1f %% of windows): %.1f %% of lengths\n",
                percent(early_windows, windows), percent(settled_early, lengths));
    std::printf("  to be solved after all, the best above it:          %.1f %% of lengths\n",
                percent(needed_later, lengths));
    return 0;
}
