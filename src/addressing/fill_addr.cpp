// Filling a 16-byte socket address from an address text, a family and a port.
#include <cstring>

#include "addressing/addressing.h"
#include "addressing/ascii_text.h"
#include "frame/state.h"
#include "platform/errors.h"
#include "qvt.h"

// Turns an address text, a family and a port into a 16-byte socket address record. The entry point
// clears the record and writes the family, then hands the text to an IPv4 or IPX helper that fills
// only the address part. The port goes in last, once the helper has succeeded. Failures return -1.
static_assert(sizeof(struct sockaddr) == 16, "the socket address record is 16 bytes");
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in fills the whole record");
static_assert(sizeof(WS_sockaddr_ipx) <= 16, "the IPX form fits the record");

namespace {

constexpr std::size_t kIpxTextLength = 21;  // 8 digits, separator, 12 digits

int FillInet(const char* text, struct sockaddr_in* in) {
    uint32_t address;
    if (QVT_GetTokenType(text) == QVT_TOKEN_IPV4) {
        // The platform cannot tell the broadcast text from a bad one.
        if (std::strcmp(text, "255.255.255.255") == 0) {
            // All bits are set, so the value is the same in either byte order and needs no swap.
            address = WS_INADDR_BROADCAST;
        } else if (std::strcmp(text, "0.0.0.0") == 0) {
            address = QVT_htonl(WS_INADDR_ANY);
        } else if (std::strcmp(text, "127.0.0.1") == 0) {
            address = QVT_htonl(WS_INADDR_LOOPBACK);
        } else {
            address = QVT_inet_addr(text);
            if (address == WS_INADDR_NONE) return qvt::errors::refuse(WSAHOST_NOT_FOUND);
        }
    } else if (qvt::ascii::EqualNoCase(text, "localhost")) {
        address = QVT_htonl(WS_INADDR_LOOPBACK);
    } else if (QVT_HostCacheRetrieval(nullptr, text, nullptr, 0, &address) != 0) {
        return -1;  // the retrieval has set the reason
    }
    std::memcpy(&in->sin_addr, &address, sizeof address);
    return 0;
}

int FillIpx(const char* text, WS_sockaddr_ipx* ipx) {
    // The length test comes first so that the reads from offset 9 stay inside the text; a
    // 13-character text is refused before any digit is converted.
    if (strnlen(text, kIpxTextLength) < kIpxTextLength ||
        !qvt::HexToBytes(ipx->sa_netnum, text, 8) ||
        !qvt::HexToBytes(ipx->sa_nodenum, text + 9, 12))
        return qvt::errors::refuse(WSAHOST_NOT_FOUND);
    return 0;
}

}  // namespace

extern "C" QVT_API int QVT_FillAddr(const char* text, int family, int port, struct sockaddr* addr) {
    if (!qvt::IsStarted()) return -1;
    if (!addr) return qvt::errors::refuse(WSAEFAULT);
    std::memset(addr, 0, sizeof(struct sockaddr));
    const auto family16 = static_cast<uint16_t>(family);
    std::memcpy(addr, &family16, sizeof family16);
    // Only the low 16 bits of the port survive: 80 is stored as bytes 00 50, and 65616 gives the
    // same.
    const auto netPort = static_cast<uint16_t>(QVT_htons(static_cast<uint16_t>(port)));

    if (family == WS_AF_INET) {
        auto* in = reinterpret_cast<struct sockaddr_in*>(addr);
        if (!text) return qvt::errors::refuse(WSAEFAULT);
        if (FillInet(text, in) != 0) return -1;
        in->sin_port = netPort;
        return 0;
    }
    if (family == WS_AF_IPX) {
        auto* ipx = reinterpret_cast<WS_sockaddr_ipx*>(addr);
        if (!text) return qvt::errors::refuse(WSAEFAULT);
        if (FillIpx(text, ipx) != 0) return -1;
        ipx->sa_socket = netPort;
        return 0;
    }
    // Any other family succeeds with just the family set; text and port are ignored, and the
    // remaining 14 bytes stay zero.
    return 0;
}
