/*
 * Fills a caller's buffer from memory or from a descriptor, where one call may return fewer bytes
 * than the buffer holds.
 */
#include "tavelin/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tavelin {

std::expected<std::size_t, IoError> MemorySource::read(std::span<std::uint8_t> buffer) {
    // Once the bytes run out the difference is 0, so each later call returns 0 again.
    const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

std::expected<std::size_t, IoError> FdSource::read(std::span<std::uint8_t> buffer) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count < 0) return std::unexpected(IoError::from_os(errno));
    return static_cast<std::size_t>(count);
}

}  // namespace tavelin
