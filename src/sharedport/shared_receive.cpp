// Receiving through a shared-port context: forwarded datagrams lose their
// header and report the sender it names; everything else passes as it came.
#include <cstddef>
#include <cstring>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/local_peer.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

namespace qvt {
namespace {

constexpr uint32_t kForwarderTrustMs = 200;

// A header names another sender, so it is believed only from an owner on
// this host of a trusted user. The answer for the last forwarder is kept a
// little while: the owner sends every copy from the same socket.
bool TrustedForwarder(SharedPortContext* c, const struct sockaddr* from, int fromLen,
                      bool onLoopback) {
    if (!onLoopback || !IsLoopbackSource(from, fromLen)) return false;
    struct sockaddr_in f;
    std::memcpy(&f, from, sizeof f);
    const uint64_t key = (uint64_t{1} << 48) | (uint64_t{f.sin_addr.s_addr} << 16) | f.sin_port;
    const uint32_t now = TickCount();
    if (c->trustedForwarder.load(std::memory_order_relaxed) == key &&
        now - c->trustedForwarderTick.load(std::memory_order_relaxed) < kForwarderTrustMs)
        return true;
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = WS_AF_INET;
    local.sin_addr.s_addr = QVT_htonl(0x7F000001u);
    local.sin_port = c->dataPort;
    if (!TrustedSender(local, f, onLoopback)) return false;
    c->trustedForwarderTick.store(now, std::memory_order_relaxed);
    c->trustedForwarder.store(key, std::memory_order_relaxed);
    return true;
}

}  // namespace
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
    int n = localpeer::recvFromLocal(context->dataSocket, data, static_cast<int>(len), flags, from,
                                     fromlen, &onLoopback);
    if (n <= 0) return n;
    if (n >= kForwardHeaderSize && static_cast<uint8_t>(data[0]) == kForwarded) {
        uint16_t lengthNet;
        std::memcpy(&lengthNet, data + 10, 2);
        const int payload = n - kForwardHeaderSize;
        if (static_cast<int>(QVT_ntohs(lengthNet)) == payload &&
            TrustedForwarder(context, from, *fromlen, onLoopback)) {
            auto* record = reinterpret_cast<char*>(from);
            std::memcpy(record + offsetof(struct sockaddr_in, sin_addr), data + 4, 4);
            std::memcpy(record + offsetof(struct sockaddr_in, sin_port), data + 8, 2);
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
