// Loopback sockets for the socket-service tests, made through the service.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ws.h"

namespace qvt::testing {

// The service started for the test's lifetime.
struct WsStarted {
    WsStarted() { EXPECT_EQ(ws::startup(0x0202), 0); }
    ~WsStarted() { ws::cleanup(); }
};

inline sockaddr_in Loopback(uint16_t port = 0) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = WS_AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

inline sockaddr_in NameOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0) << ws::lastError();
    return a;
}

// A UDP socket bound to an ephemeral loopback port.
inline SOCKET BoundUdp() {
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = Loopback();
    EXPECT_EQ(ws::bind(s, Sa(a), sizeof a), 0) << ws::lastError();
    return s;
}

// A connected loopback TCP pair.
struct TcpPair {
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    TcpPair() {
        listener = ws::socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
        sockaddr_in a = Loopback();
        EXPECT_EQ(ws::bind(listener, Sa(a), sizeof a), 0);
        EXPECT_EQ(ws::listen(listener, WS_SOMAXCONN), 0);
        a = NameOf(listener);
        client = ws::socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
        EXPECT_EQ(ws::connect(client, Sa(a), sizeof a), 0) << ws::lastError();
        server = ws::accept(listener, nullptr, nullptr);
        EXPECT_NE(server, INVALID_SOCKET);
    }
    ~TcpPair() {
        for (SOCKET s : {listener, client, server}) {
            if (s != INVALID_SOCKET) ws::closesocket(s);
        }
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

inline WS_fd_set SetOf(std::initializer_list<SOCKET> members) {
    WS_fd_set set{};
    for (SOCKET s : members) set.fd_array[set.fd_count++] = s;
    return set;
}

}  // namespace qvt::testing
