// Socket address records: the interface's 16-byte forms <-> the host's, with
// the IPX stand-in mapped through the IPX network seam.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/posix/ws_internal.h"

namespace qvt::ws::detail {

namespace {

// The whole of out->ss is zeroed first, so the bytes past the sockaddr_in that ipxToInet fills are
// defined. len arrives untested, because addrIn branches here before its own size test; a code
// from ipxToInet goes back unchanged.
int ipxIn(const sockaddr* addr, int len, bool forBind, HostAddr* out) {
    std::memset(&out->ss, 0, sizeof out->ss);
    out->len = sizeof(sockaddr_in);
    return ipxToInet(addr, len, forBind, reinterpret_cast<sockaddr_in*>(&out->ss));
}

int ipxOut(const sockaddr_storage& ss, sockaddr* addr, int* len) {
    // Room is tested before the family, so a short buffer gives WSAEFAULT whatever ss holds.
    if (*len < kIpxSize) return WSAEFAULT;
    if (ss.ss_family != AF_INET) return WSAEAFNOSUPPORT;
    return ipxFromInet(reinterpret_cast<const sockaddr_in&>(ss), addr, len);
}

}  // namespace

// kIpx comes first in all three address functions: such a socket is really a UDP one, but its
// caller deals in IPX records.
int addrSize(uint32_t f) {
    if (f & kIpx) return kIpxSize;
    if (f & kInet6) return kInet6Size;
    return kInetSize;
}

int addrIn(uint32_t f, const sockaddr* addr, int len, bool forBind, HostAddr* out) {
    if (addr == nullptr) return WSAEFAULT;
    if (f & kIpx) return ipxIn(addr, len, forBind, out);
    if (len < kInetSize) return WSAEFAULT;
    uint16_t family;
    std::memcpy(&family, addr, sizeof family);
    // The family is left in the caller's numbering and ss is not cleared, so only the first len
    // bytes count. A negative len was turned away above, which keeps the cast to size_t sound.
    if (f & kOtherFamily) {
        if (static_cast<size_t>(len) > sizeof out->ss) return WSAEFAULT;
        std::memcpy(&out->ss, addr, static_cast<size_t>(len));
        out->len = static_cast<socklen_t>(len);
        return 0;
    }
    std::memset(&out->ss, 0, sizeof out->ss);
    if (family == WS_AF_INET) {
        std::memcpy(&out->ss, addr, sizeof(sockaddr_in));  // same layout and family value
        out->len = sizeof(sockaddr_in);
        return 0;
    }
    if (family == WS_AF_INET6) {
        // The earlier test only vouched for an IPv4-sized record; this copy reads more.
        if (len < kInet6Size) return WSAEFAULT;
        std::memcpy(&out->ss, addr, sizeof(sockaddr_in6));
        // The copy brought the interface's family number along; the kernel needs its own.
        out->ss.ss_family = AF_INET6;
        out->len = sizeof(sockaddr_in6);
        return 0;
    }
    if (family == WS_AF_UNSPEC) {  // dissolves a datagram socket's association
        out->ss.ss_family = AF_UNSPEC;
        out->len = sizeof(sockaddr_in);
        return 0;
    }
    return WSAEAFNOSUPPORT;
}

// For IPv4 and IPv6 both the room and the family are settled before anything is written, so a
// failure leaves addr and *len as they were.
int addrOut(uint32_t f, const sockaddr_storage& ss, sockaddr* addr, int* len) {
    if (addr == nullptr || len == nullptr) return WSAEFAULT;
    if (f & kIpx) return ipxOut(ss, addr, len);
    switch (ss.ss_family) {
        case AF_INET:
        case AF_UNSPEC: {
            if (*len < kInetSize) return WSAEFAULT;
            sockaddr_in sin;
            // Edited in a local copy, so the caller's record need not be aligned for a
            // sockaddr_in.
            std::memcpy(&sin, &ss, sizeof sin);
            sin.sin_family = ss.ss_family == AF_INET ? WS_AF_INET : WS_AF_UNSPEC;
            std::memset(sin.sin_zero, 0, sizeof sin.sin_zero);
            std::memcpy(addr, &sin, kInetSize);
            *len = kInetSize;
            return 0;
        }
        case AF_INET6: {
            if (*len < kInet6Size) return WSAEFAULT;
            sockaddr_in6 sin6;
            std::memcpy(&sin6, &ss, sizeof sin6);
            sin6.sin6_family = WS_AF_INET6;
            std::memcpy(addr, &sin6, kInet6Size);
            *len = kInet6Size;
            return 0;
        }
        default:
            return WSAEAFNOSUPPORT;
    }
}

}  // namespace qvt::ws::detail
