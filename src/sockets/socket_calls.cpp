// The socket calls: each refuses before start-up, then hands the call to the
// socket service unchanged. send and recv poll for an exceptional condition
// first, as the interface has always done.
#include "frame/state.h"
#include "platform/errors.h"
#include "platform/ws.h"
#include "qvt.h"

namespace {

// Non-zero when the socket has an exceptional condition pending (urgent data,
// a failed connect) or the poll itself failed. Only the first entry of the set
// is used, so the rest is left unset.
inline int PollException(SOCKET s) {
    WS_fd_set except;
    except.fd_count = 1;
    except.fd_array[0] = s;
    const WS_timeval zero{0, 0};
    return qvt::ws::select(0, nullptr, nullptr, &except, &zero);
}

// Whether the poll refuses the transfer. A condition found is no failure of
// the service, so it gets its reason here: a connect that failed leaves no
// peer (the service's WSAENOTCONN); urgent data blocks ordinary transfers.
bool TransferRefused(SOCKET s) {
    const int polled = PollException(s);
    if (polled <= 0) return polled != 0;  // a failed poll has set its code
    struct sockaddr peer;
    int length = static_cast<int>(sizeof peer);
    if (qvt::ws::getpeername(s, &peer, &length) == 0) qvt::ws::setLastError(WSAEOPNOTSUPP);
    return true;
}

}  // namespace

extern "C" {

int QVT_shutdown(SOCKET s, int how) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::shutdown(s, how);
}

SOCKET QVT_socket(int family, int type, int protocol) {
    if (!qvt::IsStarted()) return INVALID_SOCKET;
    return qvt::ws::socket(family, type, protocol);
}

int QVT_closesocket(SOCKET s) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::closesocket(s);
}

int QVT_send(SOCKET s, const char* buf, int len, int flags) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    if (len < 1) return qvt::errors::refuse(WSAEINVAL);
    int sent = 0;
    while (sent < len) {
        if (TransferRefused(s)) return SOCKET_ERROR;
        int n = qvt::ws::send(s, buf + sent, len - sent, flags);
        if (n <= 0) break;
        sent += n;
    }
    return sent == 0 ? SOCKET_ERROR : sent;
}

int _QVT_sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to,
                int tolen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::sendto(s, buf, len, flags, to, tolen);
}

int QVT_recv(SOCKET s, char* buf, int len, int flags) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    if (TransferRefused(s)) return SOCKET_ERROR;
    return qvt::ws::recv(s, buf, len, flags);
}

int QVT_recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::recvfrom(s, buf, len, flags, from, fromlen);
}

int QVT_listen(SOCKET s, int backlog) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::listen(s, backlog);
}

SOCKET QVT_accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    if (!qvt::IsStarted()) return INVALID_SOCKET;
    return qvt::ws::accept(s, addr, addrlen);
}

int QVT_connect(SOCKET s, const struct sockaddr* addr, int addrlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::connect(s, addr, addrlen);
}

int QVT_bind(SOCKET s, const struct sockaddr* addr, int addrlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::bind(s, addr, addrlen);
}

int QVT_select(int nfds, WS_fd_set* readfds, WS_fd_set* writefds, WS_fd_set* exceptfds,
               const WS_timeval* timeout) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::select(nfds, readfds, writefds, exceptfds, timeout);
}

int QVT_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::getsockopt(s, level, optname, optval, optlen);
}

int QVT_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::setsockopt(s, level, optname, optval, optlen);
}

// No started test: the socket service refuses by itself when it is not running.
int QVT_ioctlsocket(SOCKET s, int32_t cmd, uint32_t* argp) {
    return qvt::ws::ioctlsocket(s, cmd, argp);
}

int QVT_getpeername(SOCKET s, struct sockaddr* addr, int* addrlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::getpeername(s, addr, addrlen);
}

int QVT_getsockname(SOCKET s, struct sockaddr* addr, int* addrlen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::getsockname(s, addr, addrlen);
}

// -1 before start-up tells a refusal of the library from a platform error.
int QVT_getlasterror(void) {
    if (!qvt::IsStarted()) return -1;
    return qvt::ws::lastError();
}

}  // extern "C"
