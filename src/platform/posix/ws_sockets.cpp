// Socket life and transfers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/seams_internal.h"
#include "platform/posix/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// Interface flags -> host flags; false for a flag the host cannot honour.
bool hostFlags(int flags, int* out) {
    constexpr int kKnownFlags = WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_DONTROUTE | WS_MSG_WAITALL;
    if ((flags & ~kKnownFlags) != 0) return false;
    int h = flags & (WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_DONTROUTE);  // same values
    if (flags & WS_MSG_WAITALL) h |= MSG_WAITALL;
    *out = h;
    return true;
}

// Blocking wait for a connect that a signal interrupted: the kernel goes on
// with it, so wait for the outcome instead of starting again.
int finishInterruptedConnect(int fd, uint32_t f) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return failErrno(errno, f);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failErrno(errno, f);
    if (err != 0) {
        if (isStream(f)) setConnectError(fd, err);
        return failErrno(err, f);
    }
    return 0;
}

// A stream that ended: what Winsock would say instead of 0, when anything.
// Costs a system call only here, once per connection.
int endOfStreamError(int fd, const Waiting& waiting) {
    if (waiting.closedMeanwhile()) return WSAEINTR;
    uint32_t now = facts(fd);
    if (now & kRecvShut) return WSAESHUTDOWN;
    // The peer reset after its close (say, for data we sent it): the kernel
    // keeps that behind the end of stream. A connection that only ended
    // waits for our close; one that is closed without our shutdown was
    // reset, even when its error was read meanwhile.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_CLOSE) {
        return 0;
    }
    int err = 0;
    len = sizeof err;
    if (!(now & kSendShut) ||
        (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)) {
        addFacts(fd, kReset);
        return WSAECONNRESET;
    }
    return 0;
}

// Why a receive is refused before it starts, for a socket with one of the
// kReceiveRefused facts.
int refusedReceive(int fd, uint32_t f) {
    if (f & kRecvShut) return WSAESHUTDOWN;
    if (f & kReset) return WSAECONNRESET;
    // A port-unreachable that a send used up is the receive's to report.
    dropFacts(fd, kPeerRefused);
    return WSAECONNRESET;
}

// A transfer's buffer and flags: 0, or the fault they show.
int transferFault(const char* buf, int len, int flags, int* hf) {
    if (len < 0 || (buf == nullptr && len > 0)) return WSAEFAULT;
    if (!hostFlags(flags, hf)) return WSAEOPNOTSUPP;
    return 0;
}

// The opening of a transfer: a socket, a buffer that holds len bytes, flags
// the host can honour. A send names a bad buffer before a socket it cannot
// find, a receive the other way round, as they always have. On false the
// error is set.
bool openTransfer(SOCKET s, const char* buf, int len, int flags, bool sending, int* fd, uint32_t* f,
                  int* hf) {
    if (sending) {
        if (!ready()) return false;
        int code = fdOf(s) < 0 ? WSAENOTSOCK : transferFault(buf, len, flags, hf);
        if (code != 0) {
            storeError(code);
            return false;
        }
        return openSocket(s, fd, f);
    }
    if (!openSocket(s, fd, f)) return false;
    int code = transferFault(buf, len, flags, hf);
    if (code != 0) storeError(code);
    return code == 0;
}

int receive(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    int fd;
    uint32_t f;
    int hf;
    if (!openTransfer(s, buf, len, flags, false, &fd, &f, &hf)) return SOCKET_ERROR;
    if (f & kReceiveRefused) return fail(refusedReceive(fd, f));
    // A connected stream names no source: Winsock leaves both alone.
    if (isStream(f)) from = nullptr;
    if (from != nullptr && (fromlen == nullptr || *fromlen < addrSize(f))) return fail(WSAEFAULT);
    // A datagram cut short by the buffer is flagged in msg_flags (ICMP
    // datagram sockets ignore MSG_TRUNC on input, so it is not relied on).
    bool message = isMessageType(f);
    Waiting waiting(fd, f);
    for (;;) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        ssize_t n;
        bool truncated = false;
        if (message) {
            iovec iov{buf, static_cast<size_t>(len)};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            if (from != nullptr) {
                std::memset(&ss, 0, sizeof ss);
                msg.msg_name = &ss;
                msg.msg_namelen = sl;
            }
            n = ::recvmsg(fd, &msg, hf);
            sl = msg.msg_namelen;
            truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        } else if (from != nullptr) {
            std::memset(&ss, 0, sizeof ss);
            n = ::recvfrom(fd, buf, static_cast<size_t>(len), hf, reinterpret_cast<sockaddr*>(&ss),
                           &sl);
        } else {
            n = ::recv(fd, buf, static_cast<size_t>(len), hf);
        }
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (waiting.closedMeanwhile()) return fail(WSAEINTR);
            if (err == ECONNRESET && !message) addFacts(fd, kReset);
            return failErrno(err, f);
        }
        if (n == 0 && len > 0) {
            if (message) {
                if (waiting.closedMeanwhile()) return fail(WSAEINTR);
            } else if (int code = endOfStreamError(fd, waiting); code != 0) {
                return fail(code);
            }
        }
        if (from != nullptr && sl != 0) {
            int code = addrOut(f, ss, from, fromlen);
            if (code != 0) {
                // A stand-in IPX socket takes datagrams only from senders the
                // IPX network knows; anything else is dropped unseen.
                if ((f & kIpx) && code == WSAEADDRNOTAVAIL) {
                    if (hf & MSG_PEEK) {
                        char skip;
                        while (::recv(fd, &skip, 1, 0) < 0 && errno == EINTR) {
                        }
                    }
                    continue;
                }
                return fail(code);
            }
        }
        if (truncated) return fail(WSAEMSGSIZE);
        return static_cast<int>(n);
    }
}

}  // namespace

SOCKET socket(int family, int type, int protocol) {
    if (!ready()) return INVALID_SOCKET;
    int code = 0;
    if (faultRefuses(family, type, &code)) {
        storeError(code);
        return INVALID_SOCKET;
    }
    if (type == 0 && (family == WS_AF_INET || family == WS_AF_INET6 || family == WS_AF_UNSPEC)) {
        // No type: the protocol's own.
        if (protocol == WS_IPPROTO_TCP) {
            type = WS_SOCK_STREAM;
        } else if (protocol == WS_IPPROTO_UDP) {
            type = WS_SOCK_DGRAM;
        } else {
            storeError(protocol == 0 ? WSAESOCKTNOSUPPORT : WSAEPROTONOSUPPORT);
            return INVALID_SOCKET;
        }
    }
    if (type < WS_SOCK_STREAM || type > WS_SOCK_SEQPACKET) {
        storeError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Socket types have the same values on both sides.
    int hostFamily = AF_INET;
    int hostType = type;
    int hostProtocol = protocol;
    uint32_t f = kKnown;
    switch (family) {
        case WS_AF_UNSPEC:
        case WS_AF_INET:
            break;
        case WS_AF_INET6:
            hostFamily = AF_INET6;
            f |= kInet6;
            break;
        case WS_AF_IPX: {
            if (code = ipxRefusal(type, protocol); code != 0) {
                storeError(code);
                return INVALID_SOCKET;
            }
            hostProtocol = IPPROTO_UDP;
            f |= kIpx | (ipxPacketType(protocol) << kPacketTypeShift);
            break;
        }
        default:
            storeError(WSAEAFNOSUPPORT);
            return INVALID_SOCKET;
    }
    int fd = ::socket(hostFamily, hostType | SOCK_CLOEXEC, hostProtocol);
    if (fd < 0 && (errno == EPERM || errno == EACCES) && family == WS_AF_INET &&
        type == WS_SOCK_RAW && protocol == WS_IPPROTO_ICMP) {
        // Without the raw right, an ICMP datagram socket carries echoes too
        // where net.ipv4.ping_group_range admits us.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            storeError(WSAEACCES);
            return INVALID_SOCKET;
        }
        hostType = SOCK_DGRAM;
        f |= kPingDgram;
    }
    if (fd < 0) {
        // Linux says EINVAL for a protocol number beyond its range.
        storeError(errno == EINVAL ? WSAEPROTONOSUPPORT : socketError(errno, f));
        return INVALID_SOCKET;
    }
    f |= static_cast<uint32_t>(hostType) << kTypeShift;
    adopt(fd, f);
    return handleOf(fd);
}

int closesocket(SOCKET s) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    if (int err = closeDescriptor(fd); err != 0) return failErrno(err, f);
    return 0;
}

int shutdown(SOCKET s, int how) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    if (how < 0 || how > 2) return fail(WSAEINVAL);  // SD_* equal SHUT_*
    if (isStream(f)) {
        // Linux would stop a listener accepting, and mark an unconnected
        // socket shut for good; Winsock only refuses.
        if (f & kListening) return fail(WSAENOTCONN);
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
            return failErrno(errno, f);
        }
        if (::shutdown(fd, how) != 0) return failErrno(errno, f);
    } else if (::shutdown(fd, how) != 0 && errno != ENOTCONN) {
        // A datagram socket without a peer is shut all the same.
        return failErrno(errno, f);
    }
    addFacts(fd, (how != 1 ? kRecvShut : 0u) | (how != 0 ? kSendShut : 0u));
    return 0;
}

int bind(SOCKET s, const sockaddr* addr, int len) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    HostAddr ha;
    if (int code = addrIn(f, addr, len, true, &ha); code != 0) return fail(code);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ha.ss), ha.len) != 0) {
        return failErrno(errno, f);
    }
    return 0;
}

// An unbound socket: Linux would bind it to an ephemeral port on listen.
bool isUnbound(int fd) {
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return false;
    if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&ss)->sin_port == 0;
    if (ss.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port == 0;
    return false;
}

int listen(SOCKET s, int backlog) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    if (isStream(f) && !(f & kListening) && isUnbound(fd)) return fail(WSAEINVAL);
    constexpr int kMaxBacklog = 65535;
    if (backlog < 0) {
        // SOMAXCONN_HINT(n) is -n: n within 200..65535.
        backlog = backlog < -kMaxBacklog ? kMaxBacklog : -backlog;
        if (backlog < 200) backlog = 200;
    } else if (backlog > kMaxBacklog) {
        backlog = kMaxBacklog;  // SOMAXCONN (0x7FFFFFFF) among them
    }
    if (::listen(fd, backlog) != 0) return failErrno(errno, f);
    addFacts(fd, kListening);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* len) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return INVALID_SOCKET;
    // A record without a length is not asked for.
    if (len == nullptr) addr = nullptr;
    if (addr != nullptr && *len < addrSize(f)) {
        storeError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t sl = sizeof ss;
    // The accepted socket keeps the listener's blocking mode, as on Winsock.
    int flags = SOCK_CLOEXEC | ((f & kNonBlocking) ? SOCK_NONBLOCK : 0);
    int nfd;
    {
        Waiting waiting(fd, f);
        do {
            nfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &sl, flags);
        } while (nfd < 0 && errno == EINTR);
        if (nfd < 0) {
            storeError(waiting.closedMeanwhile() ? WSAEINTR : socketError(errno, f));
            return INVALID_SOCKET;
        }
    }
    adopt(nfd, f & (kKnown | kTypeMask | kInet6 | kOtherFamily | kNonBlocking | kOobInline));
    if (addr != nullptr) {
        if (int code = addrOut(f, ss, addr, len); code != 0) {
            forget(nfd);
            ::close(nfd);
            storeError(code);
            return INVALID_SOCKET;
        }
    }
    return handleOf(nfd);
}

int connect(SOCKET s, const sockaddr* addr, int len) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    HostAddr ha;
    if (int code = addrIn(f, addr, len, false, &ha); code != 0) return fail(code);
    int rc;
    int err = 0;
    {
        Waiting waiting(fd, f);
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ha.ss), ha.len);
        if (rc != 0) {
            err = errno;
            if (waiting.closedMeanwhile()) return fail(WSAEINTR);
        }
    }
    if (rc == 0) {
        if (f & kConnectPending) dropFacts(fd, kConnectPending);
        setConnectError(fd, 0);
        // A new peer for a datagram socket: what the old one refused is gone.
        if (f & kPeerRefused) dropFacts(fd, kPeerRefused);
        return 0;
    }
    if (err == EINTR) return finishInterruptedConnect(fd, f);
    if (err == EINPROGRESS && (f & kNonBlocking)) {
        setConnectError(fd, 0);
        setPendingPeer(fd, ha.ss, ha.len);
        addFacts(fd, kConnectPending);
    } else if (isStream(f) && err != EALREADY && err != EISCONN && err != EINPROGRESS) {
        setConnectError(fd, err);
    }
    return failErrno(err, f);
}

namespace {
// Tries a connected datagram socket gives a send after port-unreachables.
constexpr int kRefusedSendTries = 4;

// One send or sendto (host call `put`), with what its failure tells of the
// socket. The byte count, or SOCKET_ERROR with the error set.
template <typename Put>
int transmit(int fd, uint32_t f, Put put) {
    // Linux lets a datagram through after our own shutdown.
    if (f & kSendShut) return fail(WSAESHUTDOWN);
    Waiting waiting(fd, f);
    for (int tries = 0;;) {
        ssize_t n = put();
        if (n >= 0) return static_cast<int>(n);
        int err = errno;
        if (err == EINTR) continue;
        // Linux hands a connected datagram socket's port-unreachable to the
        // next call, a send as soon as a receive; Winsock sends, and keeps
        // it for the receive.
        if (err == ECONNREFUSED && isMessageType(f) && ++tries < kRefusedSendTries) {
            addFacts(fd, kPeerRefused);
            continue;
        }
        if (waiting.closedMeanwhile()) return fail(WSAEINTR);
        if (isStream(f) && (err == ECONNRESET || (err == EPIPE && !(f & kSendShut)))) {
            addFacts(fd, kReset);
        }
        return failErrno(err, f);
    }
}
}  // namespace

int send(SOCKET s, const char* buf, int len, int flags) {
    int fd;
    uint32_t f;
    int hf;
    if (!openTransfer(s, buf, len, flags, true, &fd, &f, &hf)) return SOCKET_ERROR;
    return transmit(fd, f,
                    [&] { return ::send(fd, buf, static_cast<size_t>(len), hf | MSG_NOSIGNAL); });
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (to == nullptr) return send(s, buf, len, flags);
    int fd;
    uint32_t f;
    int hf;
    if (!openTransfer(s, buf, len, flags, true, &fd, &f, &hf)) return SOCKET_ERROR;
    // A stream goes to its peer whatever the address says.
    if (isStream(f)) return send(s, buf, len, flags);
    HostAddr ha;
    if (int code = addrIn(f, to, tolen, false, &ha); code != 0) return fail(code);
    return transmit(fd, f, [&] {
        return ::sendto(fd, buf, static_cast<size_t>(len), hf | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&ha.ss), ha.len);
    });
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return receive(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return receive(s, buf, len, flags, from, fromlen);
}

namespace {
// getsockname and getpeername: the host's answer as the interface's record.
// An unbound socket has no local name on Winsock (Linux says 0.0.0.0:0).
int socketName(SOCKET s, sockaddr* addr, int* len, bool local) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    if (addr == nullptr || len == nullptr || *len < addrSize(f)) return fail(WSAEFAULT);
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t sl = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((local ? ::getsockname(fd, sa, &sl) : ::getpeername(fd, sa, &sl)) != 0) {
        // Winsock names the peer of a connect still under way.
        int err = errno;
        if (local || err != ENOTCONN || !(f & kConnectPending) || !pendingPeer(fd, &ss)) {
            return failErrno(err, f);
        }
    }
    if (local && ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        if (sin->sin_port == 0 && sin->sin_addr.s_addr == 0) return fail(WSAEINVAL);
    }
    if (int code = addrOut(f, ss, addr, len); code != 0) {
        return fail(local && code == WSAEADDRNOTAVAIL ? WSAEINVAL : code);
    }
    return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* addr, int* len) { return socketName(s, addr, len, true); }

int getpeername(SOCKET s, sockaddr* addr, int* len) { return socketName(s, addr, len, false); }

}  // namespace qvt::ws
