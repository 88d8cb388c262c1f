#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tavelin/nucleotide.hpp"

namespace tavelin {

// Conformation of one dinucleotide step.
enum class DiNucleotide : std::uint8_t { AS = 0, SA = 1 };

inline constexpr std::size_t ROWS = 4;
inline constexpr std::size_t CLASSES = 17;
inline constexpr std::size_t N_CLASS = 16;

using EnergyTable = std::array<std::array<double, CLASSES>, ROWS>;

// Step energies by transition row (keep AS, keep SA, switch to AS, switch to SA)
// and dinucleotide class.
inline constexpr EnergyTable DBZED = {{
    {4.4, 6.2, 3.4, 5.2, 2.5, 4.4, 1.4, 3.3, 3.3, 5.2, 2.4, 4.2, 1.4, 3.4, 0.66, 2.4, 4.26},
    {4.4, 2.5, 3.3, 1.4, 6.2, 4.4, 5.2, 3.4, 3.4, 1.4, 2.4, 0.66, 5.2, 3.3, 4.2, 2.4, 4.26},
    {6.2, 6.2, 5.2, 5.2, 6.2, 6.2, 5.2, 5.2, 5.2, 5.2, 4.0, 4.0, 5.2, 5.2, 4.0, 4.0, 4.26},
    {6.2, 6.2, 5.2, 5.2, 6.2, 6.2, 5.2, 5.2, 5.2, 5.2, 4.0, 4.0, 5.2, 5.2, 4.0, 4.0, 4.26},
}};

// Boltzmann factors of DBZED, filled once per process on first use.
const EnergyTable& expdbzed();

std::size_t dinucleotide_class(Nucleotide first, Nucleotide second);

// Row of a step given its own conformation and its predecessor's (none for
// the first step of a window, which is priced as continuing its own).
constexpr std::size_t transition_row(DiNucleotide current, std::optional<DiNucleotide> previous) {
    if (!previous || *previous == current) return current == DiNucleotide::AS ? 0 : 1;
    return current == DiNucleotide::AS ? 2 : 3;
}

const char* dinucleotide_text(DiNucleotide d);

// Two letters per step, no separator.
std::string conformation_to_string(std::span<const DiNucleotide> conformation);

}  // namespace tavelin
