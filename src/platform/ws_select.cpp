// select() over the interface's fd_set layout, built on ppoll() so that any
// descriptor number works.
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"
#include "platform/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

enum SetKind { kRead = 0, kWrite = 1, kExcept = 2 };

constexpr int kMaxEntries = 3 * WS_FD_SETSIZE;
constexpr int64_t kNsPerSec = 1000000000;

int64_t nowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

timespec toTimespec(int64_t ns) {
    if (ns < 0) ns = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return ts;
}

// What one poll answer means for one set entry. *ignore: the entry reports a
// condition this set does not show, and would keep the poll from waiting.
bool isReady(SetKind kind, short revents, int fd, bool* ignore) {
    *ignore = false;
    if (revents == 0) return false;
    switch (kind) {
        case kRead:
            return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        case kWrite: {
            uint32_t f = facts(fd);
            if (f & kConnectPending) {
                // A failed connect shows in the exception set only.
                if (revents & (POLLERR | POLLHUP)) {
                    *ignore = true;
                    return false;
                }
                if (revents & POLLOUT) {
                    dropFacts(fd, kConnectPending);
                    return true;
                }
                return false;
            }
            return (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        }
        case kExcept: {
            if (revents & POLLPRI) return true;
            uint32_t f = facts(fd);
            if (f & kConnectPending) {
                if (revents & (POLLERR | POLLHUP)) return true;
                if (revents & POLLOUT) dropFacts(fd, kConnectPending);
                return false;
            }
            *ignore = (revents & (POLLERR | POLLHUP)) != 0;
            return false;
        }
    }
    return false;
}

}  // namespace

int select(int nfds, WS_fd_set* readfds, WS_fd_set* writefds, WS_fd_set* exceptfds,
           const WS_timeval* timeout) {
    (void)nfds;
    if (!ready()) return SOCKET_ERROR;
    WS_fd_set* sets[3] = {readfds, writefds, exceptfds};
    if (readfds == nullptr && writefds == nullptr && exceptfds == nullptr) {
        return fail(WSAEINVAL);
    }
    pollfd pfds[kMaxEntries];
    uint8_t kinds[kMaxEntries];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
        WS_fd_set* set = sets[k];
        if (set == nullptr) continue;
        if (set->fd_count > WS_FD_SETSIZE) return fail(WSAEINVAL);
        for (uint32_t i = 0; i < set->fd_count; ++i) {
            int fd = fdOf(set->fd_array[i]);
            uint32_t f = facts(fd);
            if (f == 0) return fail(WSAENOTSOCK);
            short events = POLLIN;
            if (k == kWrite) {
                events = POLLOUT;
            } else if (k == kExcept) {
                // Urgent data; and the outcome of a pending connect.
                events = static_cast<short>(POLLPRI | ((f & kConnectPending) ? POLLOUT : 0));
            }
            pfds[n] = pollfd{fd, events, 0};
            kinds[n] = static_cast<uint8_t>(k);
            ++n;
        }
    }
    int64_t deadline = 0;
    bool zeroWait = false;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
        int64_t wait = static_cast<int64_t>(timeout->tv_sec) * kNsPerSec +
                       static_cast<int64_t>(timeout->tv_usec) * 1000;
        zeroWait = wait == 0;
        if (!zeroWait) deadline = nowNs() + wait;
    } else if (n == 0) {
        return fail(WSAEINVAL);  // nothing to wait for, and no end
    }

    bool readyAt[kMaxEntries];
    int total = 0;
    for (;;) {
        timespec ts{0, 0};
        timespec* tsp = nullptr;
        if (timeout != nullptr) {
            if (!zeroWait) ts = toTimespec(deadline - nowNs());
            tsp = &ts;
        }
        // poll() with 0 is the cheaper call for the zero-wait check that
        // every QVT_send/QVT_recv pass makes.
        int r = zeroWait ? ::poll(n > 0 ? pfds : nullptr, static_cast<nfds_t>(n), 0)
                         : ::ppoll(n > 0 ? pfds : nullptr, static_cast<nfds_t>(n), tsp, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;  // with what is left of the time
            return fail(errors::fromErrno(errno));
        }
        total = 0;
        if (r == 0) break;
        for (int i = 0; i < n; ++i) {
            readyAt[i] = false;
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            if (pfds[i].revents & POLLNVAL) return fail(WSAENOTSOCK);
            bool ignore;
            readyAt[i] =
                isReady(static_cast<SetKind>(kinds[i]), pfds[i].revents, pfds[i].fd, &ignore);
            if (readyAt[i]) {
                ++total;
            } else if (ignore) {
                pfds[i].fd = -1;  // poll skips it from now on
            } else if (kinds[i] == kExcept) {
                pfds[i].events = POLLPRI;  // the connect is through
            }
        }
        if (total > 0) break;
        if (timeout != nullptr && (zeroWait || deadline - nowNs() <= 0)) break;
    }

    // Keep only the ready members, in their order.
    int at = 0;
    for (int k = 0; k < 3; ++k) {
        WS_fd_set* set = sets[k];
        if (set == nullptr) continue;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < set->fd_count; ++i, ++at) {
            if (total > 0 && readyAt[at]) set->fd_array[kept++] = set->fd_array[i];
        }
        set->fd_count = kept;
    }
    return total;
}

int fdIsSet(SOCKET s, const WS_fd_set* set) {
    if (set == nullptr) return 0;
    uint32_t count = set->fd_count < WS_FD_SETSIZE ? set->fd_count : WS_FD_SETSIZE;
    for (uint32_t i = 0; i < count; ++i) {
        if (set->fd_array[i] == s) return 1;
    }
    return 0;
}

}  // namespace qvt::ws
