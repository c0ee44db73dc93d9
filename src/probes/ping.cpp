// The ping dispatcher: the echo follows the kind of address, and a host that
// refuses raw sockets is asked over SNMP instead.
#include <cstring>

#include "frame/state.h"
#include "qvt.h"

namespace {

constexpr int kAddressSize = 16;

int PingIpx(const char* address, const unsigned char* mac, int tries, uint32_t timeoutMs,
            uint32_t* responseMs) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    if (int r = QVT_GetSocketInfoByMethod("diag", 0, &family, &type, &protocol, &port); r != 0)
        return r;
    // No socket means no answer, never "the device answered".
    const SOCKET s = QVT_socket(family, type, protocol);
    if (s == INVALID_SOCKET) return -1;
    unsigned char any[kAddressSize] = {};
    const auto family16 = static_cast<uint16_t>(family);
    std::memcpy(any, &family16, sizeof family16);
    if (QVT_bind(s, reinterpret_cast<const struct sockaddr*>(any), kAddressSize) != 0) {
        QVT_closesocket(s);
        return -1;
    }
    const int result = _QVT_diagping(s, address, mac, tries, timeoutMs, responseMs);
    QVT_closesocket(s);
    return result;
}

int PingInet(const char* address, const unsigned char* mac, int tries, uint32_t timeoutMs,
             uint32_t* responseMs) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    if (int r = QVT_GetSocketInfoByMethod("ping", 0, &family, &type, &protocol, &port); r != 0)
        return r;
    SOCKET s = QVT_socket(family, type, protocol);
    if (s != INVALID_SOCKET) {
        const int result = _QVT_icmpping(s, address, mac, tries, timeoutMs, responseMs);
        QVT_closesocket(s);
        return result;
    }
    if (int r = QVT_GetSocketInfoByMethod("snmpudp", 0, &family, &type, &protocol, &port); r != 0)
        return r;
    s = QVT_socket(family, type, protocol);
    if (s == INVALID_SOCKET) return -1;
    const int result =
        _QVT_snmpping(s, qvt::SnmpCommunity(), address, mac, tries, timeoutMs, responseMs);
    QVT_closesocket(s);
    return result;
}

}  // namespace

extern "C" QVT_API int QVT_ping(const char* address, const unsigned char* mac, int tries,
                                uint32_t timeoutMs, uint32_t* responseMs) {
    if (QVT_GetTokenType(address) == QVT_TOKEN_IPX)
        return PingIpx(address, mac, tries, timeoutMs, responseMs);
    return PingInet(address, mac, tries, timeoutMs, responseMs);
}
