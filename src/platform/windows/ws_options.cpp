// Socket options and ioctlsocket: Winsock's own, values as they are, after
// the checks of a caller's arguments. The interface's shapes hold on every
// host: a BOOL is read as far as given and reported in four bytes, a record
// shorter than its option needs is a fault.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

struct Shape {
    int level;
    int name;
    int least;  // bytes a value needs: fewer is a fault
    bool boolean;
    bool integer;  // an int that may be given in fewer bytes
};

constexpr Shape kShapes[] = {
    {WS_SOL_SOCKET, WS_SO_DEBUG, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_ACCEPTCONN, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_REUSEADDR, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_KEEPALIVE, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_DONTROUTE, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_BROADCAST, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_OOBINLINE, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_DONTLINGER, 1, true, true},
    {WS_SOL_SOCKET, WS_SO_LINGER, static_cast<int>(sizeof(WS_linger)), false, false},
    {WS_SOL_SOCKET, WS_SO_SNDBUF, 1, false, true},
    {WS_SOL_SOCKET, WS_SO_RCVBUF, 1, false, true},
    {WS_SOL_SOCKET, WS_SO_SNDTIMEO, 4, false, false},
    {WS_SOL_SOCKET, WS_SO_RCVTIMEO, 4, false, false},
    {WS_SOL_SOCKET, WS_SO_ERROR, 4, false, false},
    {WS_SOL_SOCKET, WS_SO_TYPE, 4, false, false},
    {WS_IPPROTO_IP, WS_IP_HDRINCL, 1, true, true},
    {WS_IPPROTO_IP, WS_IP_TOS, 1, false, true},
    {WS_IPPROTO_IP, WS_IP_TTL, 1, false, true},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_IF, 4, false, false},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_TTL, 1, false, true},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_LOOP, 1, true, true},
    {WS_IPPROTO_IP, WS_IP_ADD_MEMBERSHIP, static_cast<int>(sizeof(WS_ip_mreq)), false, false},
    {WS_IPPROTO_IP, WS_IP_DROP_MEMBERSHIP, static_cast<int>(sizeof(WS_ip_mreq)), false, false},
    {WS_IPPROTO_TCP, WS_TCP_NODELAY, 1, true, true},
};

const Shape* shapeOf(int level, int name) {
    for (const Shape& s : kShapes) {
        if (s.level == level && s.name == name) return &s;
    }
    return nullptr;  // IP_OPTIONS and what Winsock alone knows: as they are
}

// Little-endian, as far as the caller gave it (a one-byte BOOL is common).
int32_t readInt(const char* optval, int optlen) {
    uint32_t v = 0;
    int n = optlen < 4 ? optlen : 4;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(optval[i]);
    return static_cast<int32_t>(v);
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (optval == nullptr || optlen < 0) return fail(WSAEFAULT);
    const Shape* shape = shapeOf(level, optname);
    if (shape != nullptr && optlen < shape->least) return fail(WSAEFAULT);
    int32_t v = 0;
    if (shape != nullptr && shape->integer) {
        v = readInt(optval, optlen);
        if (shape->boolean) v = v != 0 ? 1 : 0;
        optval = reinterpret_cast<const char*>(&v);
        optlen = sizeof v;
    }
    if (::setsockopt(s, level, optname, optval, optlen) != 0) return failLast();
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (optval == nullptr || optlen == nullptr || *optlen < 0) return fail(WSAEFAULT);
    const Shape* shape = shapeOf(level, optname);
    if (shape == nullptr || !shape->boolean) {
        if (shape != nullptr && *optlen < 4) return fail(WSAEFAULT);
        if (::getsockopt(s, level, optname, optval, optlen) != 0) return failLast();
        return 0;
    }
    if (*optlen < 4) return fail(WSAEFAULT);
    // Some hosts give a BOOL in one byte: the interface's is four.
    int32_t v = 0;
    int len = sizeof v;
    if (::getsockopt(s, level, optname, reinterpret_cast<char*>(&v), &len) != 0) return failLast();
    int32_t on = readInt(reinterpret_cast<const char*>(&v), len) != 0 ? 1 : 0;
    std::memcpy(optval, &on, sizeof on);
    *optlen = sizeof on;
    return 0;
}

int ioctlsocket(SOCKET s, int32_t cmd, uint32_t* argp) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (argp == nullptr) return fail(WSAEFAULT);
    // The three commands of the interface; Winsock's others stay out of reach.
    if (cmd != WS_FIONBIO && cmd != WS_FIONREAD && cmd != WS_SIOCATMARK) return fail(WSAEINVAL);
    u_long arg = *argp;
    if (::ioctlsocket(s, cmd, &arg) != 0) return failLast();
    *argp = static_cast<uint32_t>(arg);
    return 0;
}

}  // namespace qvt::ws
