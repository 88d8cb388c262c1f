#include "tavelin/predictor/predictor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "tavelin/fault.hpp"
#include "tavelin/predictor/conformation_search.hpp"
#include "tavelin/predictor/grid.hpp"
#include "tavelin/predictor/linking_solver.hpp"
#include "tavelin/predictor/scan_rows.hpp"
#include "tavelin/predictor/threshold_bound.hpp"

namespace tavelin {

// The production scan's machinery: the search, the solver behind it, and the
// grid row limit of the last threshold seen.
struct Predictor::ProductionScan {
    ConformationSearch search;
    LinkingSolver solver;
    ThresholdBound bound;
    std::vector<double> linking;
    bool limit_known = false;
    std::uint64_t limit_threshold = 0;
    std::size_t limit = 0;
};

Predictor::Predictor() = default;
Predictor::Predictor(Predictor&&) noexcept = default;
Predictor& Predictor::operator=(Predictor&&) noexcept = default;
Predictor::~Predictor() = default;

Predictor Predictor::create() {
    Predictor predictor;
    predictor.expdbzed = &tavelin::expdbzed();
    return predictor;
}

const SolveCounts& Predictor::solve_counts() const {
    static const SolveCounts NONE;
    return scan_ ? scan_->solver.counts() : NONE;
}

const BoundCounts& Predictor::bound_counts() const {
    static const BoundCounts NONE;
    return scan_ ? scan_->bound.counts : NONE;
}

namespace {

// dinucleotide_class by nucleotide codes.
const auto PAIR_CLASS = [] {
    std::array<std::array<std::size_t, 5>, 5> table{};
    for (std::uint8_t a = 0; a < 5; ++a) {
        for (std::uint8_t b = 0; b < 5; ++b) {
            table[a][b] = dinucleotide_class(static_cast<Nucleotide>(a), static_cast<Nucleotide>(b));
        }
    }
    return table;
}();

}  // namespace

// Per position: classes, forward pass, solve, threshold, row.
Prediction Predictor::predict(const Engine& engine, std::span<const Nucleotide> span,
                              std::uint64_t start, std::uint64_t end) {
    Prediction result;
    if (end <= start) return result;
    const std::size_t maxdn = engine.maxdn;
    // A first window that does not fit fails before anything is sized for it.
    check_window(0, engine.context, span.size());
    if (!scan_) scan_ = std::make_unique<ProductionScan>();
    ConformationSearch& search = scan_->search;
    LinkingSolver& solver = scan_->solver;
    search.prepare(maxdn, *expdbzed);
    search.test_switches() = switches_;
    solver.prepare(search, *expdbzed, maxdn, switches_);
    const std::size_t lo = std::max<std::size_t>(engine.mindn, 1);
    // Only grid points below `limit` can score at least the threshold; a
    // position whose best lies above yields no row, so lengths there need
    // not be solved at all.
    const std::uint64_t threshold_bits = std::bit_cast<std::uint64_t>(engine.threshold);
    if (!(threshold_bits == scan_->limit_threshold && scan_->limit_known)) {
        scan_->limit = grid_row_limit(engine.threshold);
        scan_->limit_threshold = threshold_bits;
        scan_->limit_known = true;
    }
    const std::size_t limit = scan_->limit;
    // Without a bound every position yields a row: size the columns once.
    if (limit > GRID_LAST) reserve_rows(result, end - start, maxdn);
    // Threshold bound: a position it rules out is neither searched nor solved.
    ThresholdBound& bound = scan_->bound;
    fill_linking(scan_->linking, maxdn);
    bound.prepare(lo, maxdn, limit, scan_->linking, *expdbzed);
    const bool bounded = bound.active();

    // Step classes of a block of windows, by parity of the start: window i
    // of the block reads by_parity[i % 2] from i / 2 on, so each class is
    // looked up once rather than once per window that holds it. The block
    // covers one window past its end, the second of a pair.
    // A span of fewer positions than a block needs only as many classes: a
    // short sequence would otherwise spend most of its call clearing them.
    constexpr std::uint64_t BLOCK = 4096;
    const std::uint64_t covered = std::min<std::uint64_t>(BLOCK, end - start);
    std::vector<std::size_t> by_parity[2];
    for (auto& classes : by_parity) classes.assign(covered / 2 + maxdn + 1, 0);
    std::uint64_t block = 0;
    std::uint64_t block_end = 0;
    const auto in_block = [&](std::uint64_t i) {
        const std::uint64_t r = i - block;
        return by_parity[r % 2].data() + r / 2;
    };
    const auto classes_at = [&](std::uint64_t i) {
        if (i >= block_end) {
            block = i;
            block_end = i + BLOCK;
            for (std::size_t parity = 0; parity < 2; ++parity) {
                for (std::size_t t = 0; t < by_parity[parity].size(); ++t) {
                    const std::uint64_t at = i + parity + 2 * t;
                    if (at + 1 >= span.size()) break;
                    by_parity[parity][t] = PAIR_CLASS[static_cast<std::uint8_t>(span[at])]
                                                     [static_cast<std::uint8_t>(span[at + 1])];
                }
            }
        }
        return in_block(i);
    };
    // The window's lengths from the search's current forward pass; then the
    // threshold and the row.
    const auto solve = [&](std::uint64_t i, const std::size_t* classes) {
        solver.start_window(classes, limit);
        if (lo <= maxdn) search.walk(lo, maxdn, solver);
        solver.finish_window();
        if (solver.best_length() == 0 && limit <= GRID_LAST) return;

        const double score = score_on_grid(solver.best_index());
        if (engine.threshold > score) return;
        append_row(result, start + i, solver.best_length(), score, span.subspan(i),
                   solver.best_conformation());
    };
    const std::uint64_t positions = end - start;
    // Two windows' forward passes run together, each solved in position order.
    // A next window past the span is not read: its own check reports it in turn.
    for (std::uint64_t i = 0; i < positions; ++i) {
        fault::point(fault::Site::Scan);
        check_window(i, engine.context, span.size());
        if (limit == 0) continue;
        if (bounded && bound.rules_out(span, i)) continue;
        const std::size_t* window = classes_at(i);
        const bool paired = lo <= maxdn && i + 1 < positions &&
                            window_fits(i + 1, engine.context, span.size()) &&
                            !(bounded && bound.rules_out(span, i + 1));
        if (!paired) {
            if (lo <= maxdn) search.forward(window, lo, maxdn);
            solve(i, window);
            continue;
        }
        const std::size_t* next = in_block(i + 1);
        search.forward_pair(window, next, lo, maxdn);
        solve(i, window);
        ++i;
        fault::point(fault::Site::Scan);
        check_window(i, engine.context, span.size());
        search.take_second();
        solve(i, next);
    }
    return result;
}

}  // namespace tavelin
