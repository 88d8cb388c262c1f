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

// Checked element access where an index could leave its buffer.
template <class Container>
decltype(auto) checked_at(Container& container, std::size_t index) {
    if (index >= container.size()) fail_index(index, container.size());
    return container[index];
}

}  // namespace tavelin
