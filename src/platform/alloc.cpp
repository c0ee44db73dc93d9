#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>

#include "platform/seams_internal.h"

namespace qvt {

void* memAlloc(std::size_t size) {
    if (seams::allocationShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* memCalloc(std::size_t count, std::size_t size) {
    if (seams::allocationShouldFail()) return nullptr;
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* memRealloc(void* block, std::size_t size) {
    if (seams::allocationShouldFail()) return nullptr;
    return std::realloc(block, size == 0 ? 1 : size);
}

void memFree(void* block) { std::free(block); }

char* memStrdup(const char* text) {
    std::size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(memAlloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

}  // namespace qvt
