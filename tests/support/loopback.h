// Loopback sockets made through the interface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "qvt.h"

namespace qvt::testing {

inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = WS_AF_INET;
    a.sin_port = static_cast<uint16_t>(QVT_htons(port));
    a.sin_addr.s_addr = QVT_htonl(WS_INADDR_LOOPBACK);
    return a;
}

// Port (host order) a bound socket got, 0 on failure.
inline uint16_t BoundPort(SOCKET s) {
    sockaddr_in a;
    int len = sizeof a;
    if (QVT_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return static_cast<uint16_t>(QVT_ntohs(a.sin_port));
}

// A socket of the given type bound to 127.0.0.1 on a port the system picks.
inline SOCKET BoundLoopbackSocket(int type) {
    SOCKET s = QVT_socket(WS_AF_INET, type, 0);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in a = LoopbackAddress(0);
    if (QVT_bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        QVT_closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A connected TCP pair over loopback; closes what is left at the end.
struct TcpPair {
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;

    // sendBuf/recvBuf: client's send and server's receive buffer, 0 = default.
    explicit TcpPair(int sendBuf = 0, int recvBuf = 0) {
        SOCKET listener = BoundLoopbackSocket(WS_SOCK_STREAM);
        if (listener == INVALID_SOCKET) return;
        if (recvBuf > 0) {  // before listen, so the accepted socket inherits it
            QVT_setsockopt(listener, WS_SOL_SOCKET, WS_SO_RCVBUF,
                           reinterpret_cast<const char*>(&recvBuf), sizeof recvBuf);
        }
        sockaddr_in to = LoopbackAddress(BoundPort(listener));
        client = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
        if (sendBuf > 0) {
            QVT_setsockopt(client, WS_SOL_SOCKET, WS_SO_SNDBUF,
                           reinterpret_cast<const char*>(&sendBuf), sizeof sendBuf);
        }
        if (QVT_listen(listener, 1) == 0 &&
            QVT_connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            server = QVT_accept(listener, nullptr, nullptr);
        }
        QVT_closesocket(listener);
    }
    ~TcpPair() {
        if (client != INVALID_SOCKET) QVT_closesocket(client);
        if (server != INVALID_SOCKET) QVT_closesocket(server);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    bool ok() const { return client != INVALID_SOCKET && server != INVALID_SOCKET; }
};

}  // namespace qvt::testing
