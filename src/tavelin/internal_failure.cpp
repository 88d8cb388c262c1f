/*
 * Builds the out-of-range message in one place and throws it as an InternalFailure.
 */
#include "tavelin/internal_failure.hpp"

namespace tavelin {

void fail_index(std::size_t index, std::size_t size) {
    throw InternalFailure("index " + std::to_string(index) + " out of range for length " +
                          std::to_string(size));
}

}  // namespace tavelin
