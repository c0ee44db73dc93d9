// State of the lookup suspension, shared by every thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvt {

// 1 or more: lookups are suspended. Never reset by start-up or clean-up.
extern std::atomic<int32_t> LookupFailureCount;
// Tick of the last counted failure; 0 after a reset.
extern std::atomic<uint32_t> LookupFailureTick;

// Quiet time after a counted failure before each call takes one step off.
inline constexpr uint32_t kLookupQuietMs = 60000;

}  // namespace qvt
