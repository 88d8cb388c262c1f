#pragma once

// Shared helpers of the core tests: sequences as byte sources, engines that
// must be valid, scripted byte sources and bit patterns.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/dbzed.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/nucleotide.hpp"
#include "tavelin/predictor/predictor.hpp"
#include "tavelin/ragged.hpp"

namespace tavelin::test {

inline std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }
inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string repeat(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

// A deterministic random sequence over `alphabet`.
inline std::string random_sequence(std::size_t length, std::uint64_t seed,
                                   std::string_view alphabet = "ACGT") {
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length, 'A');
    for (char& c : text) c = alphabet[pick(generator)];
    return text;
}

// One row of a ragged column, comparable and printable.
template <class T>
std::vector<T> vector_of(std::span<const T> row) {
    return {row.begin(), row.end()};
}

template <class T>
std::vector<std::vector<T>> rows_of(const RaggedColumn<T>& column) {
    std::vector<std::vector<T>> rows;
    for (std::size_t r = 0; r < column.size(); ++r) rows.push_back(vector_of(column[r]));
    return rows;
}

// An engine the test needs to exist; invalid parameters are a broken test.
inline Engine make_engine(std::uint64_t mindn, std::uint64_t maxdn, double threshold = 0.0,
                          bool wrap = false) {
    auto engine = Engine::create(mindn, maxdn, threshold, wrap);
    if (!engine) throw std::logic_error("test engine invalid: " + engine.error().to_string());
    return *engine;
}

inline std::expected<Input, Error> read_input(std::string_view text, std::uint64_t context,
                                              bool wrap) {
    MemorySource source(as_bytes(text));
    return Input::create(source, context, wrap);
}

inline std::expected<Prediction, Error> predict_text(const Engine& engine, std::string_view text) {
    MemorySource source(as_bytes(text));
    return engine.predict(source);
}

inline std::vector<Nucleotide> nucleotides_of(std::string_view text) {
    std::vector<Nucleotide> nucleotides;
    for (const char c : text) {
        const auto n = nucleotide_from_byte(static_cast<std::uint8_t>(c));
        if (!n) throw std::logic_error("not a nucleotide in test text");
        nucleotides.push_back(*n);
    }
    return nucleotides;
}

inline std::vector<DiNucleotide> conformation_of(std::string_view text) {
    std::vector<DiNucleotide> conformation;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        conformation.push_back(text.substr(i, 2) == "AS" ? DiNucleotide::AS : DiNucleotide::SA);
    }
    return conformation;
}

inline std::vector<std::size_t> classes_of(std::string_view text) {
    const auto nucleotides = nucleotides_of(text);
    std::vector<std::size_t> classes;
    for (std::size_t k = 0; k + 1 < nucleotides.size(); k += 2) {
        classes.push_back(dinucleotide_class(nucleotides[k], nucleotides[k + 1]));
    }
    return classes;
}

// The energy that the walk accumulates along one path, written per node: the
// AS child adds in single precision, the SA child starts from the AS child's
// round trip and adds in double, rounding once.
inline float path_energy(const std::vector<std::size_t>& classes, const std::vector<DiNucleotide>& path) {
    float energy = 0.0f;
    std::optional<DiNucleotide> previous;
    for (std::size_t k = 0; k < path.size(); ++k) {
        const std::size_t c = classes[k];
        const float e = static_cast<float>(DBZED[transition_row(DiNucleotide::AS, previous)][c]);
        if (path[k] == DiNucleotide::AS) {
            energy = energy + e;
        } else {
            const float round_trip = (energy + e) - e;
            energy = static_cast<float>(static_cast<double>(round_trip) +
                                        DBZED[transition_row(DiNucleotide::SA, previous)][c]);
        }
        previous = path[k];
    }
    return energy;
}

// A predictor prepared for maxdn = the steps of `window` and searched over
// them, as the literal scan does at one start position.
inline Predictor searched(std::string_view window) {
    const std::vector<std::size_t> classes = classes_of(window);
    const std::size_t maxdn = classes.size();
    Predictor predictor = Predictor::create();
    predictor.prepare(make_engine(1, maxdn));
    predictor.classes = classes;
    for (State& state : predictor.states) state.energy = search_sentinel(maxdn, true);
    predictor.energy = 0.0f;
    predictor.find_optimal_conformation(0, maxdn);
    return predictor;
}

// A byte source that plays a script: each step hands out some bytes (at most
// what the buffer holds per call) or fails with an I/O error. After the script
// the source is at its end. Records every buffer size it was offered.
class ScriptedSource final : public ByteSource {
public:
    using Step = std::variant<std::string, IoError>;

    explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        buffer_sizes.push_back(buffer.size());
        if (steps_.empty()) return 0;
        if (auto* error = std::get_if<IoError>(&steps_.front())) {
            IoError failure = *error;
            steps_.pop_front();
            return std::unexpected(std::move(failure));
        }
        auto& bytes = std::get<std::string>(steps_.front());
        const std::size_t count = std::min(bytes.size(), buffer.size());
        std::copy_n(bytes.begin(), count, buffer.begin());
        bytes.erase(0, count);
        if (bytes.empty()) steps_.pop_front();
        return count;
    }

    std::size_t steps_left() const { return steps_.size(); }
    std::vector<std::size_t> buffer_sizes;

private:
    std::deque<Step> steps_;
};

// Rows equal column by column, scores compared by their bits.
inline void expect_same_rows(const Prediction& actual, const Prediction& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(actual.start, expected.start);
    EXPECT_EQ(actual.end, expected.end);
    EXPECT_EQ(rows_of(actual.sequence), rows_of(expected.sequence));
    EXPECT_EQ(rows_of(actual.conformation), rows_of(expected.conformation));
    for (std::size_t row = 0; row < actual.size(); ++row) {
        EXPECT_EQ(bits(actual.tvscore[row]), bits(expected.tvscore[row])) << "row " << row;
    }
}

// The same for long scans: stops at the first row that differs, named with `label`.
inline void expect_same_rows(const Prediction& got, const Prediction& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(got.start[r], want.start[r]) << label << " row " << r;
        ASSERT_EQ(got.end[r], want.end[r]) << label << " start " << want.start[r];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.tvscore[r]),
                  std::bit_cast<std::uint64_t>(want.tvscore[r]))
            << label << " start " << want.start[r];
        ASSERT_TRUE(std::ranges::equal(got.sequence[r], want.sequence[r]))
            << label << " start " << want.start[r];
        ASSERT_TRUE(std::ranges::equal(got.conformation[r], want.conformation[r]))
            << label << " start " << want.start[r];
    }
}

// Appends the rows of `part` to `whole`, as a stream's consumer would.
inline void append_rows(Prediction& whole, Prediction&& part) {
    for (std::size_t row = 0; row < part.size(); ++row) {
        whole.start.push_back(part.start[row]);
        whole.end.push_back(part.end[row]);
        whole.tvscore.push_back(part.tvscore[row]);
        whole.sequence.append(part.sequence[row]);
        whole.conformation.append(part.conformation[row]);
    }
}

}  // namespace tavelin::test
