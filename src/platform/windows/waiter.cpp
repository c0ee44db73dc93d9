// One wait over the shared port's sockets and links (WSAPoll: an owner may
// hold a link to each of up to a thousand members). A link whose next
// message is already read in whole counts as ready without the host.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/local_peer.h"
#include "platform/windows/peer_internal.h"

namespace qvt::localpeer {

namespace {

using namespace detail;

constexpr int kMaxWaiters = 4096;

struct Watched {
    SOCKET s;
    int link;  // -1 for a socket
    uint32_t tag;
};

struct Waiter {
    std::vector<Watched> watched;
    // Rebuilt by each waiterWait so that polls[i] describes watched[i].
    std::vector<WSAPOLLFD> polls;
};

// Held while a table slot is filled or emptied. It does not cover a waiter's own vectors, so calls
// on one waiter must not overlap.
std::mutex g_waitersLock;
std::atomic<Waiter*> g_waiters[kMaxWaiters];

// The acquire load pairs with the release store in waiterCreate, so whoever sees the pointer also
// sees the built Waiter. A negative number, one from 4096 up, or a free slot gives null.
Waiter* Find(int waiter) {
    if (waiter < 0 || waiter >= kMaxWaiters) return nullptr;
    return g_waiters[waiter].load(std::memory_order_acquire);
}

int Add(int waiter, SOCKET s, int link, uint32_t tag) {
    Waiter* w = Find(waiter);
    if (!w || s == INVALID_SOCKET || s == 0) return -1;
    for (const Watched& e : w->watched)
        if (e.s == s) return -1;  // as a second add of one descriptor fails
    w->watched.push_back(Watched{s, link, tag});
    return 0;
}

void Remove(int waiter, SOCKET s) {
    Waiter* w = Find(waiter);
    if (!w) return;
    for (size_t i = 0; i < w->watched.size(); ++i) {
        if (w->watched[i].s != s) continue;
        // The last entry takes the freed place, so order is not kept. Add lets a socket in only
        // once, so one removal is enough.
        w->watched[i] = w->watched.back();
        w->watched.pop_back();
        return;
    }
}

}  // namespace

int waiterCreate() {
    std::lock_guard<std::mutex> lock(g_waitersLock);
    for (int i = 0; i < kMaxWaiters; ++i) {
        // Relaxed is enough: slots are written only under the lock already held. The lowest free
        // number is taken, so a closed waiter's number is handed out again.
        if (g_waiters[i].load(std::memory_order_relaxed)) continue;
        auto* w = new (std::nothrow) Waiter;
        if (!w) return -1;
        g_waiters[i].store(w, std::memory_order_release);
        return i;
    }
    return -1;
}

void waiterClose(int waiter) {
    Waiter* w;
    {
        std::lock_guard<std::mutex> lock(g_waitersLock);
        w = Find(waiter);
        if (!w) return;
        g_waiters[waiter].store(nullptr, std::memory_order_release);
    }
    delete w;
}

int waiterAddSocket(int waiter, SOCKET s, uint32_t tag) { return Add(waiter, s, -1, tag); }
int waiterAddLink(int waiter, int link, uint32_t tag) {
    return Add(waiter, linkSocket(link), link, tag);
}

void waiterRemoveSocket(int waiter, SOCKET s) { Remove(waiter, s); }
void waiterRemoveLink(int waiter, int link) { Remove(waiter, linkSocket(link)); }

int waiterWait(int waiter, uint32_t* tags, int max, int timeoutMs) {
    Waiter* w = Find(waiter);
    if (!w || max <= 0) return -1;
    int n = 0;
    for (const Watched& e : w->watched)
        if (e.link >= 0 && n < max && linkPending(e.link)) tags[n++] = e.tag;
    if (w->watched.empty()) {
        // WSAPoll refuses an empty array, so the timeout is slept out here; a negative one returns
        // 0 at once.
        if (n == 0 && timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
        return n;
    }
    w->polls.resize(w->watched.size());
    for (size_t i = 0; i < w->watched.size(); ++i)
        w->polls[i] = WSAPOLLFD{w->watched[i].s, POLLRDNORM, 0};
    // With links already found the timeout drops to 0: the poll then only adds what is ready now,
    // and its failure does not lose those links.
    const int r =
        ::WSAPoll(w->polls.data(), static_cast<ULONG>(w->polls.size()), n > 0 ? 0 : timeoutMs);
    if (r < 0) return n > 0 ? n : -1;
    for (size_t i = 0; i < w->polls.size() && r > 0 && n < max; ++i) {
        // Errors and hang-ups arrive in revents without being asked for, and count as ready too.
        if (w->polls[i].revents == 0) continue;
        const Watched& e = w->watched[i];
        if (e.link >= 0 && linkPending(e.link)) continue;  // already reported
        tags[n++] = e.tag;
    }
    return n;
}

}  // namespace qvt::localpeer
