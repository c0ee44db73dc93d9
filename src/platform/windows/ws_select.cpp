// select() over Winsock's own fd_set, announced on every member so that
// closesocket in another thread wakes it.
#include <winsock2.h>
#include <windows.h>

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

// The read-set members that a refused peer makes readable, though some
// hosts' select does not say so: their positions in the read set.
struct Refusals {
    bool at[WS_FD_SETSIZE] = {};
    int count = 0;
};

// A connected datagram socket of ours in the read set (whose members come
// first among the gathered ones).
bool anyRefusable(const Members& m, const WS_fd_set* readfds) {
    for (u_int i = 0; readfds != nullptr && i < readfds->fd_count; ++i) {
        if (m.socks[i].f & kPeer) return true;
    }
    return false;
}

void lookForRefusals(const Members& m, const WS_fd_set* readfds, Refusals* r) {
    if (readfds == nullptr) return;
    for (u_int i = 0; i < readfds->fd_count; ++i) {
        const Sock& sock = m.socks[i];
        if (!(sock.f & kPeer)) continue;
        if (!r->at[i] && refusedByPeer(sock)) {
            r->at[i] = true;
            ++r->count;
        }
    }
}

// How often a wait with refusable members looks at them again.
constexpr long kRefusalRecheckUs = 20000;

int64_t nowUs() {
    LARGE_INTEGER f, t;
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&t);
    return static_cast<int64_t>(t.QuadPart / f.QuadPart * 1000000 +
                                t.QuadPart % f.QuadPart * 1000000 / f.QuadPart);
}

// select over copies of the sets, in slices, until Winsock reports a member
// or a refusal makes one readable; the sets then hold both, in their order.
int selectWithRefusals(const Members& m, WS_fd_set* const sets[3], const WS_timeval* timeout) {
    Refusals refusals;
    lookForRefusals(m, sets[0], &refusals);
    const int64_t deadline =
        timeout == nullptr ? 0 : nowUs() + int64_t{timeout->tv_sec} * 1000000 + timeout->tv_usec;
    WS_fd_set work[3];
    for (;;) {
        int64_t left = timeout == nullptr ? kRefusalRecheckUs : deadline - nowUs();
        if (left < 0 || refusals.count > 0) left = 0;
        if (left > kRefusalRecheckUs) left = kRefusalRecheckUs;
        WS_fd_set* pass[3];
        for (int k = 0; k < 3; ++k) {
            pass[k] = sets[k] != nullptr ? &(work[k] = *sets[k]) : nullptr;
        }
        WS_timeval slice{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
        int r = ::select(0, pass[0], pass[1], pass[2], &slice);
        // A member closed by closesocket meanwhile is reported, as a wait
        // that Winsock ends would report it, in the read and write sets.
        bool closed = false;
        for (int i = 0; i < m.n && r == SOCKET_ERROR; ++i) {
            closed = closed || (currentFacts(m.socks[i]) & kClosing) != 0;
        }
        if (r == SOCKET_ERROR && !closed) return failLast();
        lookForRefusals(m, sets[0], &refusals);
        bool over = timeout != nullptr && deadline - nowUs() <= 0;
        if (r == 0 && refusals.count == 0 && !over) continue;
        int total = 0;
        int at = 0;
        for (int k = 0; k < 3; ++k) {
            WS_fd_set* set = sets[k];
            if (set == nullptr) continue;
            u_int kept = 0;
            for (u_int i = 0; i < set->fd_count; ++i, ++at) {
                SOCKET s = set->fd_array[i];
                bool ready = (k == 0 && refusals.at[i]) || (r > 0 && FD_ISSET(s, pass[k])) ||
                             (closed && k != 2 && (currentFacts(m.socks[at]) & kClosing));
                if (ready) set->fd_array[kept++] = s;
            }
            set->fd_count = kept;
            total += static_cast<int>(kept);
        }
        return total;
    }
}

// A stream whose non-blocking connect failed shows in the exception set
// alone, as Winsock gives it; wine may report it writable (or readable) too,
// the more so under load. A listener and a connected stream keep their
// other entries (a connected one's exception is urgent data).
void dropFailedConnects(const Members& m, WS_fd_set* const sets[3]) {
    WS_fd_set* except = sets[2];
    if (except == nullptr || except->fd_count == 0) return;
    for (u_int i = 0; i < except->fd_count; ++i) {
        const SOCKET s = except->fd_array[i];
        bool stream = false;
        for (int k = 0; k < m.n && !stream; ++k) stream = m.socks[k].s == s && isStream(m.socks[k].f);
        if (!stream) continue;
        sockaddr_storage peer{};
        int len = sizeof peer;
        BOOL listening = FALSE;
        int optLen = sizeof listening;
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) continue;
        if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                         &optLen) == 0 &&
            listening)
            continue;
        for (int k = 0; k < 2; ++k) {
            WS_fd_set* set = sets[k];
            if (set == nullptr) continue;
            u_int kept = 0;
            for (u_int j = 0; j < set->fd_count; ++j) {
                if (set->fd_array[j] != s) set->fd_array[kept++] = set->fd_array[j];
            }
            set->fd_count = kept;
        }
    }
}

int countOf(WS_fd_set* const sets[3]) {
    int total = 0;
    for (int k = 0; k < 3; ++k) total += sets[k] != nullptr ? static_cast<int>(sets[k]->fd_count) : 0;
    return total;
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
    int r = 0;
    if (anyRefusable(m, readfds)) {
        r = selectWithRefusals(m, sets, timeout);
    } else {
        r = ::select(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &wait : nullptr);
        if (r == SOCKET_ERROR) return failLast();
    }
    if (r <= 0) return r;
    dropFailedConnects(m, sets);
    return countOf(sets);
}

}  // namespace qvt::ws
