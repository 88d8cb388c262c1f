#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "error/error.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/dbzed.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/ragged.hpp"

namespace tavelin {

// Columnar result of a scan: one row per reported window, in start order.
struct Prediction {
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> end;
    std::vector<double> tvscore;
    RaggedColumn<Nucleotide> sequence;
    RaggedColumn<DiNucleotide> conformation;

    std::size_t size() const { return start.size(); }
    bool operator==(const Prediction&) const = default;
};

// Validated, immutable scan parameters.
struct Engine {
    static constexpr std::uint64_t MAX_MAXDN = 9223372036854775807ULL;

    std::uint64_t mindn;
    std::uint64_t maxdn;
    std::uint64_t context;
    double threshold;
    bool wrap;

    // mindn and maxdn must not be 0: callers refuse 0 before constructing.
    static std::expected<Engine, Error> create(std::uint64_t mindn, std::uint64_t maxdn,
                                               double threshold, bool wrap);

    // Reads the sequence and scans every start position.
    std::expected<Prediction, Error> predict(ByteSource& sequence) const;

    friend bool operator==(const Engine&, const Engine&) = default;
};

}  // namespace tavelin
