// The local link between shared-port contexts: a sequenced-packet socket in
// the abstract namespace, named from the port. Its hang-up tells members at
// once that the owner has gone, and it carries the owner's sockets to its
// successor (SCM_RIGHTS). Anyone may bind an abstract name, so every peer's
// user is checked (SO_PEERCRED) before a byte is believed: it must be ours.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/local_peer.h"
#include "platform/posix/ws_internal.h"

namespace qvt::localpeer {

using namespace ws::detail;

namespace {

constexpr int kMaxPassed = 8;

// The name follows a leading zero byte, which marks it as abstract, and the returned length ends
// it: port 5000 gives 19 characters, so 2 + 1 + 19 = 22. A length of sizeof *a would make the
// trailing zeros part of the name.
socklen_t LinkAddress(uint16_t portNet, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    const int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "qvt-sharedport-%u",
                                static_cast<unsigned>(ntohs(portNet)));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

// A peer whose credentials can't be read counts as a stranger. So does root, unless this process
// runs as root itself.
bool PeerTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return sameUser(cred.uid);
}

}  // namespace

// The bind fails while another socket holds the name, so one context at a time can own a port's
// link. Nothing needs unlinking: the name goes when the last descriptor for its socket closes.
int linkListen(uint16_t portNet) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a;
    const socklen_t len = LinkAddress(portNet, &a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int linkConnect(uint16_t portNet) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a;
    const socklen_t len = LinkAddress(portNet, &a);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || !PeerTrusted(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Strangers are closed and passed over within the call, so they don't hide a valid peer queued
// behind them. The result is -1 once the queue is empty or accept fails in another way.
int linkAccept(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
        if (PeerTrusted(fd)) return fd;
        ::close(fd);
    }
}

void linkClose(int link) {
    if (link >= 0) ::close(link);
}

// The kernel gives the receiver descriptors of its own, so the caller still owns the ones it
// passed. A full link gives -1 at once instead of waiting.
int linkSend(int link, const void* data, int len, const SOCKET* sockets, int count,
             int passedLink) {
    int fds[kMaxPassed];
    // One slot is held for passedLink even when there is none, so count may be at most 7.
    if (count + 1 > kMaxPassed) return -1;
    for (int i = 0; i < count; ++i) fds[i] = fdOf(sockets[i]);
    if (passedLink >= 0) fds[count++] = passedLink;
    iovec iov{const_cast<void*>(data), static_cast<size_t>(len)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(count));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(count));
    }
    ssize_t n;
    while ((n = ::sendmsg(link, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return n == len ? 0 : -1;
}

// Gives the byte count, -1 when nothing is waiting, or 0 when the peer hung up or the link failed.
// The caller owns the descriptors handed out; those that find no place are closed here, or they
// would leak.
int linkReceive(int link, void* data, int len, SOCKET* sockets, int maxSockets, int* count,
                int* passedLink) {
    *count = 0;
    *passedLink = -1;
    iovec iov{data, static_cast<size_t>(len)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(link, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts its header too: on a 64-bit system three descriptors give 28, and (28 -
        // 16) / 4 = 3.
        const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < fds; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + sizeof(int) * i, sizeof fd);
            // The kind of socket, not its position, tells a link from the rest. If the domain
            // can't be read it stays AF_UNSPEC, and the descriptor is treated as an ordinary
            // socket.
            int domain = AF_UNSPEC;
            socklen_t dl = sizeof domain;
            ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dl);
            if (domain == AF_UNIX && *passedLink < 0) {
                *passedLink = fd;
            } else if (domain != AF_UNIX && *count < maxSockets) {
                forget(fd);  // a new socket under a number the service may have seen
                sockets[(*count)++] = handleOf(fd);
            } else {
                ::close(fd);
            }
        }
    }
    return n == 0 ? 0 : static_cast<int>(n);
}

// A hang-up also counts as ready, though only POLLIN is asked for, so true may mean that
// linkReceive will report the end of the link.
bool linkWait(int link, int timeoutMs) {
    pollfd p{link, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return r > 0;
}

}  // namespace qvt::localpeer
