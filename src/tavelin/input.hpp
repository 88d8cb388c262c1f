#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/nucleotide.hpp"

namespace tavelin {

class Input {
public:
    static constexpr std::size_t READ_BUFFER_SIZE = 8192;
    static constexpr std::uint64_t MAX_EXTENDED_LENGTH = 9223372036854775807ULL;

    // Reads every byte of `source`; a circular sequence gets its beginning
    // appended cyclically so that every one of its nucleotides starts a window.
    // Throws std::bad_alloc when the nucleotides cannot be held in memory.
    static std::expected<Input, Error> create(ByteSource& source, std::uint64_t context, bool wrap);

    // The nucleotides reachable by windows starting at start .. end - 1.
    std::span<const Nucleotide> span(std::uint64_t start, std::uint64_t end) const;

    std::uint64_t positions() const { return positions_; }
    std::uint64_t context() const { return context_; }
    const std::vector<Nucleotide>& nucleotides() const { return nucleotides_; }

private:
    Input(std::vector<Nucleotide> nucleotides, std::uint64_t context, std::uint64_t positions)
        : nucleotides_(std::move(nucleotides)), context_(context), positions_(positions) {}

    std::vector<Nucleotide> nucleotides_;
    std::uint64_t context_;
    std::uint64_t positions_;
};

}  // namespace tavelin
