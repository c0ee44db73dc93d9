// Start-up count, last error and the per-descriptor facts.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "platform/errors.h"
#include "platform/seams_internal.h"
#include "platform/ws_internal.h"

namespace qvt::ws {

namespace {

std::atomic<int> g_startCount{0};
thread_local int t_lastError = 0;

// Indexed by descriptor. Static, so that no allocation of the socket path can
// be failed on purpose; untouched pages cost nothing. Descriptors beyond it
// are probed at each use.
constexpr int kTableSize = 1 << 20;
std::atomic<uint32_t> g_facts[kTableSize];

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
    return f;
}

}  // namespace

namespace detail {

uint32_t facts(int fd) {
    if (fd < 0) return 0;
    if (fd >= kTableSize) return probe(fd);
    uint32_t f = g_facts[fd].load(std::memory_order_acquire);
    if (f != 0) return f;
    f = probe(fd);
    if (f != 0) {
        uint32_t expected = 0;
        // Another thread may have filled it meanwhile; its word wins.
        if (!g_facts[fd].compare_exchange_strong(expected, f)) return expected;
    }
    return f;
}

void setFacts(int fd, uint32_t f) {
    if (fd >= 0 && fd < kTableSize) g_facts[fd].store(f, std::memory_order_release);
}

void addFacts(int fd, uint32_t bits) {
    if (fd >= 0 && fd < kTableSize) g_facts[fd].fetch_or(bits, std::memory_order_acq_rel);
}

void dropFacts(int fd, uint32_t bits) {
    if (fd >= 0 && fd < kTableSize) g_facts[fd].fetch_and(~bits, std::memory_order_acq_rel);
}

void forget(int fd) { setFacts(fd, 0); }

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
    if (const seams::SocketFaults* faults = seams::socketFaults();
        faults != nullptr && faults->startupError != 0) {
        return faults->startupError;
    }
    // Low byte major, high byte minor; every version from 1.0 on is served.
    if ((version & 0xFF) == 0) return WSAVERNOTSUPPORTED;
    g_startCount.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int cleanup() {
    int n = g_startCount.load(std::memory_order_acquire);
    while (n > 0) {
        if (g_startCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return 0;
    }
    return detail::fail(WSANOTINITIALISED);
}

bool started() { return detail::isStarted(); }

int lastError() { return t_lastError; }

void setLastError(int code) { t_lastError = code; }

}  // namespace qvt::ws
