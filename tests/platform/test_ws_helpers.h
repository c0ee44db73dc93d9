// Loopback sockets for the socket-service tests, made through the service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/ws.h"
#include "support/doubles.h"
#include "support/loopback_pair.h"

namespace qvt::testing {

// The service started for the test's lifetime.
struct WsStarted {
    WsStarted() { EXPECT_EQ(ws::startup(0x0202), 0); }
    ~WsStarted() { ws::cleanup(); }
};

using SocketFaultsInstalled = Installed<const seams::SocketFaults, seams::setSocketFaults>;

// The socket service's calls, for the loopback helpers.
struct ServiceCalls {
    static constexpr auto socket = &ws::socket;
    static constexpr auto closesocket = &ws::closesocket;
    static constexpr auto bind = &ws::bind;
    static constexpr auto listen = &ws::listen;
    static constexpr auto connect = &ws::connect;
    static constexpr auto accept = &ws::accept;
    static constexpr auto getsockname = &ws::getsockname;
    static constexpr auto setsockopt = &ws::setsockopt;
    static constexpr auto send = &ws::send;
    static constexpr auto lastError = &ws::lastError;
};

// A connected loopback TCP pair and its listener, made through the service.
using TcpPair = BasicTcpPair<ServiceCalls>;

inline sockaddr_in NameOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0) << ws::lastError();
    return a;
}

// A UDP socket bound to an ephemeral loopback port.
inline SOCKET BoundUdp() {
    SOCKET s = LoopbackOf<ServiceCalls>::boundSocket(WS_SOCK_DGRAM, WS_IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET) << ws::lastError();
    return s;
}

// A loopback port with nobody listening: bound, then closed.
inline uint16_t ClosedPort(int type = WS_SOCK_STREAM) {
    SOCKET s = LoopbackOf<ServiceCalls>::boundSocket(type);
    const uint16_t port = LoopbackOf<ServiceCalls>::boundPort(s);
    EXPECT_NE(port, 0) << ws::lastError();
    ws::closesocket(s);
    return port;
}

// What a call gave: its result and, when it failed, the last error.
struct Outcome {
    int result;
    int error;  // 0 when the call succeeded
    bool operator==(const Outcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.result << ", " << o.error << "}";
}
inline Outcome Did(int result) {
    return Outcome{result, result == SOCKET_ERROR ? ws::lastError() : 0};
}
inline Outcome Did(SOCKET s) {
    return Outcome{s == INVALID_SOCKET ? -1 : 0, s == INVALID_SOCKET ? ws::lastError() : 0};
}
constexpr Outcome Ok(int result = 0) { return Outcome{result, 0}; }
constexpr Outcome Fails(int code) { return Outcome{SOCKET_ERROR, code}; }

// A row of a table of cases: what is done, and what Winsock gives for it.
struct Case {
    const char* what;
    std::function<Outcome()> run;
    Outcome windows;
};
inline void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ws::setLastError(0);
        EXPECT_EQ(c.run(), c.windows) << c.what;
    }
}

// Waits (bounded) until s is readable; true when it is.
inline bool Readable(SOCKET s, int ms = 2000) {
    WS_fd_set r{};
    r.fd_array[r.fd_count++] = s;
    WS_timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ws::select(0, &r, nullptr, nullptr, &tv) == 1;
}

// A socket option as an int.
inline int IntOption(SOCKET s, int level, int name) {
    int v = -1, len = sizeof v;
    EXPECT_EQ(ws::getsockopt(s, level, name, reinterpret_cast<char*>(&v), &len), 0)
        << ws::lastError();
    return v;
}
inline int SetIntOption(SOCKET s, int level, int name, int v) {
    return ws::setsockopt(s, level, name, reinterpret_cast<const char*>(&v), sizeof v);
}

inline WS_fd_set SetOf(std::initializer_list<SOCKET> members) {
    WS_fd_set set{};
    for (SOCKET s : members) set.fd_array[set.fd_count++] = s;
    return set;
}

// An open handle of the host that is no socket (one end of a pipe), as a
// socket handle would carry it; closed at the end.
class NonSocketHandle {
public:
    NonSocketHandle() {
#if defined(_WIN32)
        if (::CreatePipe(&read_, &write_, nullptr, 0)) handle = reinterpret_cast<SOCKET>(read_);
#else
        if (::pipe(fds_) == 0) handle = static_cast<SOCKET>(fds_[0]) + 1;  // descriptor plus one
#endif
    }
    ~NonSocketHandle() {
#if defined(_WIN32)
        if (read_ != nullptr) ::CloseHandle(read_);
        if (write_ != nullptr) ::CloseHandle(write_);
#else
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
#endif
    }
    NonSocketHandle(const NonSocketHandle&) = delete;
    NonSocketHandle& operator=(const NonSocketHandle&) = delete;
    // Still open and working: a byte written comes out.
    bool works() const {
        char c = 0;
#if defined(_WIN32)
        DWORD n = 0;
        return ::WriteFile(write_, "x", 1, &n, nullptr) && n == 1 &&
               ::ReadFile(read_, &c, 1, &n, nullptr) && n == 1 && c == 'x';
#else
        return ::write(fds_[1], "x", 1) == 1 && ::read(fds_[0], &c, 1) == 1 && c == 'x';
#endif
    }
    SOCKET handle = INVALID_SOCKET;

private:
#if defined(_WIN32)
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
#else
    int fds_[2] = {-1, -1};
#endif
};

}  // namespace qvt::testing
