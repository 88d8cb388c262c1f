#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavelin/engine.hpp"
#include "tavelin/internal_failure.hpp"

namespace tavelin {

inline void check_window(std::uint64_t i, std::uint64_t context, std::size_t span_size) {
    const std::uint64_t stop = i + context;
    if (stop < i || stop > span_size) {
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
    result.sequence.emplace_back(window.begin(), window.begin() + 2 * length);
    result.conformation.emplace_back(conformation.begin(), conformation.begin() + length);
}

}  // namespace tavelin
