#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace tavelin {

// Asks for huge pages over the whole 2 MB pages of a vector's reserved
// storage: filling hundreds of megabytes of rows otherwise takes a page fault
// every 4 KB. Only a hint; nothing changes where it is not taken.
template <class T>
void advise_huge_pages(const std::vector<T>& v) {
#ifdef __linux__
    constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t last = first + v.capacity() * sizeof(T);
    const std::uintptr_t from = (first + HUGE - 1) / HUGE * HUGE;
    const std::uintptr_t to = last / HUGE * HUGE;
    if (v.data() != nullptr && from < to) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#else
    (void)v;
#endif
}

// Rows of varying length stored end to end: one buffer of items and one of
// row ends, so that a row costs no allocation of its own.
template <class T>
class RaggedColumn {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }

    std::span<const T> operator[](std::size_t row) const {
        const std::size_t first = row == 0 ? 0 : ends_[row - 1];
        return {items_.data() + first, ends_[row] - first};
    }
    std::span<const T> back() const { return (*this)[size() - 1]; }

    // `row` may be a row of this column.
    void append(std::span<const T> row) {
        const std::less<const T*> before;
        if (!row.empty() && !before(row.data(), items_.data()) &&
            before(row.data(), items_.data() + items_.size())) {
            // Growing the buffer would move the row out from under the copy.
            const std::vector<T> copy(row.begin(), row.end());
            append(copy);
            return;
        }
        const std::size_t first = items_.size();
        items_.insert(items_.end(), row.begin(), row.end());
        try {
            ends_.push_back(items_.size());
        } catch (...) {
            items_.resize(first);  // no orphan items for the next row to take in
            throw;
        }
    }

    // Every row of `other`, after these.
    void extend(const RaggedColumn& other) {
        if (&other == this) {
            const RaggedColumn copy = other;
            extend(copy);
            return;
        }
        const std::size_t rows = ends_.size();
        const std::uint64_t offset = items_.size();
        ends_.insert(ends_.end(), other.ends_.begin(), other.ends_.end());
        try {
            items_.insert(items_.end(), other.items_.begin(), other.items_.end());
        } catch (...) {
            ends_.resize(rows);
            throw;
        }
        for (std::size_t r = rows; r < ends_.size(); ++r) ends_[r] += offset;
    }

    void reserve(std::size_t rows, std::size_t items) {
        ends_.reserve(rows);
        items_.reserve(items);
    }
    void advise_huge_pages() const {
        tavelin::advise_huge_pages(items_);
        tavelin::advise_huge_pages(ends_);
    }

    void clear() {
        ends_.clear();
        items_.clear();
    }

    bool operator==(const RaggedColumn&) const = default;

private:
    std::vector<T> items_;
    std::vector<std::uint64_t> ends_;
};

}  // namespace tavelin
