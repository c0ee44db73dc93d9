// The owner's own client is served inside the process: its copies wait in a
// ring of bytes instead of crossing loopback. A select on the data socket
// must still wake, so while the ring holds anything one token datagram
// (kOwnDelivery, from the context's control socket) sits in the data socket.
// The reader takes from the ring only when the token is the next datagram:
// whatever reached the socket before it (copies from an earlier owner,
// direct datagrams) comes out first, in order.
#include <cstring>
#include <new>

#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/local_peer.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

namespace qvt {

struct OwnQueue {
    LockSlot lock = nullptr;
    char* ring = nullptr;
    std::size_t capacity = 0;
    std::size_t head = 0;
    std::size_t used = 0;
    bool tokenQueued = false;  // a token waits in the data socket
    bool tokenNext = false;    // ... and the reader has seen it next in line
    std::atomic<bool> used_once{false};
};

namespace {

constexpr std::size_t kRecordHeader = 2;
// A token on its way arrives within a send's time; these bound the wait.
constexpr int kTokenWaits = 10;
constexpr int32_t kTokenWaitUs = 1000;

void CopyIn(OwnQueue* q, std::size_t at, const char* src, std::size_t n) {
    at %= q->capacity;
    const std::size_t first = n < q->capacity - at ? n : q->capacity - at;
    std::memcpy(q->ring + at, src, first);
    std::memcpy(q->ring, src + first, n - first);
}

void CopyOut(const OwnQueue* q, std::size_t at, char* dst, std::size_t n) {
    at %= q->capacity;
    const std::size_t first = n < q->capacity - at ? n : q->capacity - at;
    std::memcpy(dst, q->ring + at, first);
    std::memcpy(dst + first, q->ring, n - first);
}

uint16_t FrontLength(const OwnQueue* q) {
    uint16_t n;
    CopyOut(q, q->head, reinterpret_cast<char*>(&n), kRecordHeader);
    return n;
}

bool SendTokenNow(SharedPortContext* c) {
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = WS_AF_INET;
    to.sin_addr.s_addr = QVT_htonl(0x7F000001u);
    to.sin_port = c->dataPort;
    const char token = static_cast<char>(kOwnDelivery);
    return _QVT_sendto(c->controlSocket, &token, 1, 0, reinterpret_cast<struct sockaddr*>(&to),
                       static_cast<int>(sizeof to)) == 1;
}

// With the lock held: for the rare renewal after a token could not go.
void SendToken(SharedPortContext* c) { c->own->tokenQueued = SendTokenNow(c); }

void TakeToken(SharedPortContext* c) {
    char token;
    QVT_recv(c->dataSocket, &token, 1, 0);
    c->own->tokenQueued = false;
    c->own->tokenNext = false;
}

// The next datagram of the ring into item (lock held); taken off the ring
// unless peeking, with the token following the ring's state.
int Take(SharedPortContext* c, char* item, int flags) {
    OwnQueue* q = c->own;
    const int itemLen = FrontLength(q);
    CopyOut(q, q->head + kRecordHeader, item, static_cast<std::size_t>(itemLen));
    if ((flags & WS_MSG_PEEK) == 0) {
        q->head = (q->head + kRecordHeader + static_cast<std::size_t>(itemLen)) % q->capacity;
        q->used -= kRecordHeader + static_cast<std::size_t>(itemLen);
        if (q->used == 0 && q->tokenNext) TakeToken(c);
        if (q->used > 0 && !q->tokenQueued) SendToken(c);
    }
    return itemLen;
}

}  // namespace

OwnQueue* OwnQueueCreate(std::size_t capacity) {
    void* block = memAlloc(sizeof(OwnQueue));
    if (!block) return nullptr;
    auto* q = new (block) OwnQueue{};
    q->ring = static_cast<char*>(memAlloc(capacity));
    if (!q->ring || LockCreate(&q->lock) != 0) {
        memFree(q->ring);
        q->~OwnQueue();
        memFree(q);
        return nullptr;
    }
    q->capacity = capacity;
    return q;
}

void OwnQueueDestroy(OwnQueue* q) {
    if (!q) return;
    LockDelete(q->lock);
    memFree(q->ring);
    q->~OwnQueue();
    memFree(q);
}

void DeliverOwn(SharedPortContext* c, const char* const* datagrams, const int* lens, int count) {
    OwnQueue* q = c->own;
    q->used_once.store(true, std::memory_order_release);
    LockEnter(q->lock);
    for (int i = 0; i < count; ++i) {
        const std::size_t n = static_cast<std::size_t>(lens[i]);
        // Full: dropped, as a full receive buffer would drop it.
        if (q->used + kRecordHeader + n > q->capacity) continue;
        const uint16_t len16 = static_cast<uint16_t>(n);
        CopyIn(q, q->head + q->used, reinterpret_cast<const char*>(&len16), kRecordHeader);
        CopyIn(q, q->head + q->used + kRecordHeader, datagrams[i], n);
        q->used += kRecordHeader + n;
    }
    const bool wake = q->used > 0 && !q->tokenQueued;
    if (wake) q->tokenQueued = true;
    LockLeave(q->lock);
    // Sent without the lock, so that the woken reader does not wait for it;
    // it waits instead for a token that is on its way (tokenQueued).
    if (wake && !SendTokenNow(c)) {
        LockEnter(q->lock);
        q->tokenQueued = false;
        LockLeave(q->lock);
    }
}

int ReceiveOwn(SharedPortContext* c, char* buf, uint32_t len, int flags, sockaddr* from,
               int* fromlen, int* result) {
    OwnQueue* q = c->own;
    if (!q || !q->used_once.load(std::memory_order_acquire)) return 0;
    if (from && *fromlen < static_cast<int>(sizeof(struct sockaddr_in))) {
        *result = errors::refuse(WSAEFAULT);
        return 1;
    }
    char item[kForwardBufferSize];
    int itemLen = 0;
    for (int inFlight = 0;;) {
        LockEnter(q->lock);
        const bool queued = q->used > 0;
        const bool known = queued && q->tokenNext;
        const bool coming = q->tokenQueued;
        LockLeave(q->lock);
        // Nothing arrives ahead of a datagram already next in line: once the
        // token has been seen there, the ring is read without a system call.
        if (known) {
            LockEnter(q->lock);
            if (q->used > 0 && q->tokenNext) {
                itemLen = Take(c, item, flags);
                LockLeave(q->lock);
                break;
            }
            LockLeave(q->lock);
            continue;
        }
        struct sockaddr_in next;
        int nextLen = 0;
        uint8_t first = 0;
        bool onLoopback = false;
        const int r =
            localpeer::peekNext(c->dataSocket, !queued, &next, &nextLen, &first, &onLoopback);
        if (r == SOCKET_ERROR) {
            *result = -1;
            return 1;
        }
        const bool token = r == 1 && onLoopback && nextLen == 1 && first == kOwnDelivery &&
                           next.sin_port == c->controlPort &&
                           next.sin_addr.s_addr == QVT_htonl(0x7F000001u);
        if (r == 1 && !token) return 0;  // something older (or direct): read it as it is
        if (r == 0 && coming && inFlight++ < kTokenWaits) {
            // The token is being sent: the ring waits for it, or it would be
            // left behind in the socket with nothing to announce.
            WS_fd_set set;
            QVT_FD_ZERO(&set);
            QVT_FD_SET(c->dataSocket, &set);
            const WS_timeval tv = {0, kTokenWaitUs};
            QVT_select(0, &set, nullptr, nullptr, &tv);
            continue;
        }
        LockEnter(q->lock);
        if (q->used == 0) {
            // A token left behind, or the ring emptied meanwhile.
            if (token) TakeToken(c);
            LockLeave(q->lock);
            continue;
        }
        if (token) q->tokenNext = true;
        itemLen = Take(c, item, flags);
        LockLeave(q->lock);
        break;
    }
    if (len > static_cast<uint32_t>(kForwardBufferSize)) len = kForwardBufferSize;
    if (static_cast<uint32_t>(itemLen) > len) {
        *result = errors::refuse(WSAEMSGSIZE);  // as the socket would: too long, and gone
        return 1;
    }
    struct sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    sender.sin_family = WS_AF_INET;
    std::memcpy(&sender.sin_addr.s_addr, item + 4, 4);
    std::memcpy(&sender.sin_port, item + 8, 2);
    if (from) {
        std::memcpy(from, &sender, sizeof sender);
        *fromlen = static_cast<int>(sizeof sender);
    }
    const int payload = itemLen - kForwardHeaderSize;
    std::memcpy(buf, item + kForwardHeaderSize, static_cast<std::size_t>(payload));
    *result = payload;
    return 1;
}

}  // namespace qvt
