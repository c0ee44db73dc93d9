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

// Closes the probe engine's sockets: the final clean-up's last use of the
// socket service.
void ProbeEngineRelease();

}  // namespace qvt

// ---- Echoes ------------------------------------------------------------------

#include <atomic>
#include <cstddef>

namespace qvt {

// Internet checksum (RFC 1071) with the first byte of each pair as the low
// byte: store the result low byte first.
uint16_t ComputeInternetChecksum(const void* bytes, uint16_t length);

// The 12-byte ICMP echo request: type 8, code 0, checksum, identifier and
// sequence in network order, then a 32-bit stamp least significant byte
// first. IcmpStamp reads that stamp back from a 12-byte message.
inline constexpr int kIcmpEchoSize = 12;
void BuildIcmpEchoRequest(unsigned char* dst, uint16_t identifier, uint16_t sequence,
                          uint32_t stamp);
uint32_t IcmpStamp(const unsigned char* message);
// The ping's request: advances EchoIdentifier and EchoSequence, stamps the
// tick count; returns that tick.
uint32_t NextPingRequest(unsigned char* dst);

// Numbers of the ICMP echoes, advanced by each echo that builds a request.
extern std::atomic<uint16_t> EchoIdentifier;
extern std::atomic<uint16_t> EchoSequence;

// The SNMP GetNext request for 0.1 under a community: its length in bytes, or
// 0 when the community is too long for any request. A request-id other than
// 0 (at most 0x7FFFFFFF) is written in four bytes.
std::size_t SnmpRequestLength(std::size_t communityLength, uint32_t requestId = 0);
// Writes the request into dst (SnmpRequestLength bytes); returns that length.
std::size_t BuildSnmpRequest(unsigned char* dst, const char* community,
                             std::size_t communityLength, uint32_t requestId = 0);

// Reads an SNMP message: the request-id of its PDU and its first variable
// binding as texts (dotted OID; the value as decimal, text or hex). False
// when the bytes are no SNMP message. Texts are cut to their sizes.
bool ReadSnmpMessage(const unsigned char* data, std::size_t length, uint32_t* requestId,
                     char* oid, std::size_t oidSize, char* value, std::size_t valueSize);

// The IPX echo of the ping on a socket of its own: the result of QVT_ping.
int PingIpx(const char* address, const unsigned char* mac, int tries, uint32_t timeoutMs,
            uint32_t* responseMs);

// Next number for the engine's own requests (echo identifier and sequence,
// SNMP request-id): never 0, below 0x80000000.
uint32_t NextProbeTag();

}  // namespace qvt
