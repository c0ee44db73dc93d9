// One wait over the shared port's sockets and links (epoll): an owner may
// hold a link to each of up to a thousand members.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/local_peer.h"
#include "platform/posix/ws_internal.h"

namespace qvt::localpeer {

using namespace ws::detail;

namespace {

constexpr int kMaxEvents = 64;

int Add(int waiter, int fd, uint32_t tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = tag;
    return ::epoll_ctl(waiter, EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : -1;
}

}  // namespace

int waiterCreate() { return ::epoll_create1(EPOLL_CLOEXEC); }

void waiterClose(int waiter) {
    if (waiter >= 0) ::close(waiter);
}

int waiterAddSocket(int waiter, SOCKET s, uint32_t tag) { return Add(waiter, fdOf(s), tag); }
int waiterAddLink(int waiter, int link, uint32_t tag) { return Add(waiter, link, tag); }

void waiterRemoveSocket(int waiter, SOCKET s) {
    ::epoll_ctl(waiter, EPOLL_CTL_DEL, fdOf(s), nullptr);
}
void waiterRemoveLink(int waiter, int link) { ::epoll_ctl(waiter, EPOLL_CTL_DEL, link, nullptr); }

int waiterWait(int waiter, uint32_t* tags, int max, int timeoutMs) {
    epoll_event events[kMaxEvents];
    if (max > kMaxEvents) max = kMaxEvents;
    const int n = ::epoll_wait(waiter, events, max, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) tags[i] = events[i].data.u32;
    return n;
}

}  // namespace qvt::localpeer
