// Loopback sockets made through a set of calls with the interface's
// signatures: the interface's own (loopback.h) or the socket service's (the
// platform tests). Calls names each call as a static member, and lastError.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_net.h"
#include "qvt.h"

namespace qvt::testing {

inline sockaddr_in LoopbackAddress(uint16_t port = 0) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = WS_AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

template <typename Calls>
struct LoopbackOf {
    // Port (host order) a bound socket got, 0 on failure.
    static uint16_t boundPort(SOCKET s) {
        sockaddr_in a;
        int len = sizeof a;
        if (Calls::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
        return ntohs(a.sin_port);
    }
    // A socket of the given type bound to 127.0.0.1 on a port the system picks.
    static SOCKET boundSocket(int type, int protocol = 0) {
        SOCKET s = Calls::socket(WS_AF_INET, type, protocol);
        if (s == INVALID_SOCKET) return s;
        sockaddr_in a = LoopbackAddress(0);
        if (Calls::bind(s, Sa(a), sizeof a) != 0) {
            Calls::closesocket(s);
            return INVALID_SOCKET;
        }
        return s;
    }
};

// A connected TCP pair over loopback, and the listener that accepted it;
// a step that fails is a test failure. Closes what is left at the end.
template <typename Calls>
struct BasicTcpPair {
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;

    // sendBuf/recvBuf: client's send and server's receive buffer, 0 = default.
    explicit BasicTcpPair(int sendBuf = 0, int recvBuf = 0) {
        listener = LoopbackOf<Calls>::boundSocket(WS_SOCK_STREAM, WS_IPPROTO_TCP);
        if (listener == INVALID_SOCKET) {
            failed("bound listener");
            return;
        }
        if (recvBuf > 0) {  // before listen, so the accepted socket inherits it
            Calls::setsockopt(listener, WS_SOL_SOCKET, WS_SO_RCVBUF,
                              reinterpret_cast<const char*>(&recvBuf), sizeof recvBuf);
        }
        if (Calls::listen(listener, WS_SOMAXCONN) != 0) {
            failed("listen");
            return;
        }
        sockaddr_in to = LoopbackAddress(LoopbackOf<Calls>::boundPort(listener));
        client = Calls::socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
        if (client == INVALID_SOCKET) {
            failed("client socket");
            return;
        }
        if (sendBuf > 0) {
            Calls::setsockopt(client, WS_SOL_SOCKET, WS_SO_SNDBUF,
                              reinterpret_cast<const char*>(&sendBuf), sizeof sendBuf);
        }
        if (Calls::connect(client, Sa(to), sizeof to) != 0) {
            failed("connect");
            return;
        }
        server = Calls::accept(listener, nullptr, nullptr);
        if (server == INVALID_SOCKET) failed("accept");
    }
    ~BasicTcpPair() {
        for (SOCKET* s : {&listener, &client, &server}) close(*s);
    }
    BasicTcpPair(const BasicTcpPair&) = delete;
    BasicTcpPair& operator=(const BasicTcpPair&) = delete;

    bool ok() const { return client != INVALID_SOCKET && server != INVALID_SOCKET; }
    void closeClient() { close(client); }
    void closeServer() { close(server); }
    // The server sends all of `data` (blocking).
    bool serverSend(const std::string& data, int flags = 0) const {
        return data.empty() ||
               Calls::send(server, data.data(), static_cast<int>(data.size()), flags) ==
                   static_cast<int>(data.size());
    }

private:
    static void close(SOCKET& s) {
        if (s != INVALID_SOCKET) Calls::closesocket(s);
        s = INVALID_SOCKET;
    }
    void failed(const char* step) {
        ADD_FAILURE() << "loopback pair: " << step << " failed, error " << Calls::lastError();
    }
};

}  // namespace qvt::testing
