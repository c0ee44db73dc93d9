// Receiving through a shared-port context: forwarded datagrams lose their
// header and report the sender it names; everything else passes as it came,
// but for a header whose sender can no longer be checked.
#include <cstddef>
#include <cstring>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/local_peer.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

namespace qvt {
namespace {

namespace lp = localpeer;

constexpr uint32_t kForwarderTrustMs = 200;
constexpr uint32_t kLoopbackHost = 0x7F000001u;

// An announced forwarder: its port in the top 16 bits, below them the
// arrival time (microseconds since the bind) before which its copies are
// believed, or kLinked while its owner's link is up.
constexpr int kPortShift = 48;
constexpr uint64_t kTimeMask = (uint64_t{1} << kPortShift) - 1;
constexpr uint64_t kLinked = kTimeMask;

uint64_t Since(const SharedPortContext* c, int64_t ns) {
    const int64_t us = (ns - c->clockBase) / 1000;
    if (us <= 0) return 0;
    return static_cast<uint64_t>(us) < kLinked ? static_cast<uint64_t>(us) : kLinked - 1;
}

struct sockaddr_in LoopbackAt(uint16_t portNet) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = WS_AF_INET;
    a.sin_addr.s_addr = QVT_htonl(kLoopbackHost);
    a.sin_port = portNet;
    return a;
}

// The owner named the port over the link, whose peer is of this user
// (SO_PEERCRED), and holds it until its links have closed: while the link
// is up, nobody else can send from 127.0.0.1 at that port. Once the link
// has gone, what arrived before this member saw it go was sent by that
// owner (it sends, then closes), so those copies stay believed by their
// arrival time, however late they are read; anything newer from the port is
// asked about like any other sender. Only a socket that took the port
// between the owner's close and this member's noticing, and let it go again
// before ForwarderGone looked, could be believed, for what it sent itself.
bool FromAnnounced(const SharedPortContext* c, uint16_t portNet, int64_t arrivalNs) {
    if (portNet == 0) return false;
    for (const auto& slot : c->forwarders) {
        const uint64_t e = slot.load(std::memory_order_relaxed);
        if (static_cast<uint16_t>(e >> kPortShift) != portNet) continue;
        const uint64_t until = e & kTimeMask;
        if (until == kLinked || (arrivalNs > 0 && Since(c, arrivalNs) < until)) return true;
    }
    return false;
}

enum class Forwarder { Believed, Departed, Foreign };

// A header names another sender, so it is believed only from an owner on
// this host of a trusted user. Apart from announced forwarders, the answer
// for the last forwarder is kept a little while: an owner sends every copy
// from the same socket.
Forwarder ForwarderOf(SharedPortContext* c, const struct sockaddr* from, int fromLen,
                      bool onLoopback, int64_t arrivalNs) {
    if (!onLoopback || !IsLoopbackSource(from, fromLen)) return Forwarder::Foreign;
    struct sockaddr_in f;
    std::memcpy(&f, from, sizeof f);
    if (f.sin_addr.s_addr == QVT_htonl(kLoopbackHost) && FromAnnounced(c, f.sin_port, arrivalNs))
        return Forwarder::Believed;
    const uint64_t key = (uint64_t{1} << 48) | (uint64_t{f.sin_addr.s_addr} << 16) | f.sin_port;
    const uint32_t now = TickCount();
    if (c->trustedForwarder.load(std::memory_order_relaxed) == key &&
        now - c->trustedForwarderTick.load(std::memory_order_relaxed) < kForwarderTrustMs)
        return Forwarder::Believed;
    const struct sockaddr_in local = LoopbackAt(c->dataPort);
    const int64_t owner = lp::udpOwner(reinterpret_cast<const struct sockaddr*>(&local),
                                       reinterpret_cast<const struct sockaddr*>(&f), nullptr);
    if (!lp::trustedUser(owner))
        return owner == lp::kNoOwner ? Forwarder::Departed : Forwarder::Foreign;
    c->trustedForwarderTick.store(now, std::memory_order_relaxed);
    c->trustedForwarder.store(key, std::memory_order_relaxed);
    return Forwarder::Believed;
}

}  // namespace

void ForwarderAnnounced(SharedPortContext* c, uint16_t portNet) {
    if (portNet == 0) return;
    c->forwarders[c->nextForwarder].store((uint64_t{portNet} << kPortShift) | kLinked,
                                          std::memory_order_relaxed);
    c->nextForwarder = (c->nextForwarder + 1) % kForwarderSlots;
}

void ForwarderGone(SharedPortContext* c) {
    const uint64_t end = Since(c, lp::arrivalClockNs());
    for (auto& slot : c->forwarders) {
        const uint64_t e = slot.load(std::memory_order_relaxed);
        const uint16_t port = static_cast<uint16_t>(e >> kPortShift);
        if (port == 0 || (e & kTimeMask) != kLinked) continue;
        slot.store((e & ~kTimeMask) | end, std::memory_order_relaxed);
        // Another user who took the port as the owner let it go is not
        // believed for what it sent before this moment.
        const struct sockaddr_in local = LoopbackAt(c->dataPort), at = LoopbackAt(port);
        const int64_t holder = lp::udpOwner(reinterpret_cast<const struct sockaddr*>(&local),
                                            reinterpret_cast<const struct sockaddr*>(&at), nullptr);
        if (holder != lp::kNoOwner && !lp::trustedUser(holder))
            slot.store(0, std::memory_order_relaxed);
    }
}

}  // namespace qvt

extern "C" {

QVT_API int QVT_RecvFromSharedPort(SharedPortContext* context, char* buf, uint32_t len, int flags,
                                   struct sockaddr* from, int* fromlen) {
    using namespace qvt;
    if (!context || !buf) return errors::refuse(WSAEFAULT);
    struct sockaddr_in own;
    int ownLen = static_cast<int>(sizeof own);
    if (!from) {
        from = reinterpret_cast<struct sockaddr*>(&own);
        fromlen = &ownLen;
    } else if (!fromlen) {
        return errors::refuse(WSAEFAULT);
    }
    int kept = 0;
    if (ReceiveOwn(context, buf, len, flags, from, fromlen, &kept)) return kept;
    if (len > static_cast<uint32_t>(kForwardBufferSize)) len = kForwardBufferSize;
    char data[kForwardBufferSize];
    bool onLoopback = false;
    int64_t arrivalNs = 0;
    int n = localpeer::recvFromLocal(context->dataSocket, data, static_cast<int>(len), flags, from,
                                     fromlen, &onLoopback, &arrivalNs);
    if (n <= 0) return n;
    if (n >= kForwardHeaderSize && static_cast<uint8_t>(data[0]) == kForwarded) {
        uint16_t lengthNet;
        std::memcpy(&lengthNet, data + 10, 2);
        const int payload = n - kForwardHeaderSize;
        const Forwarder sender = static_cast<int>(QVT_ntohs(lengthNet)) == payload
                                     ? ForwarderOf(context, from, *fromlen, onLoopback, arrivalNs)
                                     : Forwarder::Foreign;
        // A well-formed header from a loopback socket that has gone since
        // (most likely an owner that left) can no longer be checked: its
        // sender is not believed, the record keeps the real source, but the
        // header is no data either. Its sender could have sent the payload
        // alone from there.
        if (sender != Forwarder::Foreign) {
            if (sender == Forwarder::Believed) {
                auto* record = reinterpret_cast<char*>(from);
                std::memcpy(record + offsetof(struct sockaddr_in, sin_addr), data + 4, 4);
                std::memcpy(record + offsetof(struct sockaddr_in, sin_port), data + 8, 2);
            }
            std::memcpy(buf, data + kForwardHeaderSize, static_cast<std::size_t>(payload));
            return payload;
        }
    }
    std::memcpy(buf, data, static_cast<std::size_t>(n));
    return n;
}

QVT_API int QVT_RecvSharedPort(SharedPortContext* context, char* buf, uint32_t len, int flags) {
    if (!context || !buf) return qvt::errors::refuse(WSAEFAULT);
    return QVT_RecvFromSharedPort(context, buf, len, flags, nullptr, nullptr);
}

}  // extern "C"
