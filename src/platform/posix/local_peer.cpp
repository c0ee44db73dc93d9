// Where a datagram came in (IP_PKTINFO) and who owns the socket that sent it
// (the socket-diagnostics netlink interface). A source address alone proves
// nothing: with route_localnet a neighbour can send "from" 127.0.0.1.
#include "platform/local_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/posix/ws_internal.h"

namespace qvt::localpeer {

using namespace ws::detail;

namespace {

// Must stay below 1000: udpOwner puts it whole into tv_usec, which has to be under a million.
constexpr int kDiagTimeoutMs = 500;

// Index 1 is the loopback device in every namespace; its flags are read
// once, then trusted, so that the common case costs no system call.
std::atomic<bool> g_firstIsLoopback{false};

// The flags request takes a name, so the index is turned into one first. A failed lookup counts as
// not loopback, so an unknown interface is never taken for a local one.
bool isLoopbackInterface(int fd, int index) {
    if (index <= 0) return false;
    if (index == 1 && g_firstIsLoopback.load(std::memory_order_relaxed)) return true;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = index;
    if (::ioctl(fd, SIOCGIFNAME, &ifr) != 0) return false;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    const bool loopback = (ifr.ifr_flags & IFF_LOOPBACK) != 0;
    // Only a positive answer is kept, so a failed lookup is tried again next time. Relaxed order
    // is enough because the flag guards no other data.
    if (index == 1 && loopback) g_firstIsLoopback.store(true, std::memory_order_relaxed);
    return loopback;
}

// The socket-diagnostics request for the one UDP socket at remote that a
// datagram from local would reach (the kernel names the pair the other way
// round: "src" is the asking side).
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Room for both reports: a socket with times gets the time first.
constexpr size_t kArrivalSpace = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));

// Leaves an output as it is when the kernel attached no matching report, so callers set their
// defaults first.
void ReadArrival(int fd, msghdr* msg, bool* onLoopback, int64_t* arrivalNs) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *onLoopback = isLoopbackInterface(fd, info.ipi_ifindex);
        } else if (arrivalNs && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            // 2 seconds and 5 nanoseconds become 2000000005.
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            *arrivalNs = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
    }
}

}  // namespace

// Root passes here, but passes sameUser only when the process itself runs as root. Negative values
// match nobody in either.
bool trustedUser(int64_t uid) {
    return uid == 0 || (uid >= 0 && uid == static_cast<int64_t>(::geteuid()));
}

bool sameUser(int64_t uid) { return uid >= 0 && uid == static_cast<int64_t>(::geteuid()); }

// Must succeed before recvFromLocal or peekNext can report loopback: without IP_PKTINFO their
// onLoopback stays false. If turning on the times fails, IP_PKTINFO is left on.
int enableArrivalInfo(SOCKET s, bool times) {
    const int fd = fdOf(s);
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return -1;
    if (times && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return -1;
    return 0;
}

// IP_PKTINFO stays on, so loopback is still reported while recvFromLocal's arrivalNs falls back to
// 0.
void disableArrivalTimes(SOCKET s) {
    int off = 0;
    ::setsockopt(fdOf(s), SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof off);
}

// Reads the wall clock because SO_TIMESTAMPNS stamps datagrams with it; an arrival time compared
// with a monotonic reading would mean nothing.
int64_t arrivalClockNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int recvFromLocal(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen,
                  bool* onLoopback, int64_t* arrivalNs) {
    *onLoopback = false;
    // Zero tells the caller that the kernel gave no arrival time.
    if (arrivalNs) *arrivalNs = 0;
    int fd;
    uint32_t f;
    if (!openSocket(s, &fd, &f)) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) return fail(WSAEFAULT);
    constexpr int kKnownFlags = WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_DONTROUTE | WS_MSG_WAITALL;
    // Bits outside the known set are refused, so that a flag with another meaning on the host does
    // not reach recvmsg.
    if ((flags & ~kKnownFlags) != 0) return fail(WSAEOPNOTSUPP);
    int hostFlags = flags & (WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_DONTROUTE);  // same values
    if (flags & WS_MSG_WAITALL) hostFlags |= MSG_WAITALL;
    // Checked before the receive, so that a short address buffer does not cost the caller a
    // datagram.
    if (from != nullptr && (fromlen == nullptr || *fromlen < addrSize(f))) return fail(WSAEFAULT);
    for (;;) {
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        alignas(cmsghdr) char control[kArrivalSpace];
        iovec iov{buf, static_cast<size_t>(len)};
        // Set up anew for each try, since recvmsg writes the lengths it used back into msg.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, hostFlags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno, f);
        }
        ReadArrival(fd, &msg, onLoopback, arrivalNs);
        if (from != nullptr && msg.msg_namelen != 0) {
            const int code = addrOut(f, ss, from, fromlen);
            if (code != 0) return fail(code);
        }
        // Tested last, so a datagram too long for buf still yields its sender and arrival details
        // along with the error. Unless the caller is peeking, the datagram is gone from the queue
        // by then.
        if (msg.msg_flags & MSG_TRUNC) return fail(WSAEMSGSIZE);
        return static_cast<int>(n);
    }
}

// Returns 1 with a datagram described and left in the queue, or 0 when wait is false and none is
// there. An empty datagram also gives 1, with both *len and *first at 0.
int peekNext(SOCKET s, bool wait, sockaddr_in* from, int* len, uint8_t* first, bool* onLoopback) {
    *onLoopback = false;
    int fd;
    uint32_t f;
    if (!openSocket(s, &fd, &f)) return SOCKET_ERROR;
    for (;;) {
        alignas(cmsghdr) char control[kArrivalSpace];
        iovec iov{first, 1};
        msghdr msg{};
        std::memset(from, 0, sizeof *from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_name = from;
        msg.msg_namelen = sizeof *from;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        *first = 0;
        // MSG_TRUNC makes the result the datagram's full length although one byte is copied: 1200
        // bytes waiting give *len = 1200.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            return failErrno(errno, f);
        }
        ReadArrival(fd, &msg, onLoopback, nullptr);
        *len = static_cast<int>(n);
        return 1;
    }
}

// Sends the kernel one request and reads one reply. Both addresses must be IPv4, since a whole
// sockaddr_in is copied from each. A failure on the way, a timeout included, gives kNoOwner and
// leaves *inode untouched.
int64_t udpOwner(const sockaddr* local, const sockaddr* remote, uint64_t* inode) {
    sockaddr_in l, r;
    std::memcpy(&l, local, sizeof l);
    std::memcpy(&r, remote, sizeof r);
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return kNoOwner;
    timeval tv{0, kDiagTimeoutMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    DiagRequest q;
    std::memset(&q, 0, sizeof q);
    q.header.nlmsg_len = sizeof q;
    q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.header.nlmsg_flags = NLM_F_REQUEST;
    q.request.sdiag_family = AF_INET;
    q.request.sdiag_protocol = IPPROTO_UDP;
    q.request.idiag_states = ~0u;
    q.request.id.idiag_sport = l.sin_port;
    q.request.id.idiag_src[0] = l.sin_addr.s_addr;
    q.request.id.idiag_dport = r.sin_port;
    q.request.id.idiag_dst[0] = r.sin_addr.s_addr;
    // No cookie is known beforehand, so the socket is matched by its addresses and ports alone.
    q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int64_t owner = kNoOwner;
    if (::sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof q)) {
        alignas(nlmsghdr) char reply[1024];
        ssize_t n;
        while ((n = ::recv(fd, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
        }
        if (n > 0) {
            auto* h = reinterpret_cast<nlmsghdr*>(reply);
            // When no socket matches, the kernel answers with an error message of another type, so
            // the type test leaves owner at kNoOwner.
            if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                inet_diag_msg m;
                std::memcpy(&m, NLMSG_DATA(h), sizeof m);
                owner = m.idiag_uid;
                if (inode) *inode = m.idiag_inode;
            }
        }
    }
    ::close(fd);
    return owner;
}

}  // namespace qvt::localpeer
