// Ready-made listening and connected sockets from a method, an address text
// and a port. Every failure closes what it created, so nothing is left open.
#include <cstdint>

#include "qvt.h"

namespace {

struct MethodParams {
    int32_t family = 0;
    int32_t type = 0;
    int32_t protocol = 0;
};

bool LookUpMethod(const char* method, MethodParams* p) {
    int32_t tablePort = 0;  // the caller's port is used instead
    return QVT_GetSocketInfoByMethod(method, 0, &p->family, &p->type, &p->protocol, &tablePort) ==
           0;
}

// Closing keeps the reason of the failure that led here: a successful close
// leaves the thread's last error as it was.
SOCKET CloseAndFail(SOCKET s) {
    QVT_closesocket(s);
    return INVALID_SOCKET;
}

}  // namespace

extern "C" QVT_API SOCKET QVT_SetupListenSocket(const char* method, int port, int nonBlocking) {
    MethodParams m;
    if (!LookUpMethod(method, &m)) return INVALID_SOCKET;
    struct sockaddr addr;
    if (QVT_FillAddr("0.0.0.0", m.family, port, &addr) != 0) return INVALID_SOCKET;
    SOCKET s = QVT_socket(m.family, m.type, m.protocol);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    if (nonBlocking) {
        uint32_t on = 1;
        if (QVT_ioctlsocket(s, WS_FIONBIO, &on) != 0) return CloseAndFail(s);
    }
    if (QVT_bind(s, &addr, sizeof addr) != 0) return CloseAndFail(s);
    return s;
}

extern "C" QVT_API SOCKET QVT_SetupUDPListenSocket(int port, int nonBlocking) {
    return QVT_SetupListenSocket("udp", port, nonBlocking);
}

extern "C" QVT_API SOCKET QVT_SetupTCPListenSocket(int port, int nonBlocking) {
    SOCKET s = QVT_SetupListenSocket("tcp", port, nonBlocking);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    if (QVT_listen(s, WS_SOMAXCONN) == SOCKET_ERROR) return CloseAndFail(s);
    return s;
}

extern "C" QVT_API SOCKET QVT_SetupConnectSocket(const char* method, const char* address,
                                                 int port) {
    if (!address) address = "localhost";
    MethodParams m;
    if (!LookUpMethod(method, &m)) return INVALID_SOCKET;
    struct sockaddr addr;
    if (QVT_FillAddr(address, m.family, port, &addr) != 0) return INVALID_SOCKET;
    SOCKET s = QVT_socket(m.family, m.type, m.protocol);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    if (QVT_connect(s, &addr, sizeof addr) == SOCKET_ERROR) return CloseAndFail(s);
    return s;
}

extern "C" QVT_API SOCKET QVT_SetupTCPConnectSocket(const char* address, int port) {
    return QVT_SetupConnectSocket("tcp", address, port);
}

extern "C" QVT_API SOCKET QVT_SetupUDPConnectSocket(const char* address, int port) {
    return QVT_SetupConnectSocket("udp", address, port);
}
