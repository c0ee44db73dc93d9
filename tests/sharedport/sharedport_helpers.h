// Helpers of the shared-port tests: free ports, plain loopback sockets that
// stand for senders and devices, waits with time-outs, and a context whose
// receiver thread has been stopped so a test can drive its handlers itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "platform/local_peer.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"
#include "support/host_net.h"
#include "support/ports.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace sptest {

using qvt::testing::HostSocket;

// Whether s becomes readable within timeoutMs.
inline bool HostReadable(HostSocket s, int timeoutMs) {
#if defined(_WIN32)
    // Only data: wine also reports an unconnected datagram socket hung up.
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeoutMs) > 0 && (p.revents & POLLRDNORM) != 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
#endif
}

inline sockaddr_in Inet(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

inline std::string Dotted(uint32_t addrNet) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addrNet;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A plain UDP socket of the host, outside the library.
class Udp {
public:
    Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Udp() {
        if (fd_ != qvt::testing::kNoHostSocket) qvt::testing::CloseHostSocket(fd_);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    bool bind(const char* dotted, uint16_t port) {
        sockaddr_in a = Inet(dotted, port);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool sendTo(const char* dotted, uint16_t port, const void* data, size_t len) const {
        sockaddr_in a = Inet(dotted, port);
        return ::sendto(fd_, static_cast<const char*>(data), static_cast<int>(len), 0,
                        reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<int>(len);
    }
    bool sendTo(const char* dotted, uint16_t port, const std::string& text) const {
        return sendTo(dotted, port, text.data(), text.size());
    }
    // One datagram within timeoutMs, or -1.
    int recv(void* buf, size_t len, int timeoutMs, sockaddr_in* from = nullptr) const {
        if (!HostReadable(fd_, timeoutMs)) return -1;
        sockaddr_in src{};
        socklen_t sl = sizeof src;
#if defined(_WIN32)
        // Readiness under wine may be a pending error that no receive
        // reports: the receive must not wait for more.
        u_long on = 1, off = 0;
        ::ioctlsocket(fd_, FIONBIO, &on);
#endif
        const int n =
            static_cast<int>(::recvfrom(fd_, static_cast<char*>(buf), static_cast<int>(len), 0,
                                        reinterpret_cast<sockaddr*>(&src), &sl));
#if defined(_WIN32)
        ::ioctlsocket(fd_, FIONBIO, &off);
#endif
        if (from) *from = src;
        return n;
    }
    HostSocket fd() const { return fd_; }

private:
    HostSocket fd_;
};

inline bool PortFree(const char* dotted, uint16_t port) {
    Udp u;
    return u.bind(dotted, port);
}

// Shared ports come from support/ports.h, outside the ephemeral range.
using qvt::testing::PickSharedPort;
using qvt::testing::PickWrappingSharedPort;

inline SOCKET NewDataSocket() { return QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0); }

inline uint16_t LocalPort(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    if (QVT_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

inline bool WaitReadable(SOCKET s, int timeoutMs) {
    WS_fd_set set;
    QVT_FD_ZERO(&set);
    QVT_FD_SET(s, &set);
    WS_timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return QVT_select(0, &set, nullptr, nullptr, &tv) > 0;
}

struct Received {
    int result = -1;
    std::string data;
    sockaddr_in from{};
};

// One datagram through the context within timeoutMs; result -2 on time-out.
inline Received RecvShared(SharedPortContext* c, uint32_t len = 4096, int timeoutMs = 2000) {
    Received r;
    if (!WaitReadable(QVT_GetSocketSharedPort(c), timeoutMs)) {
        r.result = -2;
        return r;
    }
    std::vector<char> buf(len ? len : 1);
    int fromLen = sizeof r.from;
    r.result = QVT_RecvFromSharedPort(c, buf.data(), len, 0, reinterpret_cast<sockaddr*>(&r.from),
                                      &fromLen);
    if (r.result > 0) r.data.assign(buf.data(), static_cast<size_t>(r.result));
    return r;
}

// Sends probes to the shared port until every context has received one
// (each context drops the datagrams before it). Leaves nothing queued that
// was sent before the call returned true.
inline bool Settle(const Udp& sender, uint16_t port, const std::vector<SharedPortContext*>& all) {
    for (int round = 0; round < 40; ++round) {
        const std::string probe = "settle-" + std::to_string(round);
        sender.sendTo("127.0.0.1", port, probe);
        bool everyone = true;
        for (SharedPortContext* c : all) {
            bool got = false;
            for (;;) {
                Received r = RecvShared(c, 4096, got ? 0 : 150);
                if (r.result == -2) break;
                if (r.data == probe) got = true;
            }
            everyone = everyone && got;
        }
        if (everyone) return true;
    }
    return false;
}

// Stops the receiver thread of a bound context, so that the test calls its
// handlers itself. Unbind still works afterwards.
inline void StopReceiver(SharedPortContext* c) {
    c->stopRequested.store(1);
    sockaddr_in self = Inet("127.0.0.1", ntohs(c->controlPort));
    const char wake = 'x';
    _QVT_sendto(c->controlSocket, &wake, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
    qvt::ThreadJoin(nullptr, c->receiverThread);
    c->receiverThread = nullptr;
    c->stopRequested.store(0);
    // Drop what the thread left unread: the context's own registration, the wake-up.
    while (c->isOwner && qvt::HandleRegistryDatagram(c)) {
    }
    char buf[4096];
    sockaddr_in from{};
    int fromLen = sizeof from;
    while (QVT_recvfrom(c->controlSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                        &fromLen) > 0) {
        fromLen = sizeof from;
    }
    qvt::ReleaseMembers(c);
}

// Whether the host tells when a datagram arrived. Without it a member
// cannot tell a copy that its departed owner sent before leaving from a
// later datagram of whoever took that port, and believes neither.
inline bool ArrivalTimesReported() {
    SOCKET s = NewDataSocket();
    sockaddr_in at = Inet("127.0.0.1", 0);
    int64_t arrival = 0;
    if (QVT_bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        qvt::localpeer::enableArrivalInfo(s, true) == 0) {
        at.sin_port = htons(LocalPort(s));
        _QVT_sendto(s, "t", 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
        char buf[4];
        sockaddr_in from{};
        int fromLen = sizeof from;
        bool onLoopback = false;
        if (WaitReadable(s, 1000))
            qvt::localpeer::recvFromLocal(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                          &fromLen, &onLoopback, &arrival);
    }
    QVT_closesocket(s);
    return arrival > 0;
}

// Whether the host reports a copy refused at a closed port (the owner then
// drops a member that died without a word at its next forward; otherwise
// its sweep does, within a second).
inline bool RefusalsReported() {
    SOCKET s = NewDataSocket(), gone = NewDataSocket();
    sockaddr_in at = Inet("127.0.0.1", 0);
    QVT_bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    QVT_bind(gone, reinterpret_cast<sockaddr*>(&at), sizeof at);
    sockaddr_in dead = Inet("127.0.0.1", LocalPort(gone));
    QVT_closesocket(gone);
    bool refused = false;
    uint32_t nonBlocking = 1;  // as the owner's fan-out socket is
    QVT_ioctlsocket(s, WS_FIONBIO, &nonBlocking);
    if (qvt::localpeer::enableRefusals(s) == 0) {
        const char* data = "r";
        const int len = 1;
        qvt::localpeer::sendToEach(s, &data, &len, 1, &dead, 1);
        sockaddr_in to{};
        for (int i = 0; i < 50 && !refused; ++i) {
            refused = qvt::localpeer::takeRefusal(s, &to) == 1;
            if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    QVT_closesocket(s);
    return refused;
}

inline std::string RegistrationBytes(uint8_t code, const char* address, uint16_t controlPort,
                                     uint16_t dataPort) {
    unsigned char d[10] = {};
    d[0] = code;
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    std::memcpy(d + 1, &a.s_addr, 4);
    uint16_t c = htons(controlPort), p = htons(dataPort);
    std::memcpy(d + 6, &c, 2);
    std::memcpy(d + 8, &p, 2);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

inline std::string ForwardedBytes(const char* sender, uint16_t senderPort,
                                  const std::string& payload, int lengthField = -1) {
    std::string d(12, '\0');
    d[0] = 4;
    in_addr a{};
    inet_pton(AF_INET, sender, &a);
    std::memcpy(&d[4], &a.s_addr, 4);
    uint16_t p = htons(senderPort);
    std::memcpy(&d[8], &p, 2);
    uint16_t l = htons(static_cast<uint16_t>(lengthField < 0 ? payload.size() : lengthField));
    std::memcpy(&d[10], &l, 2);
    return d + payload;
}

}  // namespace sptest
