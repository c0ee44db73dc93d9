// What the three echoes read of an answer. The ICMP echo parses the reply
// (own-request test, response-time tick); the SNMP and IPX echoes look only
// at the source. Each is checked against a plain reading of the formats, on
// an exactly sized copy so that any read past the datagram is caught.
//
// Input: identifier and sequence of the request (4 bytes), its tick count
// (4 bytes, least significant first), a mode byte, the answer's source and
// the destination (16-byte records), then the datagram. Mode bit 0 copies
// the request's identifier and sequence into the reply, bit 1 then repairs
// the reply's checksum; bit 2 gives the source the destination's port and
// IPv4 address, bit 3 its IPX node. They put well-formed replies and
// matching sources within the fuzzer's reach.
#include <cstdint>
#include <cstring>
#include <vector>

#include "probes/echo_skeleton.h"
#include "probes/probes.h"
#include "qvt.h"

namespace {

uint16_t ReferenceChecksum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2) {
        uint32_t word = p[i];
        if (i + 1 < n) word |= static_cast<uint32_t>(p[i + 1]) << 8;
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

struct Reading {
    bool own = false;
    bool wellFormed = false;
    uint32_t tick = 0;
};

// The reply's message begins after a plain 20-byte IPv4 header (first byte
// 0x45) or at once; only a datagram of 32 bytes or more is parsed.
Reading Reference(const unsigned char* d, size_t n, const unsigned char* request) {
    Reading r;
    const size_t at = n > 0 && d[0] == 0x45 ? 20 : 0;
    r.own = n >= at + 12 && std::memcmp(d + at, request, 12) == 0;
    if (n >= 32) {
        const unsigned char* m = d + at;
        if (m[0] == 0 && std::memcmp(m + 4, request + 4, 4) == 0 && ReferenceChecksum(m, 12) == 0) {
            r.wellFormed = true;
            r.tick = static_cast<uint32_t>(m[8]) | static_cast<uint32_t>(m[9]) << 8 |
                     static_cast<uint32_t>(m[10]) << 16 | static_cast<uint32_t>(m[11]) << 24;
        }
    }
    return r;
}

void CheckSourceTests(unsigned char* a, const unsigned char* b, uint8_t mode) {
    if (mode & 4) std::memcpy(a + 2, b + 2, 6);
    if (mode & 8) std::memcpy(a + 6, b + 6, 6);
    const auto* sa = reinterpret_cast<const struct sockaddr*>(a);
    const auto* sb = reinterpret_cast<const struct sockaddr*>(b);
    // SNMP (and ICMP): port and whole IPv4 address; nothing else counts.
    const bool inet = std::memcmp(a + 2, b + 2, 6) == 0;
    if (qvt::echo::SameInetPeer(sa, sb) != inet) __builtin_trap();
    // IPX: the six node bytes alone.
    const bool node = std::memcmp(a + 6, b + 6, 6) == 0;
    if (qvt::echo::SameIpxNode(sa, sb) != node) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHead = 9 + 32;
    if (size < kHead) return 0;
    unsigned char request[12] = {8, 0, 0, 0};
    std::memcpy(request + 4, data, 8);
    const uint16_t sum = ReferenceChecksum(request, 12);
    request[2] = static_cast<unsigned char>(sum & 0xFF);
    request[3] = static_cast<unsigned char>(sum >> 8);
    const uint8_t mode = data[8];

    unsigned char source[16], destination[16];
    std::memcpy(source, data + 9, 16);
    std::memcpy(destination, data + 25, 16);
    CheckSourceTests(source, destination, mode);

    const size_t n = size - kHead;
    std::vector<unsigned char> datagram(data + kHead, data + size);
    const size_t at = n > 0 && datagram[0] == 0x45 ? 20 : 0;
    if (n >= at + 12) {
        unsigned char* m = datagram.data() + at;
        if (mode & 1) std::memcpy(m + 4, request + 4, 4);
        if (mode & 2) {
            m[2] = m[3] = 0;
            const uint16_t s = ReferenceChecksum(m, 12);
            m[2] = static_cast<unsigned char>(s & 0xFF);
            m[3] = static_cast<unsigned char>(s >> 8);
        }
    }

    // An exact heap copy: ASan reports the first byte read beyond it.
    auto* exact = new char[n ? n : 1];
    if (n) std::memcpy(exact, datagram.data(), n);
    const int length = static_cast<int>(n);

    const Reading want = Reference(datagram.data(), n, request);
    if (qvt::echo::IsOwnIcmpRequest(exact, length, request) != want.own) __builtin_trap();
    uint32_t tick = 0xDEADBEEF;
    const bool wellFormed = qvt::echo::IcmpReplyTick(exact, length, request, &tick);
    if (wellFormed != want.wellFormed) __builtin_trap();
    if (wellFormed ? tick != want.tick : tick != 0xDEADBEEF) __builtin_trap();

    if (n <= 0xFFFF && qvt::ComputeInternetChecksum(exact, static_cast<uint16_t>(n)) !=
                           ReferenceChecksum(datagram.data(), n))
        __builtin_trap();
    delete[] exact;
    return 0;
}
