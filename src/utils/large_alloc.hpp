#pragma once
// An allocator for large tables that are read at random: blocks of 2 MiB and more are aligned to 2 MiB
// and, where the system offers it, asked to be backed by huge pages, so that random reads stop missing
// the TLB at nearly every access.

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarnwick {

template <class T>
struct LargeTableAllocator {
    using value_type = T;
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;

    LargeTableAllocator() = default;
    template <class U>
    LargeTableAllocator(const LargeTableAllocator<U> &) noexcept {}

    T *allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGE) return std::allocator<T>().allocate(n);
        const size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void *p = std::aligned_alloc(HUGE_PAGE, rounded);
        if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages the table works the same
#endif
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) noexcept {
        if (n * sizeof(T) < HUGE_PAGE) {
            std::allocator<T>().deallocate(p, n);
        } else {
            std::free(p);
        }
    }
    template <class U>
    bool operator==(const LargeTableAllocator<U> &) const noexcept {
        return true;
    }
};

}  // namespace tarnwick
