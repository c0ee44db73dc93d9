// select() over Winsock's own fd_set, announced on every member so that
// closesocket in another thread wakes it.
#include <winsock2.h>

#include <optional>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

constexpr int kMaxEntries = 3 * WS_FD_SETSIZE;

struct Members {
    Sock socks[kMaxEntries];
    int n = 0;
};

// Every member a socket; 0 or a WSA code.
int gather(WS_fd_set* const sets[3], Members* m) {
    for (int k = 0; k < 3; ++k) {
        const WS_fd_set* set = sets[k];
        if (set == nullptr) continue;
        if (set->fd_count > WS_FD_SETSIZE) return WSAEINVAL;
        for (u_int i = 0; i < set->fd_count; ++i) {
            SOCKET s = set->fd_array[i];
            if (impossibleHandle(s) || !lookUp(s, &m->socks[m->n])) return WSAENOTSOCK;
            ++m->n;
        }
    }
    return 0;
}

struct WaitingOnAll {
    std::optional<Waiting> members[kMaxEntries];
    explicit WaitingOnAll(const Members& m) {
        for (int i = 0; i < m.n; ++i) members[i].emplace(m.socks[i]);
    }
};

}  // namespace

int select(int nfds, WS_fd_set* readfds, WS_fd_set* writefds, WS_fd_set* exceptfds,
           const WS_timeval* timeout) {
    if (!ready()) return SOCKET_ERROR;
    WS_fd_set* const sets[3] = {readfds, writefds, exceptfds};
    Members m;
    if (int code = gather(sets, &m); code != 0) return fail(code);
    // Nothing to wait for, with or without an end: Winsock refuses.
    if (m.n == 0) return fail(WSAEINVAL);
    // Winsock's prototype takes the time-out as writable; it does not write it.
    WS_timeval wait{};
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
        wait = *timeout;
    }
    // The zero-wait check that every transfer pass makes announces nothing.
    std::optional<WaitingOnAll> waiting;
    if (timeout == nullptr || wait.tv_sec != 0 || wait.tv_usec != 0) waiting.emplace(m);
    int r = ::select(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &wait : nullptr);
    if (r == SOCKET_ERROR) return failLast();
    return r;
}

}  // namespace qvt::ws
