// The IPX stand-in's addresses: the interface's IPX record <-> the loopback
// UDP address the IPX network seam maps it to.
#include <winsock2.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/windows/ws_internal.h"

namespace qvt::ws::detail {

namespace {

int ipxIn(const sockaddr* addr, int len, bool forBind, HostAddr* out) {
    std::memset(&out->ss, 0, sizeof out->ss);
    out->len = sizeof(sockaddr_in);
    return ipxToInet(addr, len, forBind, reinterpret_cast<sockaddr_in*>(&out->ss));
}

}  // namespace

int addrIn(uint32_t f, const sockaddr* addr, int len, bool forBind, HostAddr* out) {
    if (addr == nullptr) return WSAEFAULT;
    // Tested before the length check below, because an IPX record has a size of its own that
    // kInetSize says nothing about.
    if (f & kIpx) return ipxIn(addr, len, forBind, out);
    if (len < kInetSize) return WSAEFAULT;
    uint16_t family;
    // Copied out rather than read through a cast, as the caller's record need not be aligned.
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
    // Copies the family's own size, not len: extra bytes from the caller are ignored, and the rest
    // of ss stays zero.
    std::memcpy(&out->ss, addr, static_cast<size_t>(out->len));
    return 0;
}

int ipxOut(const sockaddr_storage& ss, sockaddr* addr, int* len) {
    if (addr == nullptr || len == nullptr || *len < kIpxSize) return WSAEFAULT;
    if (ss.ss_family != AF_INET) return WSAEAFNOSUPPORT;
    return ipxFromInet(reinterpret_cast<const sockaddr_in&>(ss), addr, len);
}

bool isLocalAddress(uint32_t addr) {
    uint32_t host = ntohl(addr);
    if (host == INADDR_ANY || (host >> 24) == 127) return true;
    ULONG size = 0;
    // The first call only asks for the size; any other outcome leaves the answer to the bind.
    if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return true;
    std::vector<unsigned char> room(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(room.data());
    // When the table cannot be read, the bind itself decides.
    if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return true;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        // Both sides are in network order, hence addr and not host.
        if (table->table[i].dwAddr == addr) return true;
    }
    return false;
}

}  // namespace qvt::ws::detail
