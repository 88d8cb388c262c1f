#include "tavelin/predictor/grid.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tavelin/predictor/model.hpp"

namespace tavelin {

namespace {

// Bits of each score, 0 while not yet computed (no score is +0.0). Racing
// threads compute the same bits, so relaxed stores and loads suffice.
std::atomic<std::uint64_t> SCORES[GRID_LAST + 1];

std::once_flag GRID_TABLE_FILLED;
std::unique_ptr<LinkingGridTable> GRID_TABLE;

void fill_grid_table() {
    auto table = std::make_unique<LinkingGridTable>();
    constexpr std::size_t FINE = LinkingGridTable::FINE;
    for (std::size_t h = 0; h <= GRID_LAST / FINE; ++h) {
        const double x = grid_point(h * FINE);
        table->coarse[h].q = std::exp(Q_SLOPE * x);
        table->coarse[h].no_z = std::exp(NO_Z_OFFSET - NO_Z_SLOPE * x);
    }
    for (std::size_t l = 0; l < FINE; ++l) {
        const double d = static_cast<double>(l) * GRID_STEP;
        table->fine[l].q = std::exp(Q_SLOPE * d);
        table->fine[l].no_z = std::exp(-(NO_Z_SLOPE * d));
    }
    GRID_TABLE = std::move(table);
}

}  // namespace

double score_on_grid(std::size_t j) {
    std::uint64_t stored = SCORES[j].load(std::memory_order_relaxed);
    if (stored == 0) {
        stored = std::bit_cast<std::uint64_t>(score_from_linking(grid_point(j)));
        SCORES[j].store(stored, std::memory_order_relaxed);
    }
    return std::bit_cast<double>(stored);
}

void prefetch_score(std::size_t j) { __builtin_prefetch(&SCORES[std::min(j, GRID_LAST)]); }

namespace {

std::size_t find_row_limit(double threshold) {
    for (std::size_t j = GRID_LAST + 1; j-- > 0;) {
        if (!(threshold > score_on_grid(j))) return j + 1;
    }
    return 0;
}

// The last threshold's limit: every call of a scan cut into slices asks for
// the same one, and the walk over all grid points costs about as much as
// scanning a thousand positions at a high threshold.
std::mutex LAST_LIMIT_MUTEX;
std::uint64_t last_limit_threshold = 0;  // bits; +0.0 never gets here
std::size_t last_limit = 0;

}  // namespace

std::size_t grid_row_limit(double threshold) {
    // Every score is positive: a threshold at or below zero passes them all.
    if (!(threshold > 0.0)) return GRID_LAST + 1;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(threshold);
    {
        std::lock_guard lock(LAST_LIMIT_MUTEX);
        if (bits == last_limit_threshold) return last_limit;
    }
    const std::size_t limit = find_row_limit(threshold);
    std::lock_guard lock(LAST_LIMIT_MUTEX);
    last_limit_threshold = bits;
    last_limit = limit;
    return limit;
}

const LinkingGridTable& linking_grid_table() {
    std::call_once(GRID_TABLE_FILLED, fill_grid_table);
    return *GRID_TABLE;
}

}  // namespace tavelin
