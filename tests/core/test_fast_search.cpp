// The production conformation search against the exhaustive walk: for every
// length the same energy bits, the same conformation and the same weight bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/core_support.hpp"
#include "tavelin/dbzed.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/conformation_search.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {
namespace {

// Raises the literal-visit budget of the generated-window test; any value of the variable will do,
// even an empty one.
bool long_tests() { return std::getenv("TAVELIN_LONG_TESTS") != nullptr; }

using test::bits;
using test::classes_of;
using test::path_energy;

// The result for one length. After a reset the vectors still hold the previous window's data, so
// they may be read only when `seen` is true.
struct Found {
    std::vector<DiNucleotide> conformation;
    std::vector<double> weights;
    bool seen = false;
};

class Recorder final {
public:
    // Slots are indexed by length, hence maxdn + 1. The search is kept by reference and must
    // outlive the recorder.
    explicit Recorder(const ConformationSearch& search, std::size_t maxdn)
        : search_(search), found(maxdn + 1) {}
    // Must be called before each new window on a used recorder. Forgetting previous_ matters as
    // much as clearing the flags, since the first visit of a window has no earlier path to share a
    // prefix with.
    void reset() {
        for (Found& f : found) f.seen = false;
        previous_ = nullptr;
    }
    // `unchanged` is the search's claim about how many leading steps equal those of the visit just
    // before, whatever length that had. With 2 claimed after AS, AS, SA, steps 0 and 1 must still
    // be AS, AS. A claim longer than the previous path makes at() throw.
    void visit(std::size_t steps, std::size_t unchanged) {
        Found& f = found.at(steps);
        EXPECT_FALSE(f.seen) << "length " << steps << " visited twice";
        // The claimed unchanged prefix must really be unchanged.
        if (previous_ != nullptr) {
            for (std::size_t k = 0; k < unchanged; ++k) {
                EXPECT_EQ(search_.path()[k], previous_->conformation.at(k));
            }
        }
        f.seen = true;
        // The search goes on changing its path and weights after this call, so the recorder needs
        // copies.
        f.conformation.assign(search_.path().begin(), search_.path().begin() + steps);
        f.weights.assign(search_.weights().begin(), search_.weights().begin() + steps);
        // The pointer into `found` stays valid because the vector is never resized after
        // construction.
        previous_ = &f;
    }

private:
    const ConformationSearch& search_;
    const Found* previous_ = nullptr;

public:
    std::vector<Found> found;
};

// Both searches, prepared once for windows of one size.
class SearchPair {
public:
    explicit SearchPair(std::size_t maxdn)
        : maxdn_(maxdn), literal_(Predictor::create()), recorder_(fast_, maxdn) {
        // The literal side is prepared with a minimum of 1, so one walk yields a state for every
        // length, whichever `lo` the production search is given later.
        literal_.prepare(*Engine::create(1, maxdn, 0.0, false));
        fast_.prepare(maxdn, expdbzed());
    }

    // Runs both on one window and compares lengths lo..maxdn.
    void expect_same(const std::vector<std::size_t>& classes, std::size_t lo,
                     const std::string& label) {
        // A fatal assertion leaves only the function it stands in. Callers therefore have to ask
        // HasFatalFailure before going on to the next window.
        ASSERT_EQ(classes.size(), maxdn_);
        literal_.classes = classes;
        // The states are reused from window to window, so the least energies must go back to the
        // sentinel before each exhaustive walk.
        for (State& state : literal_.states) state.energy = search_sentinel(maxdn_, true);
        literal_.energy = 0.0f;
        literal_.find_optimal_conformation(0, maxdn_);

        // One literal walk serves as reference for two production runs, the default walk and the
        // general one, which must give identical results.
        for (const bool general : {false, true}) {
            fast_.test_switches().general_walk = general;
            expect_fast_matches(classes, lo, label + (general ? " (general walk)" : ""));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    const Predictor& literal() const { return literal_; }

private:
    void expect_fast_matches(const std::vector<std::size_t>& classes, std::size_t lo,
                             const std::string& label) {
        recorder_.reset();
        Recorder& recorder = recorder_;
        fast_.run(classes.data(), lo, maxdn_, recorder);
        for (std::size_t L = lo; L <= maxdn_; ++L) {
            const State& want = literal_.states[L];
            const Found& got = recorder.found[L];
            ASSERT_TRUE(got.seen) << label << " length " << L;
            // Comparing bits is stricter than ==, which would take 0.0 and -0.0 as equal.
            ASSERT_EQ(bits(fast_.least()[L]), bits(want.energy)) << label << " length " << L;
            ASSERT_EQ(got.conformation, want.conformation) << label << " length " << L;
            // Adds up the energy of the returned path on its own, so a correct least energy paired
            // with the wrong conformation cannot pass.
            ASSERT_EQ(bits(path_energy(classes, got.conformation)), bits(want.energy))
                << label << " length " << L;
            for (std::size_t k = 0; k < L; ++k) {
                ASSERT_EQ(bits(got.weights[k]), bits(want.weights[k]))
                    << label << " length " << L << " step " << k;
            }
        }
        // Lengths below `lo` were not asked for, and visiting one would be an error even if its
        // values were right.
        for (std::size_t L = 0; L < lo; ++L) EXPECT_FALSE(recorder.found[L].seen);
    }

    std::size_t maxdn_;
    Predictor literal_;
    ConformationSearch fast_;
    Recorder recorder_;
};

TEST(FastSearch, EveryClassSequenceUpToFiveSteps) {
    for (std::size_t steps = 1; steps <= 5; ++steps) {
        SearchPair pair(steps);
        std::vector<std::size_t> classes(steps, 0);
        for (;;) {
            pair.expect_same(classes, 1, "classes");
            if (HasFatalFailure()) return;
            // The classes count up like an odometer whose first digit moves fastest: with two
            // steps, the last class followed by 0 becomes 0 followed by 1. Once every digit has
            // wrapped, k equals steps and all sequences have been tried.
            std::size_t k = 0;
            while (k < steps && ++classes[k] == CLASSES) classes[k++] = 0;
            if (k == steps) break;
        }
    }
}

// Back-pointer recovery: each state remembers the predecessor state that
// gave its least energy (AS on ties), then one walk back from the end.
std::vector<DiNucleotide> back_pointer_recovery(const std::vector<std::size_t>& classes) {
    const std::size_t n = classes.size();
    // Entry k holds the least energy of the first k steps with the last one in AS or SA. The from_
    // arrays hold the state one step earlier on that path, 0 for AS and 1 for SA.
    std::vector<float> as(n + 1), sa(n + 1);
    std::vector<int> from_as(n + 1), from_sa(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = classes[k];
        auto child = [&](float parent, std::optional<DiNucleotide> p, DiNucleotide d) {
            const float e = static_cast<float>(DBZED[transition_row(DiNucleotide::AS, p)][c]);
            const float a = parent + e;
            if (d == DiNucleotide::AS) return a;
            // The SA energy is reached by taking the AS step back out of the sum and adding the SA
            // step in double. Because of float rounding a - e need not equal `parent`, so the
            // expression must not be shortened.
            return static_cast<float>(static_cast<double>(a - e) +
                                      DBZED[transition_row(DiNucleotide::SA, p)][c]);
        };
        // The first step has no predecessor and uses the table rows for that case. Its back
        // pointers keep their initial 0, which is harmless since no step before it is read.
        if (k == 0) {
            as[1] = child(0.0f, std::nullopt, DiNucleotide::AS);
            sa[1] = child(0.0f, std::nullopt, DiNucleotide::SA);
            continue;
        }
        const float aa = child(as[k], DiNucleotide::AS, DiNucleotide::AS);
        const float sa_a = child(sa[k], DiNucleotide::SA, DiNucleotide::AS);
        const float as_s = child(as[k], DiNucleotide::AS, DiNucleotide::SA);
        const float ss = child(sa[k], DiNucleotide::SA, DiNucleotide::SA);
        as[k + 1] = std::min(aa, sa_a);
        from_as[k + 1] = aa <= sa_a ? 0 : 1;
        sa[k + 1] = std::min(as_s, ss);
        from_sa[k + 1] = as_s <= ss ? 0 : 1;
    }
    std::vector<DiNucleotide> path(n);
    // The better end state is chosen first, AS on a tie. Each turn then writes the step for state
    // k and moves to the state that led to it.
    int state = as[n] <= sa[n] ? 0 : 1;
    for (std::size_t k = n; k > 0; --k) {
        path[k - 1] = state == 0 ? DiNucleotide::AS : DiNucleotide::SA;
        state = state == 0 ? from_as[k] : from_sa[k];
    }
    return path;
}

TEST(FastSearch, RoundingTieDefeatsBackPointers) {
    // CA TA AT TT: AS,AS,SA and AS,SA,SA have different energies that both
    // round to the same energy after TT.
    const std::vector<std::size_t> classes = {12, 4, 1, 5};
    using enum DiNucleotide;
    const std::vector<DiNucleotide> first_in_walk_order = {AS, AS, SA, SA};

    SearchPair pair(4);
    pair.expect_same(classes, 1, "tie");
    const State& literal = pair.literal().states[4];
    ASSERT_EQ(literal.conformation, first_in_walk_order);
    // The expected value is the float just below 14.5, written in hex so that no decimal
    // conversion can change a bit.
    EXPECT_EQ(bits(literal.energy), bits(0x1.cffffep+3f));

    const std::vector<DiNucleotide> back = back_pointer_recovery(classes);
    EXPECT_EQ(bits(path_energy(classes, back)), bits(literal.energy));
    // Back pointers commit to the cheaper three-step prefix before TT is added, and so lose the
    // other path although both end at the same energy. The result is a valid least-energy path,
    // but not the first one in walk order.
    EXPECT_NE(back, first_in_walk_order);
}

// The rng is shared and advances with each call, so the windows depend on the order of calls. A
// kind without a branch of its own, such as "pairs", falls through to the two-letter alphabets at
// the end.
std::string generated(const std::string& kind, std::size_t length, std::mt19937_64& rng) {
    auto pick = [&](const std::string& alphabet) {
        std::string text(length, 'A');
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        return text;
    };
    auto substitute = [&](std::string text, std::size_t count) {
        // A drawn letter may equal the one it replaces, and a place may be drawn twice, so `count`
        // is an upper limit on the changes.
        for (std::size_t i = 0; i < count && !text.empty(); ++i) text[rng() % length] = "ACGTN"[rng() % 5];
        return text;
    };
    auto repeat = [&](const std::string& unit) {
        std::string text;
        // The random phase decides how the repeat falls on the dinucleotide steps: "CA" gives CACA
        // with phase 0 and ACAC with phase 1.
        const std::size_t phase = rng() % unit.size();
        for (std::size_t i = 0; i < length; ++i) text += unit[(i + phase) % unit.size()];
        return text;
    };
    if (kind == "ACGT") return pick("ACGT");
    if (kind == "ACGTN") return pick("ACGTACGTACGTN");
    if (kind == "runs") return std::string(length, "ATN"[rng() % 3]);
    if (kind == "runs+") return substitute(std::string(length, "ATN"[rng() % 3]), 1 + rng() % 3);
    if (kind == "repeat") {
        static const char* const UNITS[] = {"CA", "TG", "CG", "GC", "AT", "TA"};
        return repeat(UNITS[rng() % 6]);
    }
    if (kind == "repeat+") {
        static const char* const UNITS[] = {"CA", "TG", "CG", "GC", "AT", "TA"};
        return substitute(repeat(UNITS[rng() % 6]), 1 + rng() % 2);
    }
    static const char* const PAIRS[] = {"AC", "AG", "AT", "CG", "CT", "GT", "AN", "CN"};
    return pick(PAIRS[rng() % 8]);
}

TEST(FastSearch, GeneratedWindowsUpToSixteenSteps) {
    const std::vector<std::string> kinds = {"ACGT",   "ACGTN",   "runs", "runs+",
                                            "repeat", "repeat+", "pairs"};
    const double budget = long_tests() ? 2e9 : 6e6;  // literal visits per maxdn
    std::mt19937_64 rng(20261218);
    for (std::size_t maxdn = 1; maxdn <= 16; ++maxdn) {
        SearchPair pair(maxdn);
        // The exhaustive walk over two choices per step visits just under 2^(maxdn + 1) nodes,
        // which is what each window costs.
        const double visits = std::ldexp(1.0, static_cast<int>(maxdn) + 1);
        // For maxdn 16 a visit count of 131072 and seven kinds leave 6000000 / 131072 / 7, or 6
        // windows per kind. The floor of 6 means each of the three lower limits is used at least
        // twice.
        const std::size_t windows =
            std::max<std::size_t>(6, static_cast<std::size_t>(budget / visits / kinds.size()));
        // For maxdn 16 the lower limits are 1, 8 and 16: all lengths, the upper half and the
        // longest alone.
        const std::size_t los[] = {1, (maxdn + 1) / 2, maxdn};
        for (const std::string& kind : kinds) {
            for (std::size_t w = 0; w < windows; ++w) {
                const std::string text = generated(kind, 2 * maxdn, rng);
                // The label carries the text itself, so a failing window can be run again without
                // replaying the generator.
                pair.expect_same(classes_of(text), los[w % 3],
                                   kind + " " + text + " maxdn " + std::to_string(maxdn));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Two windows' forward passes in one loop, in both lane widths: each window
// then walks exactly as if it had run alone, whichever of the pair it was.
TEST(FastSearch, PairedForwardPassesWalkLikeSingleOnes) {
    std::mt19937_64 rng(20261219);
    // The sizes include 63 and 64 as well as 70, which puts windows on both sides of 64 steps.
    for (const std::size_t maxdn : {1, 2, 5, 12, 20, 63, 64, 70}) {
        ConformationSearch search;
        search.prepare(maxdn, expdbzed());
        Recorder alone(search, maxdn);
        Recorder paired(search, maxdn);
        for (std::size_t w = 0; w < 40; ++w) {
            const std::size_t lo = w % 3 == 0 ? 1 : w % 3 == 1 ? (maxdn + 1) / 2 : maxdn;
            std::vector<std::vector<std::size_t>> windows;
            // The two windows are of different kinds, so values mixed up between the pair would be
            // likely to show.
            for (const char* kind : {"ACGTN", w % 2 ? "repeat+" : "runs+"}) {
                windows.push_back(classes_of(generated(kind, 2 * maxdn, rng)));
            }
            std::vector<Recorder> want(2, Recorder(search, maxdn));
            std::vector<std::vector<float>> least(2);
            for (std::size_t i = 0; i < 2; ++i) {
                search.run(windows[i].data(), lo, maxdn, want[i]);
                // The least energies are copied here because the next run on the same search
                // overwrites them.
                least[i] = search.least();
            }
            for (const bool wide : {false, true}) {
                search.test_switches().sse2_pair = !wide;
                // Both forward passes are done in this one call; the walks follow separately, each
                // with the same `lo` and maxdn.
                search.forward_pair(windows[0].data(), windows[1].data(), lo, maxdn);
                for (std::size_t i = 0; i < 2; ++i) {
                    const std::string label = "maxdn " + std::to_string(maxdn) + " window " +
                                              std::to_string(w) + (i ? " second" : " first") +
                                              (wide ? " wide" : " narrow");
                    // The first window's results are in place after forward_pair, and this call
                    // switches to the second's. The first walk must therefore be finished before
                    // it.
                    if (i == 1) search.take_second();
                    paired.reset();
                    search.walk(lo, maxdn, paired);
                    for (std::size_t L = 0; L <= maxdn; ++L) {
                        // All entries are compared, even those for lengths below `lo`, which the
                        // walk itself does not visit.
                        ASSERT_EQ(bits(search.least()[L]), bits(least[i][L])) << label << " length " << L;
                        const Found& got = paired.found[L];
                        const Found& expected = want[i].found[L];
                        ASSERT_EQ(got.seen, expected.seen) << label << " length " << L;
                        if (!got.seen) continue;
                        ASSERT_EQ(got.conformation, expected.conformation) << label << " length " << L;
                        for (std::size_t k = 0; k < L; ++k) {
                            ASSERT_EQ(bits(got.weights[k]), bits(expected.weights[k]))
                                << label << " length " << L << " step " << k;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavelin
