// The IPX stand-in's addresses: the interface's IPX record <-> the loopback
// UDP address the IPX network seam maps it to.
#include <winsock2.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/seams_internal.h"
#include "platform/windows/ws_internal.h"

namespace qvt::ws::detail {

namespace {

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
        // network lives on loopback, and the port is chosen by the host.
        if (!forBind || !allZero(ipx.sa_netnum, 4) || !allZero(ipx.sa_nodenum, 6) || number != 0) {
            return WSAEADDRNOTAVAIL;
        }
        inAddr = htonl(INADDR_LOOPBACK);
        inPort = 0;
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&out->ss);
    std::memset(&out->ss, 0, sizeof out->ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = inAddr;
    sin->sin_port = inPort;
    out->len = sizeof *sin;
    return 0;
}

}  // namespace

int addrIn(uint32_t f, const sockaddr* addr, int len, bool forBind, HostAddr* out) {
    if (addr == nullptr) return WSAEFAULT;
    if (f & kIpx) return ipxIn(addr, len, forBind, out);
    if (len < kInetSize) return WSAEFAULT;
    uint16_t family;
    std::memcpy(&family, addr, sizeof family);
    std::memset(&out->ss, 0, sizeof out->ss);
    switch (family) {
        case WS_AF_INET:
        case WS_AF_UNSPEC:  // dissolves a datagram socket's association
            out->len = kInetSize;
            break;
        case WS_AF_INET6:
            if (len < kInet6Size) return WSAEFAULT;
            out->len = kInet6Size;
            break;
        default:
            return WSAEAFNOSUPPORT;
    }
    std::memcpy(&out->ss, addr, static_cast<size_t>(out->len));
    return 0;
}

int ipxOut(const sockaddr_storage& ss, sockaddr* addr, int* len) {
    if (addr == nullptr || len == nullptr || *len < kIpxSize) return WSAEFAULT;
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

bool isLocalAddress(uint32_t addr) {
    uint32_t host = ntohl(addr);
    if (host == INADDR_ANY || (host >> 24) == 127) return true;
    ULONG size = 0;
    if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return true;
    std::vector<unsigned char> room(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(room.data());
    // When the table cannot be read, the bind itself decides.
    if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return true;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (table->table[i].dwAddr == addr) return true;
    }
    return false;
}

}  // namespace qvt::ws::detail
