#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>

#include "platform/seams_internal.h"
#include "platform/ws.h"

namespace qvt {

namespace {

// An exhausted heap is the reason of the call that meets it.
void* Exhausted() {
    ws::setLastError(WSAENOBUFS);  // as ENOMEM maps
    return nullptr;
}

}  // namespace

void* memAlloc(std::size_t size) {
    if (seams::allocationShouldFail()) return Exhausted();
    void* block = std::malloc(size == 0 ? 1 : size);
    return block ? block : Exhausted();
}

void* memCalloc(std::size_t count, std::size_t size) {
    if (seams::allocationShouldFail()) return Exhausted();
    void* block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    return block ? block : Exhausted();
}

void* memRealloc(void* block, std::size_t size) {
    if (seams::allocationShouldFail()) return Exhausted();
    void* grown = std::realloc(block, size == 0 ? 1 : size);
    return grown ? grown : Exhausted();
}

void memFree(void* block) { std::free(block); }

char* memStrdup(const char* text) {
    std::size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(memAlloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

}  // namespace qvt
