// Batched datagram transfer for the shared port's fan-out: one sendmmsg
// for many members, one recvmmsg for a burst, and the refusals (ICMP port
// unreachable) that tell a member has gone, read from the error queue.
// clang-format off
#include <time.h>  // before errqueue.h, which uses struct timespec unseen
#include <linux/errqueue.h>
// clang-format on
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/local_peer.h"
#include "platform/posix/ws_internal.h"

namespace qvt::localpeer {

using namespace ws::detail;

namespace {

constexpr int kBatch = 64;
// A pending refusal fails one send; each retry clears one.
constexpr int kRetries = 8;

}  // namespace

int enableRefusals(SOCKET s) {
    int on = 1;
    return ::setsockopt(fdOf(s), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0 ? 0 : -1;
}

int sendToEach(SOCKET s, const char* const* bufs, const int* lens, int n, const sockaddr_in* to,
               int count) {
    const int fd = fdOf(s);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    const long total = static_cast<long>(n) * count;
    int sent = 0, retries = 0;
    long next = 0;
    while (next < total) {
        const int batch = total - next < kBatch ? static_cast<int>(total - next) : kBatch;
        std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(batch));
        for (int i = 0; i < batch; ++i) {
            const long k = next + i;
            const int member = static_cast<int>(k / n), datagram = static_cast<int>(k % n);
            iovs[i] = iovec{const_cast<char*>(bufs[datagram]), static_cast<size_t>(lens[datagram])};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to[member]);
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int r =
            ::sendmmsg(fd, msgs, static_cast<unsigned>(batch), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += r;
            next += r;
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == ECONNREFUSED) && retries++ < kRetries) continue;
        ++next;  // this one cannot go now (buffer full, or worse): the next may
    }
    return sent;
}

int takeRefusal(SOCKET s, sockaddr_in* to) {
    const int fd = fdOf(s);
    for (;;) {
        char data[64];
        alignas(cmsghdr) char control[256];
        sockaddr_in dest{};
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &dest;
        msg.msg_namelen = sizeof dest;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err e;
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            if (e.ee_errno == ECONNREFUSED) {
                *to = dest;
                return 1;
            }
        }
        // Another kind of error: read, and on to the next.
    }
}

int recvMany(SOCKET s, char* const* bufs, int size, int* lens, sockaddr_in* from, int count) {
    const int fd = fdOf(s);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    if (count > kBatch) count = kBatch;
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        iovs[i] = iovec{bufs[i], static_cast<size_t>(size)};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    int n;
    while ((n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr)) < 0 &&
           errno == EINTR) {
    }
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        const bool cut = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        lens[i] = cut ? -1 : static_cast<int>(msgs[i].msg_len);
    }
    return n;
}

}  // namespace qvt::localpeer
