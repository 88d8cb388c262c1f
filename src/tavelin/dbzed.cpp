/*
 * Turns step energies into the factors exp(-E / RT), and maps nucleotide pairs to table columns
 * and conformations to text.
 */
#include "tavelin/dbzed.hpp"

#include <cmath>
#include <mutex>

namespace tavelin {

namespace {

constexpr double RT = 0.59004;

// Base ranks A 0, T 1, G 2, C 3, indexed by nucleotide code (A C G T).
constexpr std::size_t RANK[] = {0, 3, 2, 1};

EnergyTable EXPDBZED;
std::once_flag EXPDBZED_FILLED;

void fill_expdbzed() {
    for (std::size_t r = 0; r < ROWS; ++r) {
        for (std::size_t c = 0; c < CLASSES; ++c) {
            const double quotient = DBZED[r][c] / RT;
            EXPDBZED[r][c] = std::exp(-quotient);
        }
    }
}

}  // namespace

const EnergyTable& expdbzed() {
    // Threads that arrive during the first call wait for the fill to finish, so none reads a
    // half-filled table.
    std::call_once(EXPDBZED_FILLED, fill_expdbzed);
    return EXPDBZED;
}

std::size_t dinucleotide_class(Nucleotide first, Nucleotide second) {
    if (first == Nucleotide::N || second == Nucleotide::N) return N_CLASS;
    // G then A gives 4 * 2 + 0 = 8; pairs without N stay within 0 to 15, clear of N_CLASS.
    return 4 * RANK[static_cast<std::uint8_t>(first)] + RANK[static_cast<std::uint8_t>(second)];
}

const char* dinucleotide_text(DiNucleotide d) { return d == DiNucleotide::AS ? "AS" : "SA"; }

std::string conformation_to_string(std::span<const DiNucleotide> conformation) {
    std::string text;
    text.reserve(2 * conformation.size());
    for (const DiNucleotide d : conformation) text += dinucleotide_text(d);
    return text;
}

}  // namespace tavelin
