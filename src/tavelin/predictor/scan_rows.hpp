#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavelin/engine.hpp"
#include "tavelin/internal_failure.hpp"

namespace tavelin {

// Whether the window at relative position i lies inside the span.
inline bool window_fits(std::uint64_t i, std::uint64_t context, std::size_t span_size) {
    const std::uint64_t stop = i + context;
    return stop >= i && stop <= span_size;
}

inline void check_window(std::uint64_t i, std::uint64_t context, std::size_t span_size) {
    if (!window_fits(i, context, span_size)) {
        throw InternalFailure("window at relative position " + std::to_string(i) +
                              " runs past the span of " + std::to_string(span_size));
    }
}

inline void append_row(Prediction& result, std::uint64_t position, std::size_t length,
                       double score, std::span<const Nucleotide> window,
                       std::span<const DiNucleotide> conformation) {
    result.start.push_back(position);
    result.end.push_back(position + 2 * length);
    result.tvscore.push_back(score);
    result.sequence.append(window.first(2 * length));
    result.conformation.append(conformation.first(length));
}

// Sizes the columns for `rows` rows of at most `maxdn` steps. Past a few
// dozen steps only the rows are sized: a bound far above the rows' real
// lengths would hold memory no row uses.
inline void reserve_rows(Prediction& result, std::size_t rows, std::size_t maxdn) {
    constexpr std::size_t MAX_RESERVED_STEPS = 32;
    const std::size_t steps = maxdn <= MAX_RESERVED_STEPS ? maxdn : 0;
    result.start.reserve(rows);
    result.end.reserve(rows);
    result.tvscore.reserve(rows);
    result.sequence.reserve(rows, rows * 2 * steps);
    result.conformation.reserve(rows, rows * steps);
    advise_huge_pages(result.start);
    advise_huge_pages(result.end);
    advise_huge_pages(result.tvscore);
    result.sequence.advise_huge_pages();
    result.conformation.advise_huge_pages();
}

}  // namespace tavelin
