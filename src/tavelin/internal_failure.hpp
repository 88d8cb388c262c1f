#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavelin {

// A broken internal invariant. Only the Python layer's entry guard catches it.
class InternalFailure : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void fail_index(std::size_t index, std::size_t size);

}  // namespace tavelin
