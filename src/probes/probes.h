// Internals of the device probes room, shared by the MAC-addressed send and
// the echoes.
#pragma once

#include <cstdint>

namespace qvt {

inline constexpr int kMacLength = 6;

// dst: at least 18 bytes; gets "00-0A-FF-12-34-56" for those six bytes.
void FormatMacText(char* dst, const unsigned char* mac);
int ArpRouteRemove(const char* deviceAddress);  // 0 always

// Device address text and MAC of the last setup; read and written only under
// ArpRouteLock, never cleared.
struct ArpRouteEntry {
    char address[16];
    unsigned char mac[kMacLength];
};
extern ArpRouteEntry LastArpRoute;

}  // namespace qvt

// ---- Echoes ------------------------------------------------------------------

#include <atomic>
#include <cstddef>

namespace qvt {

// Internet checksum (RFC 1071) with the first byte of each pair as the low
// byte: store the result low byte first.
uint16_t ComputeInternetChecksum(const void* bytes, uint16_t length);

// Numbers of the ICMP echoes, advanced by each echo that builds a request.
extern std::atomic<uint16_t> EchoIdentifier;
extern std::atomic<uint16_t> EchoSequence;

// The SNMP GetNext request for 0.1 under a community: its length in bytes, or
// 0 when the community is too long for any request.
std::size_t SnmpRequestLength(std::size_t communityLength);
// Writes the request into dst (SnmpRequestLength bytes); returns that length.
std::size_t BuildSnmpRequest(unsigned char* dst, const char* community,
                             std::size_t communityLength);

}  // namespace qvt
