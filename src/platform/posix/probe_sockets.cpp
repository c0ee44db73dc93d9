// Host side of the probe engine's sockets (see probe_sockets.h).
#include "platform/probe_sockets.h"

#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// ICMP types that may reach the engine: the echo reply and the messages
// that quote a datagram of ours.
constexpr int kPassedTypes[] = {ICMP_ECHOREPLY, ICMP_DEST_UNREACH,  ICMP_SOURCE_QUENCH,
                                ICMP_REDIRECT,  ICMP_TIME_EXCEEDED, ICMP_PARAMETERPROB};

}  // namespace

// Returns 0 once the socket is ready for receiveProbes, otherwise an error code. Steps done before
// a failure are not undone, so the socket may already be non-blocking then.
int prepareProbeSocket(SOCKET s, int receiveBytes) {
    int fd;
    uint32_t f;
    if (!openSocket(s, &fd, &f)) return lastError();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return socketError(errno, f);
    // Recorded only after fcntl has succeeded, so the fact never runs ahead of the descriptor's
    // real state.
    addFacts(fd, kNonBlocking);
    const int on = 1;
    // Without this option the kernel attaches no TTL message, and receiveProbes would report a ttl
    // of -1.
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) return socketError(errno, f);
    // Beyond net.core.rmem_max only with the right to; the host's cap else.
    if (receiveBytes > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBytes, sizeof receiveBytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    if (hostType(f) == SOCK_RAW) {
        icmp_filter filter{};
        uint32_t pass = 0;
        // One bit per type number: types 0, 3, 4, 5, 11 and 12 give 0x1839, and the inverted
        // filter is 0xFFFFE7C6.
        for (int t : kPassedTypes) pass |= 1u << t;
        filter.data = ~pass;  // a set bit drops the type
        if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0)
            return socketError(errno, f);
    }
    return 0;
}

bool isIcmpDatagramSocket(SOCKET s) {
    const int fd = fdOf(s);
    return fd >= 0 && (facts(fd) & kPingDgram) != 0;
}

// Returns the number of datagrams stored in out, 0 when none is waiting, or -1 with *error set.
// *error is written only in that last case.
int receiveProbes(SOCKET s, ProbeDatagram* out, int max, int* error) {
    constexpr int kMaxBatch = 64;
    // The arrays below hold 64 entries; datagrams beyond that stay queued for the next call.
    if (max > kMaxBatch) max = kMaxBatch;
    const int fd = fdOf(s);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    sockaddr_in from[kMaxBatch];
    // Room for one int per datagram, the TTL. The alignment lets the CMSG macros read headers in
    // place.
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(int))];
    for (int i = 0; i < max; ++i) {
        iov[i] = iovec{out[i].data, sizeof out[i].data};
        msghdr& m = msgs[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &from[i];
        m.msg_namelen = sizeof from[i];
        m.msg_iov = &iov[i];
        m.msg_iovlen = 1;
        m.msg_control = control[i];
        m.msg_controllen = sizeof control[i];
        msgs[i].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd, msgs, static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        *error = socketError(errno, facts(fd));
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        msghdr& m = msgs[i].msg_hdr;
        ProbeDatagram& d = out[i];
        // A datagram cut short by the buffer is no datagram of ours.
        d.length = (m.msg_flags & MSG_TRUNC) ? -1 : static_cast<int>(msgs[i].msg_len);
        // Address and port stay in network byte order; both are 0 when the kernel gave no full
        // IPv4 address.
        d.source = m.msg_namelen >= sizeof(sockaddr_in) ? from[i].sin_addr.s_addr : 0;
        d.port = m.msg_namelen >= sizeof(sockaddr_in) ? from[i].sin_port : 0;
        d.ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                int value = 0;
                // Copied bytewise because the data of a control message need not be aligned for an
                // int.
                std::memcpy(&value, CMSG_DATA(c), sizeof value);
                d.ttl = value;
            }
        }
    }
    return n;
}

// Returns a mask in which bit i stands for sockets[i], 0 on time-out, or -1 with the error stored.
// Only the first four sockets are looked at.
int waitProbeSockets(const SOCKET* sockets, int n, int64_t timeoutUs) {
    constexpr int kMax = 4;
    pollfd p[kMax];
    int slot[kMax];
    int count = 0;
    for (int i = 0; i < n && i < kMax; ++i) {
        if (sockets[i] == INVALID_SOCKET) continue;
        p[count] = pollfd{fdOf(sockets[i]), POLLIN, 0};
        // Invalid sockets leave no gap in p, so slot keeps the caller's index: with sockets
        // {INVALID_SOCKET, a}, a sits in p[0], slot[0] is 1 and its readiness gives mask 2.
        slot[count++] = i;
    }
    if (timeoutUs < 0) timeoutUs = 0;
    // 1500000 microseconds become 1 second and 500000000 nanoseconds; the nanosecond part must
    // stay below one second.
    timespec wait{static_cast<time_t>(timeoutUs / 1000000),
                  static_cast<long>(timeoutUs % 1000000) * 1000L};
    int r;
    do {
        r = ::ppoll(p, static_cast<nfds_t>(count), &wait, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        storeError(socketError(errno, 0));
        return -1;
    }
    int mask = 0;
    for (int i = 0; i < count; ++i)
        if (p[i].revents & (POLLIN | POLLERR)) mask |= 1 << slot[i];
    return mask;
}

void sleepProbeMicros(int64_t us) {
    if (us <= 0) return;
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    // nanosleep writes the unslept rest back into left, so a signal does not lengthen or shorten
    // the sleep by a whole period.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, rounded down: 2 s and 5999 ns give 2000005. Only differences between two
    // readings mean anything.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace qvt::ws
