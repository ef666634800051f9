#pragma once

#include <cstddef>
#include <new>

namespace trelk {

// Stateless allocator for every owned numeric buffer: blocks start on an
// `Alignment` boundary and occupy whole `Alignment`-byte blocks, so SIMD loads
// that run to the end of the last cache line never leave the allocation.
template <class T, std::size_t Alignment>
struct AlignedAllocator {
    static_assert(Alignment >= alignof(T) && (Alignment & (Alignment - 1)) == 0,
                  "alignment must be a power of two no smaller than alignof(T)");

    using value_type = T;

    template <class U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    // Bytes actually requested for `n` elements. The vector has already
    // refused lengths beyond max_size(), so the multiplication cannot wrap;
    // the rounding is checked anyway because it adds to the product.
    static std::size_t rounded_bytes(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes > static_cast<std::size_t>(-1) - (Alignment - 1)) throw std::bad_alloc();
        return (bytes + Alignment - 1) / Alignment * Alignment;
    }

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(rounded_bytes(n), std::align_val_t{Alignment}));
    }

    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Alignment}); }

    template <class U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
};

}  // namespace trelk
