// select() over Winsock's own fd_set, announced on every member so that
// closesocket in another thread wakes it.
#include <winsock2.h>

#include <optional>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

constexpr int kMaxEntries = 3 * WS_FD_SETSIZE;

struct WaitingOnAll {
    std::optional<Waiting> members[kMaxEntries];
    int n = 0;
    void add(const WS_fd_set* set) {
        if (set == nullptr) return;
        for (u_int i = 0; i < set->fd_count && i < WS_FD_SETSIZE && n < kMaxEntries; ++i) {
            members[n++].emplace(set->fd_array[i]);
        }
    }
};

bool zeroTime(const WS_timeval* timeout) {
    return timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0;
}

}  // namespace

int select(int nfds, WS_fd_set* readfds, WS_fd_set* writefds, WS_fd_set* exceptfds,
           const WS_timeval* timeout) {
    if (!ready()) return SOCKET_ERROR;
    // The zero-wait check that every transfer pass makes announces nothing.
    std::optional<WaitingOnAll> waiting;
    if (!zeroTime(timeout)) {
        waiting.emplace();
        waiting->add(readfds);
        waiting->add(writefds);
        waiting->add(exceptfds);
    }
    // Winsock's prototype takes the time-out as writable; it does not write it.
    WS_timeval wait{};
    if (timeout != nullptr) wait = *timeout;
    int r = ::select(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &wait : nullptr);
    if (r == SOCKET_ERROR) return failLast();
    return r;
}

int fdIsSet(SOCKET s, const WS_fd_set* set) {
    if (set == nullptr) return 0;
    u_int count = set->fd_count < WS_FD_SETSIZE ? set->fd_count : WS_FD_SETSIZE;
    for (u_int i = 0; i < count; ++i) {
        if (set->fd_array[i] == s) return 1;
    }
    return 0;
}

}  // namespace qvt::ws
