#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavelin {

enum class Nucleotide : std::uint8_t { A = 0, C = 1, G = 2, T = 3, N = 4 };

// A, C, G, T, N in either case; anything else is not a nucleotide.
std::optional<Nucleotide> nucleotide_from_byte(std::uint8_t byte);

inline constexpr char NUCLEOTIDE_LETTERS[] = {'A', 'C', 'G', 'T', 'N'};

constexpr char nucleotide_letter(Nucleotide n) { return NUCLEOTIDE_LETTERS[static_cast<std::uint8_t>(n)]; }

// Uppercase letters, one per nucleotide.
std::string nucleotides_to_string(std::span<const Nucleotide> nucleotides);

}  // namespace tavelin
