// Start-up count, last error and the per-descriptor facts.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/errors.h"
#include "platform/seams_internal.h"
#include "platform/posix/ws_internal.h"

namespace qvt::ws {

namespace {

std::atomic<int> g_startCount{0};
thread_local int t_lastError = 0;

// Indexed by descriptor. Static, so that no allocation of the socket path can
// be failed on purpose; untouched pages cost nothing. Descriptors beyond it
// are probed at each use. One cache line a descriptor: a transfer touches
// only its own.
constexpr int kTableSize = 1 << 20;
struct alignas(64) Slot {
    std::atomic<uint32_t> facts;
    std::atomic<int32_t> connectError;
    std::atomic<uint32_t> waiters;
    std::atomic<uint32_t> generation;  // counts the forgets: a closed socket's waiters see it move
    std::atomic<uint64_t> dev;         // identity of the socket the facts are about
    std::atomic<uint64_t> ino;
};
Slot g_slots[kTableSize];
// Highest descriptor the service made: the final clean-up looks no further.
std::atomic<int> g_highestMade{-1};

// Peers of connects under way; rare, so one lock for all.
struct PendingPeer {
    int fd;
    sockaddr_storage ss;
};
constexpr int kPendingPeers = 64;
std::mutex g_peerLock;
PendingPeer g_peers[kPendingPeers];
std::atomic<int> g_peerCount{0};

Slot* slotOf(int fd) { return (fd >= 0 && fd < kTableSize) ? &g_slots[fd] : nullptr; }

bool identity(int fd, uint64_t* dev, uint64_t* ino) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    *dev = static_cast<uint64_t>(st.st_dev);
    *ino = static_cast<uint64_t>(st.st_ino);
    return true;
}

uint32_t probe(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return 0;
    int domain = 0;
    len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) domain = AF_UNSPEC;
    uint32_t f = detail::kKnown | ((static_cast<uint32_t>(type) & 7u) << detail::kTypeShift);
    if (domain == AF_INET6) {
        f |= detail::kInet6;
    } else if (domain != AF_INET) {
        f |= detail::kOtherFamily;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1 && (fl & O_NONBLOCK) != 0) f |= detail::kNonBlocking;
    if (type == SOCK_STREAM) {
        int on = 0;
        len = sizeof on;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on) {
            f |= detail::kListening;
        }
        on = 0;
        len = sizeof on;
        if (::getsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, &len) == 0 && on) {
            f |= detail::kOobInline;
        }
    }
    return f;
}

void dropPendingPeer(int fd) {
    if (g_peerCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(g_peerLock);
    int n = g_peerCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (g_peers[i].fd == fd) {
            g_peers[i] = g_peers[n - 1];
            g_peerCount.store(n - 1, std::memory_order_release);
            return;
        }
    }
}

// A socket met for the first time (or again under a new identity): its
// facts as the kernel tells them.
uint32_t learn(Slot* slot, int fd) {
    uint64_t dev = 0, ino = 0;
    if (!identity(fd, &dev, &ino)) return 0;
    uint32_t f = probe(fd);
    if (f == 0) return 0;
    slot->dev.store(dev, std::memory_order_relaxed);
    slot->ino.store(ino, std::memory_order_relaxed);
    slot->connectError.store(0, std::memory_order_relaxed);
    slot->facts.store(f, std::memory_order_release);
    return f;
}

}  // namespace

namespace detail {

uint32_t facts(int fd) {
    if (fd < 0) return 0;
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return probe(fd);
    uint32_t f = slot->facts.load(std::memory_order_acquire);
    if (f != 0) return f;
    return learn(slot, fd);
}

uint32_t verifiedFacts(int fd) {
    if (fd < 0) return 0;
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return probe(fd);
    uint32_t f = slot->facts.load(std::memory_order_acquire);
    uint64_t dev = 0, ino = 0;
    if (!identity(fd, &dev, &ino)) {
        if (f != 0) forget(fd);
        return 0;
    }
    if (f != 0 && slot->dev.load(std::memory_order_relaxed) == dev &&
        slot->ino.load(std::memory_order_relaxed) == ino) {
        return f;
    }
    // Closed and opened again behind our back: nothing we knew holds.
    if (f != 0) forget(fd);
    return learn(slot, fd);
}

void adopt(int fd, uint32_t f) {
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return;
    uint64_t dev = 0, ino = 0;
    (void)identity(fd, &dev, &ino);
    slot->dev.store(dev, std::memory_order_relaxed);
    slot->ino.store(ino, std::memory_order_relaxed);
    slot->connectError.store(0, std::memory_order_relaxed);
    slot->facts.store(f | kMade, std::memory_order_release);
    int high = g_highestMade.load(std::memory_order_relaxed);
    while (fd > high && !g_highestMade.compare_exchange_weak(high, fd)) {
    }
}

void addFacts(int fd, uint32_t bits) {
    if (Slot* slot = slotOf(fd)) slot->facts.fetch_or(bits, std::memory_order_acq_rel);
}

void dropFacts(int fd, uint32_t bits) {
    if (Slot* slot = slotOf(fd)) slot->facts.fetch_and(~bits, std::memory_order_acq_rel);
}

void forget(int fd) {
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return;
    slot->facts.store(0, std::memory_order_release);
    slot->connectError.store(0, std::memory_order_relaxed);
    slot->generation.fetch_add(1, std::memory_order_acq_rel);
    dropPendingPeer(fd);
}

int connectError(int fd) {
    Slot* slot = slotOf(fd);
    return slot == nullptr ? 0 : slot->connectError.load(std::memory_order_acquire);
}

void setConnectError(int fd, int err) {
    if (Slot* slot = slotOf(fd)) slot->connectError.store(err, std::memory_order_release);
}

void setPendingPeer(int fd, const sockaddr_storage& ss, socklen_t len) {
    (void)len;
    std::lock_guard<std::mutex> lock(g_peerLock);
    int n = g_peerCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (g_peers[i].fd == fd) {
            g_peers[i].ss = ss;
            return;
        }
    }
    // Beyond the room, getpeername of a connect under way fails as on Linux.
    if (n < kPendingPeers) {
        g_peers[n] = PendingPeer{fd, ss};
        g_peerCount.store(n + 1, std::memory_order_release);
    }
}

bool pendingPeer(int fd, sockaddr_storage* ss) {
    std::lock_guard<std::mutex> lock(g_peerLock);
    int n = g_peerCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (g_peers[i].fd == fd) {
            *ss = g_peers[i].ss;
            return true;
        }
    }
    return false;
}

// How long closesocket waits for woken waiters to leave: 2 s at most (a
// select whose members poll cannot wake looks again every 100 ms).
constexpr int kLeaveChecks = 2000;
constexpr long kLeavePauseNs = 1000000;

int closeDescriptor(int fd) {
    Slot* slot = slotOf(fd);
    if (slot != nullptr) {
        slot->facts.fetch_or(kClosing, std::memory_order_seq_cst);
        // Shutting down wakes whoever waits in the kernel, but it also acts
        // on copies in other processes: only when a thread of ours waits.
        // They leave their calls before the number is given back, so that
        // none of them acts on whatever is opened under it next.
        if (slot->waiters.load(std::memory_order_seq_cst) != 0) {
            ::shutdown(fd, SHUT_RDWR);
            for (int i = 0; i < kLeaveChecks && slot->waiters.load(std::memory_order_acquire) != 0;
                 ++i) {
                const timespec pause{0, kLeavePauseNs};
                ::nanosleep(&pause, nullptr);
            }
        }
        forget(fd);
    }
    // After EINTR the descriptor is gone all the same on Linux.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

void closeAllMade() {
    int high = g_highestMade.exchange(-1, std::memory_order_acq_rel);
    for (int fd = 0; fd <= high && fd < kTableSize; ++fd) {
        Slot& slot = g_slots[fd];
        uint32_t f = slot.facts.load(std::memory_order_acquire);
        if (f == 0) continue;
        uint64_t dev = 0, ino = 0;
        // A descriptor that no longer holds our socket is someone else's.
        if ((f & kMade) && identity(fd, &dev, &ino) &&
            slot.dev.load(std::memory_order_relaxed) == dev &&
            slot.ino.load(std::memory_order_relaxed) == ino) {
            (void)closeDescriptor(fd);
        } else {
            forget(fd);
        }
    }
}

Waiting::Waiting(int fd, uint32_t f) : fd_(-1), generation_(0) {
    Slot* slot = (f & kNonBlocking) ? nullptr : slotOf(fd);
    if (slot == nullptr) return;
    fd_ = fd;
    slot->waiters.fetch_add(1, std::memory_order_seq_cst);
    generation_ = slot->generation.load(std::memory_order_acquire);
}

Waiting::~Waiting() {
    if (fd_ >= 0) g_slots[fd_].waiters.fetch_sub(1, std::memory_order_acq_rel);
}

bool Waiting::closedMeanwhile() const { return fd_ >= 0 && closedSince(fd_, generation_); }

uint32_t generationOf(int fd) {
    Slot* slot = slotOf(fd);
    return slot == nullptr ? 0 : slot->generation.load(std::memory_order_acquire);
}

bool closedSince(int fd, uint32_t generation) {
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return false;
    return slot->generation.load(std::memory_order_acquire) != generation ||
           (slot->facts.load(std::memory_order_acquire) & kClosing) != 0;
}

bool isStarted() { return g_startCount.load(std::memory_order_relaxed) > 0; }

void storeError(int code) { t_lastError = code; }

int socketError(int err, uint32_t f) {
    switch (err) {
        case EAGAIN:
            // Linux reports an expired SO_RCVTIMEO/SO_SNDTIMEO as EAGAIN.
            return (f & kNonBlocking) ? WSAEWOULDBLOCK : WSAETIMEDOUT;
        case EINPROGRESS:
            return (f & kNonBlocking) ? WSAEWOULDBLOCK : WSAETIMEDOUT;
        case EPIPE:
            return (f & kSendShut) ? WSAESHUTDOWN : WSAECONNRESET;
        case EDESTADDRREQ:
            // A datagram socket sending without a peer: Winsock says it is
            // not connected.
            return isMessageType(f) ? WSAENOTCONN : WSAEDESTADDRREQ;
        case ECONNREFUSED:
            // A datagram socket hears of an ICMP port-unreachable; Winsock
            // reports that as a reset, keeping "refused" for connect.
            return isMessageType(f) ? WSAECONNRESET : WSAECONNREFUSED;
        default:
            return errors::fromErrno(err);
    }
}

}  // namespace detail

int startup(uint16_t version) {
    if (int code = detail::startupRefusal(version); code != 0) return code;
    g_startCount.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int cleanup() {
    int n = g_startCount.load(std::memory_order_acquire);
    while (n > 0) {
        if (g_startCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            // The last one takes every socket of ours with it, as Winsock does.
            if (n == 1) detail::closeAllMade();
            return 0;
        }
    }
    return detail::fail(WSANOTINITIALISED);
}

bool started() { return detail::isStarted(); }

int lastError() { return t_lastError; }

void setLastError(int code) { t_lastError = code; }

}  // namespace qvt::ws
