// Socket address records: the interface's 16-byte forms <-> the host's, with
// the IPX stand-in mapped through the IPX network seam.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/seams_internal.h"
#include "platform/posix/ws_internal.h"

namespace qvt::ws::detail {

namespace {

constexpr int kInetSize = 16;  // sizeof(sockaddr) on Winsock
constexpr int kInet6Size = 28;
constexpr int kIpxSize = 14;

bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

int ipxIn(const sockaddr* addr, int len, bool forBind, HostAddr* out) {
    if (len < kIpxSize) return WSAEFAULT;
    WS_sockaddr_ipx ipx;
    std::memcpy(&ipx, addr, kIpxSize);
    if (ipx.sa_family != WS_AF_IPX) return WSAEAFNOSUPPORT;
    seams::IpxNetwork* net = seams::ipxNetwork();
    if (net == nullptr) return WSAEAFNOSUPPORT;
    uint16_t number = ntohs(ipx.sa_socket);
    uint32_t inAddr = 0;
    uint16_t inPort = 0;
    if (!net->toInet(ipx.sa_netnum, ipx.sa_nodenum, number, &inAddr, &inPort)) {
        // "Any local address" has no mapping of its own: the stand-in
        // network lives on loopback, and the port is chosen by the kernel.
        if (!forBind || !allZero(ipx.sa_netnum, 4) || !allZero(ipx.sa_nodenum, 6) || number != 0) {
            return WSAEADDRNOTAVAIL;
        }
        inAddr = htonl(INADDR_LOOPBACK);
        inPort = 0;
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&out->ss);
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = inAddr;
    sin->sin_port = inPort;
    out->len = sizeof *sin;
    return 0;
}

int ipxOut(const sockaddr_storage& ss, sockaddr* addr, int* len) {
    if (*len < kIpxSize) return WSAEFAULT;
    seams::IpxNetwork* net = seams::ipxNetwork();
    if (net == nullptr || ss.ss_family != AF_INET) return WSAEAFNOSUPPORT;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    WS_sockaddr_ipx ipx{};
    ipx.sa_family = WS_AF_IPX;
    uint16_t number = 0;
    if (!net->fromInet(sin->sin_addr.s_addr, sin->sin_port, ipx.sa_netnum, ipx.sa_nodenum,
                       &number)) {
        return WSAEADDRNOTAVAIL;
    }
    ipx.sa_socket = htons(number);
    // Zero the rest of a 16-byte record, as the inet form would be.
    int room = *len < kInetSize ? *len : kInetSize;
    std::memset(addr, 0, static_cast<size_t>(room));
    std::memcpy(addr, &ipx, kIpxSize);
    *len = kIpxSize;
    return 0;
}

}  // namespace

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
        if (len < kInet6Size) return WSAEFAULT;
        std::memcpy(&out->ss, addr, sizeof(sockaddr_in6));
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

int addrOut(uint32_t f, const sockaddr_storage& ss, sockaddr* addr, int* len) {
    if (addr == nullptr || len == nullptr) return WSAEFAULT;
    if (f & kIpx) return ipxOut(ss, addr, len);
    switch (ss.ss_family) {
        case AF_INET:
        case AF_UNSPEC: {
            if (*len < kInetSize) return WSAEFAULT;
            sockaddr_in sin;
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
