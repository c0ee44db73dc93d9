// select() over the interface's fd_set layout, built on ppoll() so that any
// descriptor number works.
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/errors.h"
#include "platform/posix/ws_internal.h"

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

// One member of one set, as polled.
struct Entry {
    uint8_t kind;
    bool preReady;        // ready before any poll (a refusal kept for the receive)
    bool failedConnect;   // a stream whose connect failed: never ready to read or write
    uint32_t generation;  // of the descriptor's facts, to see a close meanwhile
};

struct Poll {
    pollfd pfds[kMaxEntries];
    Entry entries[kMaxEntries];
    bool readyAt[kMaxEntries];
    int n = 0;
    bool anyPreReady = false;
    bool anyIgnored = false;
};

// Set members -> poll entries. 0 or a WSA code.
int gather(WS_fd_set* const sets[3], Poll* p) {
    for (int k = 0; k < 3; ++k) {
        WS_fd_set* set = sets[k];
        if (set == nullptr) continue;
        if (set->fd_count > WS_FD_SETSIZE) return WSAEINVAL;
        for (uint32_t i = 0; i < set->fd_count; ++i) {
            int fd = fdOf(set->fd_array[i]);
            uint32_t f = facts(fd);
            if (f == 0) return WSAENOTSOCK;
            short events = POLLIN;
            if (k == kWrite) {
                events = POLLOUT;
            } else if (k == kExcept) {
                // Urgent data, unless it comes in line; and the outcome of a
                // pending connect.
                events = static_cast<short>(((f & kOobInline) ? 0 : POLLPRI) |
                                            ((f & kConnectPending) ? POLLOUT : 0));
            }
            Entry& e = p->entries[p->n];
            e.kind = static_cast<uint8_t>(k);
            e.preReady = k == kRead && (f & kPeerRefused) != 0;
            e.failedConnect = isStream(f) && !(f & kConnectPending) && connectError(fd) != 0;
            e.generation = generationOf(fd);
            p->anyPreReady = p->anyPreReady || e.preReady;
            p->pfds[p->n] = pollfd{fd, events, 0};
            ++p->n;
        }
    }
    return 0;
}

// A stream socket that was never connected: Linux calls it hung up (and
// writable); for Winsock it is neither readable nor writable.
bool neverConnected(uint32_t f, short revents) {
    return isStream(f) && !(f & kListening) && (revents & POLLHUP) &&
           !(revents & (POLLIN | POLLERR));
}

// What one poll answer means for one entry. *ignore: the entry reports a
// condition this set does not show, and would keep the poll from waiting.
bool isReady(const Entry& e, short revents, int fd, bool* ignore) {
    *ignore = false;
    if (e.preReady) return true;
    if (revents == 0) return false;
    // Closed while we waited: reported, as Winsock does, in the sets that
    // wait for it to become usable.
    if (closedSince(fd, e.generation)) return e.kind != kExcept;
    uint32_t f = facts(fd);
    bool failed = (revents & (POLLERR | POLLHUP)) != 0;
    switch (e.kind) {
        case kRead:
        case kWrite:
            if (f & kConnectPending) {
                // A failed connect shows in the exception set only.
                if (failed) {
                    *ignore = true;
                    return false;
                }
                if (e.kind == kRead) return (revents & POLLIN) != 0;
                if (revents & POLLOUT) {
                    dropFacts(fd, kConnectPending);
                    return true;
                }
                return false;
            }
            if (e.failedConnect || neverConnected(f, revents)) {
                *ignore = true;
                return false;
            }
            if (e.kind == kRead) return (revents & POLLIN) != 0 || failed;
            return (revents & POLLOUT) != 0 || failed;
        case kExcept:
            if ((revents & POLLPRI) && !(f & kOobInline)) return true;
            if (f & kConnectPending) {
                if (failed) return true;
                if (revents & POLLOUT) dropFacts(fd, kConnectPending);
                return false;
            }
            *ignore = failed;
            return false;
    }
    return false;
}

// The poll answers -> readyAt; the count of ready entries. Entries that only
// report what their set does not show leave the poll.
int classify(Poll* p) {
    int total = 0;
    for (int i = 0; i < p->n; ++i) {
        pollfd& pf = p->pfds[i];
        Entry& e = p->entries[i];
        p->readyAt[i] = false;
        if (pf.fd < 0 || (pf.revents == 0 && !e.preReady)) continue;
        if (pf.revents & POLLNVAL) {
            // Closed under us: a close by the service is an answer, any other
            // a fault of the caller.
            if (!closedSince(pf.fd, e.generation)) return -1;
            p->readyAt[i] = e.kind != kExcept;
            total += p->readyAt[i] ? 1 : 0;
            continue;
        }
        bool ignore;
        p->readyAt[i] = isReady(e, pf.revents, pf.fd, &ignore);
        if (p->readyAt[i]) {
            ++total;
        } else if (ignore) {
            pf.fd = -(pf.fd + 1);  // poll skips it; kept to look at again
            p->anyIgnored = true;
        } else if (e.kind == kExcept) {
            pf.events = (facts(pf.fd) & kOobInline) ? 0 : POLLPRI;  // the connect is through
        }
    }
    return total;
}

// Entries left out of the poll whose socket was closed meanwhile: those a
// closesocket would have woken.
int closedLeftOut(Poll* p) {
    int total = 0;
    for (int i = 0; i < p->n; ++i) {
        pollfd& pf = p->pfds[i];
        if (pf.fd >= 0) continue;
        int fd = -pf.fd - 1;
        if (p->entries[i].kind != kExcept && closedSince(fd, p->entries[i].generation)) {
            p->readyAt[i] = true;
            ++total;
        }
    }
    return total;
}

// Keep only the ready members, in their order.
void keepReady(WS_fd_set* const sets[3], const Poll& p, int total) {
    int at = 0;
    for (int k = 0; k < 3; ++k) {
        WS_fd_set* set = sets[k];
        if (set == nullptr) continue;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < set->fd_count; ++i, ++at) {
            if (total > 0 && p.readyAt[at]) set->fd_array[kept++] = set->fd_array[i];
        }
        set->fd_count = kept;
    }
}

// The waiting time: 0 or a WSA code; *deadline when there is one.
int waitTime(const WS_timeval* timeout, bool* zeroWait, int64_t* deadline) {
    *zeroWait = false;
    *deadline = 0;
    if (timeout == nullptr) return 0;
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return WSAEINVAL;
    int64_t wait = static_cast<int64_t>(timeout->tv_sec) * kNsPerSec +
                   static_cast<int64_t>(timeout->tv_usec) * 1000;
    *zeroWait = wait == 0;
    if (!*zeroWait) *deadline = nowNs() + wait;
    return 0;
}

// Entries left out of the poll are looked at again this often, so that a
// closesocket reaches a wait on them too.
constexpr int64_t kLeftOutRecheckNs = 100 * 1000000LL;

// Announces a waiting select on every member, so that closesocket wakes it.
struct WaitingOnAll {
    std::optional<Waiting> members[kMaxEntries];
    explicit WaitingOnAll(const Poll& p) {
        for (int i = 0; i < p.n; ++i) members[i].emplace(p.pfds[i].fd, 0u);
    }
};

}  // namespace

int select(int nfds, WS_fd_set* readfds, WS_fd_set* writefds, WS_fd_set* exceptfds,
           const WS_timeval* timeout) {
    (void)nfds;
    if (!ready()) return SOCKET_ERROR;
    WS_fd_set* const sets[3] = {readfds, writefds, exceptfds};
    Poll p;
    if (int code = gather(sets, &p); code != 0) return fail(code);
    // Nothing to wait for, with or without an end: Winsock refuses.
    if (p.n == 0) return fail(WSAEINVAL);
    bool zeroWait;
    int64_t deadline;
    if (int code = waitTime(timeout, &zeroWait, &deadline); code != 0) return fail(code);
    if (p.anyPreReady) zeroWait = true;

    std::optional<WaitingOnAll> waiting;  // the zero-wait poll has nothing to announce
    if (!zeroWait) waiting.emplace(p);
    int total = 0;
    for (;;) {
        int r;
        if (zeroWait) {
            // poll() with 0 is the cheaper call for the zero-wait check that
            // every QVT_send/QVT_recv pass makes.
            r = ::poll(p.pfds, static_cast<nfds_t>(p.n), 0);
        } else {
            bool endless = timeout == nullptr;
            int64_t left = endless ? kLeftOutRecheckNs : deadline - nowNs();
            if (p.anyIgnored && (endless || left > kLeftOutRecheckNs)) {
                left = kLeftOutRecheckNs;
                endless = false;
            }
            timespec ts = toTimespec(left);  // a time already past polls once
            r = ::ppoll(p.pfds, static_cast<nfds_t>(p.n), endless ? nullptr : &ts, nullptr);
        }
        if (r < 0) {
            if (errno == EINTR) continue;  // with what is left of the time
            return fail(errors::fromErrno(errno));
        }
        total = r > 0 || p.anyPreReady ? classify(&p) : 0;
        if (total < 0) return fail(WSAENOTSOCK);
        if (total == 0 && p.anyIgnored) total = closedLeftOut(&p);
        if (total > 0) break;
        if (zeroWait || (timeout != nullptr && deadline - nowNs() <= 0)) break;
    }
    keepReady(sets, p, total);
    return total;
}

}  // namespace qvt::ws
