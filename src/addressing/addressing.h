// Addressing internals shared with other rooms.
#pragma once

#include <cstdint>

namespace qvt {

// Factory-default IPv4 address of the managed devices, as text. It lies in a
// documentation range that no interface of ours uses, so it never names a
// real host or neighbour.
inline constexpr const char* DefaultDeviceAddress = "203.0.113.254";

int IsDefaultOrZeroAddress(uint32_t addressNetOrder);  // 1 or 0

unsigned char* HexToBytes(unsigned char* dst, const char* text, int digits);
void BytesToHex(char* dst, const unsigned char* bytes, int count);
int IsAllZero(const unsigned char* bytes, int count);

void HostCacheRelease();  // first step of the final clean-up

// Row lookup of the method table without started test or port rules:
// family of the first row whose name matches (ignoring case), or -1.
int MethodFamily(const char* method);

}  // namespace qvt
