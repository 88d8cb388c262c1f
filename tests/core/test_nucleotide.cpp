/*
 * Checks the byte-to-nucleotide mapping against a second, hand-written switch over all 256 byte
 * values, then pins the numeric codes, the one-byte size and the uppercase text form.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tavelin/nucleotide.hpp"

namespace tavelin {
namespace {

// Holds the expected answers apart from the library: ten letters in five upper and lower case
// pairs, with nullopt for the other 246 byte values.
std::optional<Nucleotide> expected_nucleotide(std::uint8_t byte) {
    switch (byte) {
        case 'A': case 'a': return Nucleotide::A;
        case 'C': case 'c': return Nucleotide::C;
        case 'G': case 'g': return Nucleotide::G;
        case 'T': case 't': return Nucleotide::T;
        case 'N': case 'n': return Nucleotide::N;
        default: return std::nullopt;
    }
}

TEST(Nucleotide, EveryByteMapsOnlyTheTenLetters) {
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned byte = 0; byte < 256; ++byte) {
        EXPECT_EQ(nucleotide_from_byte(static_cast<std::uint8_t>(byte)),
                  expected_nucleotide(static_cast<std::uint8_t>(byte)))
            << "byte " << byte;
    }
}

TEST(Nucleotide, CodesAndUppercaseLetters) {
    EXPECT_EQ(static_cast<int>(Nucleotide::A), 0);
    EXPECT_EQ(static_cast<int>(Nucleotide::C), 1);
    EXPECT_EQ(static_cast<int>(Nucleotide::G), 2);
    EXPECT_EQ(static_cast<int>(Nucleotide::T), 3);
    EXPECT_EQ(static_cast<int>(Nucleotide::N), 4);
    EXPECT_EQ(sizeof(Nucleotide), 1u);
    // A appears twice, at both ends, so the string must follow the order and repeats of the input.
    const std::vector<Nucleotide> all = {Nucleotide::A, Nucleotide::C, Nucleotide::G,
                                         Nucleotide::T, Nucleotide::N, Nucleotide::A};
    EXPECT_EQ(nucleotides_to_string(all), "ACGTNA");
    EXPECT_EQ(nucleotides_to_string({}), "");
}

}  // namespace
}  // namespace tavelin
