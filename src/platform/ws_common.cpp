// The parts of the socket service that both backends share: refusals made
// before any host call, the IPX stand-in's addresses, and the pure
// conversions (IPv4 texts, fd_set membership).
#include "platform/ws_common.h"

#include <cstdio>
#include <cstring>

#include "platform/seams_internal.h"

namespace qvt::ws {

namespace detail {

namespace {

// Packet types ride in the protocol number as NSPROTO_IPX + 0 to NSPROTO_IPX + 255; ipxRefusal
// tests that range and ipxPacketType takes the offset off again.
constexpr int kIpxPacketTypes = 256;

bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Gives -1 both for a non-digit and for a digit outside the base, so '8' ends an octal number.
// inet_addr then finds a character that is neither a dot nor an end, and "08" is refused.
int digitValue(char c, int base) {
    int d;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    } else {
        return -1;
    }
    return d < base ? d : -1;
}

thread_local char t_ntoa[16];

}  // namespace

// The fault seam is asked first, so a test can refuse even a good version. 0x0101 passes; 0x0100
// has a low byte of 0 and is refused.
int startupRefusal(uint16_t version) {
    if (const seams::SocketFaults* faults = seams::socketFaults();
        faults != nullptr && faults->startupError != 0) {
        return faults->startupError;
    }
    // Low byte major, high byte minor; every version from 1.0 on is served.
    return (version & 0xFF) == 0 ? WSAVERNOTSUPPORTED : 0;
}

// A family or type of -1 in the seam matches every socket. *code is written only when the answer
// is true.
bool faultRefuses(int family, int type, int* code) {
    const seams::SocketFaults* faults = seams::socketFaults();
    if (faults == nullptr || faults->refuseError == 0) return false;
    if (faults->refuseFamily != -1 && faults->refuseFamily != family) return false;
    if (faults->refuseType != -1 && faults->refuseType != type) return false;
    *code = faults->refuseError;
    return true;
}

// The order decides which code the caller sees: a stream socket asking for SPX hears that the
// protocol is unsupported, not the socket type.
int ipxRefusal(int type, int protocol) {
    if (seams::ipxNetwork() == nullptr) return WSAEAFNOSUPPORT;
    if (protocol == NSPROTO_SPX || protocol == NSPROTO_SPXII) return WSAEPROTONOSUPPORT;
    if (type != WS_SOCK_DGRAM) return WSAESOCKTNOSUPPORT;
    if (protocol != 0 && (protocol < NSPROTO_IPX || protocol >= NSPROTO_IPX + kIpxPacketTypes)) {
        return WSAEPROTONOSUPPORT;
    }
    return 0;
}

// Expects a protocol that ipxRefusal has let through; a non-zero one below NSPROTO_IPX would wrap
// to a huge value. Protocol 0 and NSPROTO_IPX itself both give type 0.
uint32_t ipxPacketType(int protocol) {
    return protocol == 0 ? 0u : static_cast<uint32_t>(protocol - NSPROTO_IPX);
}

// *out is written only on success, after every refusal has been ruled out.
int ipxToInet(const sockaddr* addr, int len, bool forBind, sockaddr_in* out) {
    if (len < kIpxSize) return WSAEFAULT;
    WS_sockaddr_ipx ipx;
    // Copied rather than cast, so the caller's record needs no particular alignment, and a longer
    // len still reads just kIpxSize bytes.
    std::memcpy(&ipx, addr, kIpxSize);
    if (ipx.sa_family != WS_AF_IPX) return WSAEAFNOSUPPORT;
    seams::IpxNetwork* net = seams::ipxNetwork();
    if (net == nullptr) return WSAEAFNOSUPPORT;
    // The IPX socket number goes to the seam in host order, while the address and port that come
    // back go into sockaddr_in unswapped and so must be in network order.
    uint16_t number = ntohs(ipx.sa_socket);
    uint32_t inAddr = 0;
    uint16_t inPort = 0;
    if (!net->toInet(ipx.sa_netnum, ipx.sa_nodenum, number, &inAddr, &inPort)) {
        // "Any local address" has no mapping of its own: the stand-in
        // network lives on loopback, and the port is chosen by the host.
        if (!forBind || !allZero(ipx.sa_netnum, 4) || !allZero(ipx.sa_nodenum, 6) || number != 0) {
            return WSAEADDRNOTAVAIL;
        }
        inAddr = htonl(INADDR_LOOPBACK);
        inPort = 0;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = inAddr;
    out->sin_port = inPort;
    return 0;
}

// Every refusal comes before the first write, so a failed call leaves both the buffer and *len as
// they were.
int ipxFromInet(const sockaddr_in& sin, sockaddr* addr, int* len) {
    if (addr == nullptr || len == nullptr || *len < kIpxSize) return WSAEFAULT;
    seams::IpxNetwork* net = seams::ipxNetwork();
    if (net == nullptr || sin.sin_family != AF_INET) return WSAEAFNOSUPPORT;
    WS_sockaddr_ipx ipx{};
    ipx.sa_family = WS_AF_IPX;
    uint16_t number = 0;
    if (!net->fromInet(sin.sin_addr.s_addr, sin.sin_port, ipx.sa_netnum, ipx.sa_nodenum,
                       &number)) {
        return WSAEADDRNOTAVAIL;
    }
    ipx.sa_socket = htons(number);
    // Zero the rest of a 16-byte record, as the inet form would be.
    int room = *len < kInetSize ? *len : kInetSize;
    // Clears no more than the caller's room: 14 bytes for *len 14, 16 for *len 28. It must precede
    // the copy, which fills the first 14 bytes and leaves any others zero.
    std::memset(addr, 0, static_cast<size_t>(room));
    std::memcpy(addr, &ipx, kIpxSize);
    *len = kIpxSize;
    return 0;
}

int hostByAddrRefusal(const char* addr, int len, int type) {
    if (addr == nullptr) return WSAEFAULT;
    if (type != WS_AF_INET) return WSAEAFNOSUPPORT;
    if (len != 4) return WSAEFAULT;
    return 0;
}

// The terminator counts towards the size: "host" needs a len of 5. A name that does not fit is not
// cut short, and the buffer stays untouched.
int copyHostName(const char* text, char* name, int len) {
    size_t n = std::strlen(text);
    if (n + 1 > static_cast<size_t>(len)) return WSAEFAULT;
    std::memcpy(name, text, n + 1);
    return 0;
}

}  // namespace detail

char* inet_ntoa(uint32_t addr) {
    // The bytes are printed in memory order, which for a network-order address is the reading
    // order on any host, so no swap is needed.
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);  // network order
    std::snprintf(detail::t_ntoa, sizeof detail::t_ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return detail::t_ntoa;
}

uint32_t inet_addr(const char* text) {
    using detail::digitValue;
    // "a.b.c.d", "a.b.c", "a.b" and "a", each part decimal, octal (0...) or
    // hexadecimal (0x...); the text ends at its end or at white space.
    if (text == nullptr) return WS_INADDR_NONE;
    uint32_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        // Each part must open with a decimal digit; this refuses an empty text, leading blanks,
        // "1..2" and a trailing dot.
        if (*p < '0' || *p > '9') return WS_INADDR_NONE;
        int base = 10;
        // The leading zero is consumed as the octal prefix. A lone "0" then has no digits left and
        // keeps the value 0, while "010" gives 8.
        if (*p == '0') {
            base = 8;
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
                // Without this test a bare "0x" would pass as 0.
                if (digitValue(*p, 16) < 0) return WS_INADDR_NONE;
            }
        }
        // 64 bits wide, so a step past 0xFFFFFFFF is seen by the check below instead of wrapping.
        uint64_t v = 0;
        for (int d; (d = digitValue(*p, base)) >= 0; ++p) {
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            if (v > 0xFFFFFFFFu) return WS_INADDR_NONE;
        }
        // Must come before the store: a fifth part would land beyond the array.
        if (count == 4) return WS_INADDR_NONE;
        parts[count++] = static_cast<uint32_t>(v);
        if (*p != '.') break;
        ++p;
    }
    if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' &&
        *p != '\f') {
        return WS_INADDR_NONE;
    }
    uint32_t v = 0;
    switch (count) {
        case 1:
            v = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return WS_INADDR_NONE;
            v = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return WS_INADDR_NONE;
            v = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        default:
            for (int i = 0; i < 4; ++i) {
                if (parts[i] > 0xFF) return WS_INADDR_NONE;
            }
            v = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
    }
    return htonl(v);
}

int fdIsSet(SOCKET s, const WS_fd_set* set) {
    if (set == nullptr) return 0;
    // Clamped, so that a count larger than the array cannot lead the search past its end.
    uint32_t count = set->fd_count < WS_FD_SETSIZE ? set->fd_count : WS_FD_SETSIZE;
    for (uint32_t i = 0; i < count; ++i) {
        if (set->fd_array[i] == s) return 1;
    }
    return 0;
}

}  // namespace qvt::ws
