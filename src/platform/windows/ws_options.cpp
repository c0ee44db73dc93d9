// Socket options and ioctlsocket: Winsock's own, values as they are.
#include <winsock2.h>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!ready()) return SOCKET_ERROR;
    if (::setsockopt(s, level, optname, optval, optlen) != 0) return failLast();
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (!ready()) return SOCKET_ERROR;
    if (::getsockopt(s, level, optname, optval, optlen) != 0) return failLast();
    return 0;
}

int ioctlsocket(SOCKET s, int32_t cmd, uint32_t* argp) {
    if (!ready()) return SOCKET_ERROR;
    if (argp == nullptr) return fail(WSAEFAULT);
    u_long arg = *argp;
    if (::ioctlsocket(s, cmd, &arg) != 0) return failLast();
    *argp = static_cast<uint32_t>(arg);
    return 0;
}

}  // namespace qvt::ws
