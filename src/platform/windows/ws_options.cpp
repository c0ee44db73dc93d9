// Socket options and ioctlsocket: Winsock's own, values as they are, after
// the checks of a caller's arguments.
#include <winsock2.h>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (optval == nullptr || optlen < 0) return fail(WSAEFAULT);
    if (::setsockopt(s, level, optname, optval, optlen) != 0) return failLast();
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (optval == nullptr || optlen == nullptr || *optlen < 0) return fail(WSAEFAULT);
    if (::getsockopt(s, level, optname, optval, optlen) != 0) return failLast();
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
