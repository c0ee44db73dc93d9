// The one allocator of the library. Every heap block the library owns comes
// from here, so tests can fail the Nth allocation (seams::failAllocationAfter)
// and walk every "memory exhausted" path.
#pragma once

#include <cstddef>

namespace qvt {

// Null when exhausted (or failed on purpose); the last error is then
// WSAENOBUFS.
void* memAlloc(std::size_t size);
void* memCalloc(std::size_t count, std::size_t size);
void* memRealloc(void* block, std::size_t size);  // null: block unchanged
void memFree(void* block);
char* memStrdup(const char* text);  // null when exhausted

}  // namespace qvt

#include <limits>
#include <new>
#include <string>
#include <vector>

namespace qvt {

// A standard-library allocator over memAlloc, so that strings and vectors are
// within reach of the allocation seam too. Exhaustion throws std::bad_alloc,
// which every user catches before the interface.
template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = memAlloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { memFree(p); }
    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
template <typename T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace qvt
