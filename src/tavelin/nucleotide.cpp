/*
 * Converts between input bytes and nucleotide codes: a 256-entry table built at compile time
 * answers each byte with one lookup, and the way back writes uppercase letters, so the case of the
 * input is lost.
 */
#include "tavelin/nucleotide.hpp"

#include <array>

namespace tavelin {

namespace {
constexpr std::uint8_t NOT_A_NUCLEOTIDE = 0xFF;

constexpr std::array<std::uint8_t, 256> make_byte_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(NOT_A_NUCLEOTIDE);
    // A letter's place in these strings becomes its enum value, so their order must match
    // Nucleotide: G and g both give 2.
    const char upper[] = "ACGTN";
    const char lower[] = "acgtn";
    for (std::uint8_t code = 0; code < 5; ++code) {
        table[static_cast<unsigned char>(upper[code])] = code;
        table[static_cast<unsigned char>(lower[code])] = code;
    }
    return table;
}

constexpr auto BYTE_TABLE = make_byte_table();
}  // namespace

std::optional<Nucleotide> nucleotide_from_byte(std::uint8_t byte) {
    const std::uint8_t code = BYTE_TABLE[byte];
    if (code == NOT_A_NUCLEOTIDE) return std::nullopt;
    return static_cast<Nucleotide>(code);
}

std::string nucleotides_to_string(std::span<const Nucleotide> nucleotides) {
    std::string text(nucleotides.size(), '\0');
    for (std::size_t i = 0; i < nucleotides.size(); ++i) text[i] = nucleotide_letter(nucleotides[i]);
    return text;
}

}  // namespace tavelin
