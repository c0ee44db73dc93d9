// Loopback sockets made through the interface.
#pragma once

#include "loopback_pair.h"
#include "qvt.h"

namespace qvt::testing {

// Ties the templates of loopback_pair.h to the interface's own functions, so the pairs and sockets
// a test gets from here go through the library. The members are constexpr function pointers, so
// Calls::bind(...) inside a template becomes a call of QVT_bind.
struct InterfaceCalls {
    static constexpr auto socket = &QVT_socket;
    static constexpr auto closesocket = &QVT_closesocket;
    static constexpr auto bind = &QVT_bind;
    static constexpr auto listen = &QVT_listen;
    static constexpr auto connect = &QVT_connect;
    static constexpr auto accept = &QVT_accept;
    static constexpr auto getsockname = &QVT_getsockname;
    static constexpr auto setsockopt = &QVT_setsockopt;
    static constexpr auto send = &QVT_send;
    static constexpr auto lastError = &QVT_getlasterror;
};

using TcpPair = BasicTcpPair<InterfaceCalls>;

inline uint16_t BoundPort(SOCKET s) { return LoopbackOf<InterfaceCalls>::boundPort(s); }
inline SOCKET BoundLoopbackSocket(int type) {
    return LoopbackOf<InterfaceCalls>::boundSocket(type);
}

}  // namespace qvt::testing
