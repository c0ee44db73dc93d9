// Receiving through a shared-port context: forwarded datagrams lose their
// header and report the sender it names; everything else passes as it came.
#include <cstddef>
#include <cstring>

#include "platform/errors.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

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
    if (len > static_cast<uint32_t>(kForwardBufferSize)) len = kForwardBufferSize;
    char data[kForwardBufferSize];
    int n = QVT_recvfrom(context->dataSocket, data, static_cast<int>(len), flags, from, fromlen);
    if (n <= 0) return n;
    if (n >= kForwardHeaderSize && static_cast<uint8_t>(data[0]) == kForwarded) {
        uint16_t lengthNet;
        std::memcpy(&lengthNet, data + 10, 2);
        const int payload = n - kForwardHeaderSize;
        // Only the owner on this host forwards: a header from elsewhere is
        // the sender's own data and must not name another sender.
        if (static_cast<int>(QVT_ntohs(lengthNet)) == payload && IsLoopbackSource(from, *fromlen)) {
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
