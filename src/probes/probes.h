// Internals of the device probes room, shared by the MAC-addressed send and
// the echoes.
#pragma once

#include <cstdint>

namespace qvt {

inline constexpr int kMacLength = 6;

// dst: at least 18 bytes; gets "00-0A-FF-12-34-56" for those six bytes.
void FormatMacText(char* dst, const unsigned char* mac);
// 0 when the neighbour entry and the route are in place, -1 on failure.
int ArpRouteAdd(const char* deviceAddress, const unsigned char* mac);
int ArpRouteRemove(const char* deviceAddress);  // 0 always

// Device address text and MAC of the last setup; read and written only under
// ArpRouteLock, never cleared.
struct ArpRouteEntry {
    char address[16];
    unsigned char mac[kMacLength];
};
extern ArpRouteEntry LastArpRoute;

}  // namespace qvt
