// State of the lookup suspension, shared by every thread without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct hostent;

namespace qvt {

// 1 or more: lookups are suspended. Never reset by start-up or clean-up.
extern std::atomic<int32_t> LookupFailureCount;
// Tick of the last counted failure; 0 after a reset.
extern std::atomic<uint32_t> LookupFailureTick;

// Quiet time after a counted failure before each call takes one step off.
inline constexpr uint32_t kLookupQuietMs = 60000;

// Host names are at most 255 bytes, each label at most 63.
inline constexpr std::size_t kMaxHostNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 63;

// QVT_gethostbyname and QVT_gethostbyaddr, which also tell (in *refused)
// whether the policy turned the lookup away unasked: lookups switched off or
// suspended. Such a refusal says nothing about the host, so the host cache
// does not remember it.
hostent* LookUpByName(const char* name, hostent* out, bool* refused);
hostent* LookUpByAddr(const char* addr, int len, int type, hostent* out, bool* refused);

}  // namespace qvt
