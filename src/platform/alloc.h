// The one allocator of the library. Every heap block the library owns comes
// from here, so tests can fail the Nth allocation (seams::failAllocationAfter)
// and walk every "memory exhausted" path.
#pragma once

#include <cstddef>

namespace qvt {

void* memAlloc(std::size_t size);  // null when exhausted (or failed on purpose)
void* memCalloc(std::size_t count, std::size_t size);
void* memRealloc(void* block, std::size_t size);  // null: block unchanged
void memFree(void* block);
char* memStrdup(const char* text);  // null when exhausted

}  // namespace qvt
