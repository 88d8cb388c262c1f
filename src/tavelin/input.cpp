/*
 * Turns a byte source into validated nucleotides plus a number of window start positions, then
 * hands out slices of them. Reading comes first, because the cyclic extension needs the final
 * length L. A circular sequence then gets context - 1 extra nucleotides, so span serves linear and
 * circular input alike without wrapping an index.
 */
#include "tavelin/input.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "tavelin/internal_failure.hpp"

namespace tavelin {

namespace {

std::expected<std::vector<Nucleotide>, Error> read_nucleotides(ByteSource& source) {
    std::vector<Nucleotide> nucleotides;
    nucleotides.reserve(8);
    std::array<std::uint8_t, Input::READ_BUFFER_SIZE> buffer;
    for (;;) {
        auto count = source.read(buffer);
        if (!count) {
            // An interrupted read is retried and keeps the nucleotides gathered so far.
            if (count.error().is_interrupted()) continue;
            return std::unexpected(errors::ReadFailed{std::move(count.error())});
        }
        if (*count == 0) return nucleotides;
        if (*count > buffer.size()) throw InternalFailure("byte source overran its buffer");
        for (std::size_t i = 0; i < *count; ++i) {
            const auto n = nucleotide_from_byte(buffer[i]);
            if (!n) return std::unexpected(errors::InvalidNucleotide{buffer[i]});
            nucleotides.push_back(*n);
        }
    }
}

}  // namespace

std::expected<Input, Error> Input::create(ByteSource& source, std::uint64_t context, bool wrap) {
    if (context == 0) throw InternalFailure("window context must be positive");
    auto read = read_nucleotides(source);
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<Nucleotide> nucleotides = std::move(*read);

    const std::uint64_t length = nucleotides.size();
    const std::uint64_t k = context - 1;
    if (!wrap) {
        // With context 4, ten nucleotides give 7 positions and three give 0; the comparison keeps
        // the unsigned subtraction from wrapping.
        const std::uint64_t positions = length > k ? length - k : 0;
        return Input(std::move(nucleotides), context, positions);
    }
    // An empty circle has nothing to repeat: with filled at 0 the copy loop below would never
    // advance.
    if (length == 0) return Input(std::move(nucleotides), context, 0);
    // k itself may exceed the limit (maxdn near 2^63), so test it before subtracting.
    if (k > MAX_EXTENDED_LENGTH || length > MAX_EXTENDED_LENGTH - k) {
        return std::unexpected(errors::SequenceTooLong{});
    }
    const std::uint64_t extended = length + k;
    // Past max_size, reserve would throw std::length_error instead of the promised std::bad_alloc.
    if (extended > nucleotides.max_size()) throw std::bad_alloc();
    // Exactly L + k in one step: resize alone may double the capacity.
    nucleotides.reserve(extended);
    nucleotides.resize(extended);
    // Doubling copies of the prefix: the same as appending index i mod L for
    // i = 0 .. k - 1, because every copy starts at a multiple of L.
    std::uint64_t filled = length;
    while (filled < extended) {
        // Copying at most filled elements keeps source and destination apart. With L = 3 and k =
        // 7, filled goes 3, 6, 10.
        const std::uint64_t count = std::min(filled, extended - filled);
        std::copy_n(nucleotides.begin(), count, nucleotides.begin() + filled);
        filled += count;
    }
    return Input(std::move(nucleotides), context, length);
}

std::span<const Nucleotide> Input::span(std::uint64_t start, std::uint64_t end) const {
    if (start > end || end > positions_) {
        throw InternalFailure("span [" + std::to_string(start) + ", " + std::to_string(end) +
                              ") outside the " + std::to_string(positions_) + " start positions");
    }
    if (positions_ == 0) return nucleotides_;
    // The last window starts at end - 1 and reaches context - 1 further: with context 4, span(2,
    // 5) covers indices 2 to 7.
    const std::uint64_t stop = end + (context_ - 1);
    if (stop < end || stop > nucleotides_.size()) fail_index(stop, nucleotides_.size());
    return std::span<const Nucleotide>(nucleotides_).subspan(start, stop - start);
}

}  // namespace tavelin
