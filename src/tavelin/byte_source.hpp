#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "error/error.hpp"

namespace tavelin {

// Anything the sequence reader can pull bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills a prefix of `buffer`; 0 bytes means the end of the source.
    virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
};

// A caller's byte string, read in place; it cannot fail.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// An open file descriptor, read with read(2); the descriptor stays the caller's.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

private:
    int fd_;
};

}  // namespace tavelin
