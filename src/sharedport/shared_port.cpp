// Shared UDP port: binding, take-over, registration and the receiver thread.
//
// Contexts meet only through datagrams on the loopback address. The registry
// and control sockets listen on 127.0.0.1 alone, and the owner acts only on
// registrations and owner-leaving notices from a loopback source, so no other
// host can register itself for the port's traffic or provoke a take-over.
#include <cstring>
#include <new>

#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

namespace qvt {

namespace {

constexpr int kAddrLen = static_cast<int>(sizeof(struct sockaddr_in));
constexpr const char* kAnyAddress = "0.0.0.0";
constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr const char* kLoopbackName = "localhost";

// Bounds the drain of registrations when a failed bind gives up the port.
constexpr int kMaxDrainedRegistrations = 4096;

struct sockaddr* AsAddr(struct sockaddr_in* a) {
    return reinterpret_cast<struct sockaddr*>(a);
}

int FillInet(const char* text, uint16_t portNet, struct sockaddr_in* a) {
    return QVT_FillAddr(text, WS_AF_INET, static_cast<int>(QVT_ntohs(portNet)), AsAddr(a));
}

bool IsLoopbackAddress(uint32_t addressNetOrder) {
    uint8_t first;
    std::memcpy(&first, &addressNetOrder, 1);
    return first == 127;
}

void CloseIfOpen(SOCKET* s) {
    if (*s != 0 && *s != INVALID_SOCKET) QVT_closesocket(*s);
    *s = 0;
}

int SetNonBlocking(SOCKET s) {
    uint32_t on = 1;
    return QVT_ioctlsocket(s, WS_FIONBIO, &on);
}

// A datagram socket bound to text/port, or 0 (closed again) when that fails.
SOCKET OpenBound(int protocol, const char* text, uint16_t portNet) {
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, protocol);
    if (s == INVALID_SOCKET) return 0;
    struct sockaddr_in a;
    if (FillInet(text, portNet, &a) != 0 || QVT_bind(s, AsAddr(&a), kAddrLen) != 0) {
        QVT_closesocket(s);
        return 0;
    }
    return s;
}

int LocalPort(SOCKET s, uint16_t* portNet) {
    struct sockaddr_in a;
    int len = kAddrLen;
    std::memset(&a, 0, sizeof a);
    if (QVT_getsockname(s, AsAddr(&a), &len) != 0) return -1;
    *portNet = a.sin_port;
    return 0;
}

bool SameMember(const SharedPortMember* m, uint32_t address, uint16_t controlPort,
                uint16_t dataPort) {
    return m->address == address && (m->controlPort == controlPort || m->dataPort == dataPort);
}

void AddToReadSet(SOCKET s, WS_fd_set* set, SOCKET* highest) {
    QVT_FD_SET(s, set);
    if (s > *highest) *highest = s;
}

void BuildReadSet(SharedPortContext* c, WS_fd_set* set, SOCKET* highest) {
    QVT_FD_ZERO(set);
    QVT_FD_SET(c->controlSocket, set);
    *highest = c->controlSocket;
    if (c->isOwner) {
        AddToReadSet(c->registrySocket, set, highest);
        AddToReadSet(c->sharedSocket, set, highest);
    }
}

// Closes the owner's sockets first, so that a notified context can bind
// them at once, then tells every member that the owner leaves.
void GiveUpOwnership(SharedPortContext* c) {
    CloseIfOpen(&c->registrySocket);
    if (c->groupAddress) SetGroupMembership(c->sharedSocket, c->groupAddress, 1);
    CloseIfOpen(&c->sharedSocket);
    const char notice = static_cast<char>(kOwnerLeaving);
    SharedPortMember* m = c->members;
    while (m) {
        SharedPortMember* next = m->nextMember;
        struct sockaddr_in to;
        if (FillInet(kLoopbackName, m->controlPort, &to) == 0) {
            to.sin_addr.s_addr = m->address;
            _QVT_sendto(c->controlSocket, &notice, 1, 0, AsAddr(&to), kAddrLen);
        }
        memFree(m);
        m = next;
    }
    c->members = nullptr;
    c->isOwner = 0;
}

// Forwarded datagrams go out through the caller's socket: only a datagram
// socket can carry them.
bool IsDatagramSocket(SOCKET s) {
    int32_t type = 0;
    int len = static_cast<int>(sizeof type);
    if (QVT_getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0)
        return false;
    return type == WS_SOCK_DGRAM || errors::refuse(WSAEINVAL, false);
}

void DestroyContext(SharedPortContext* c) {
    memFree(c->groupAddress);
    c->~SharedPortContext();
    memFree(c);
}

}  // namespace

bool IsLoopbackSource(const struct sockaddr* addr, int len) {
    if (!addr || len < kAddrLen) return false;
    struct sockaddr_in a;
    std::memcpy(&a, addr, sizeof a);
    return a.sin_family == WS_AF_INET && IsLoopbackAddress(a.sin_addr.s_addr);
}

void ReleaseMembers(SharedPortContext* c) {
    SharedPortMember* m = c->members;
    while (m) {
        SharedPortMember* next = m->nextMember;
        memFree(m);
        m = next;
    }
    c->members = nullptr;
}

int SetGroupMembership(SOCKET s, const char* group, int operation) {
    if (operation != 0 && operation != 1) return -1;
    if (!group) return -1;
    WS_ip_mreq request;
    request.imr_multiaddr = QVT_inet_addr(group);
    request.imr_interface = WS_INADDR_ANY;
    const int option = operation == 0 ? WS_IP_ADD_MEMBERSHIP : WS_IP_DROP_MEMBERSHIP;
    return QVT_setsockopt(s, WS_IPPROTO_IP, option, reinterpret_cast<const char*>(&request),
                          static_cast<int>(sizeof request));
}

int TakeOverSharedPort(SharedPortContext* c) {
    // No address reuse: of several contexts trying at once exactly one wins.
    c->sharedSocket = OpenBound(WS_IPPROTO_UDP, kAnyAddress, c->sharedPort);
    if (c->sharedSocket == 0) return 0;
    if (c->groupAddress) SetGroupMembership(c->sharedSocket, c->groupAddress, 0);
    SetNonBlocking(c->sharedSocket);
    c->registrySocket = OpenBound(0, kLoopbackAddress, c->registryPort);
    if (c->registrySocket == 0) {
        CloseIfOpen(&c->sharedSocket);
        return 0;
    }
    SetNonBlocking(c->registrySocket);
    c->isOwner = 1;
    return 1;
}

int SendRegistration(SharedPortContext* c, int code) {
    struct sockaddr_in to;
    if (FillInet(kLoopbackName, c->registryPort, &to) != 0) return -1;
    unsigned char d[kRegistrationSize] = {};
    d[0] = static_cast<unsigned char>(code);
    std::memcpy(d + 1, &to.sin_addr.s_addr, 4);
    std::memcpy(d + 6, &c->controlPort, 2);
    std::memcpy(d + 8, &c->dataPort, 2);
    return _QVT_sendto(c->controlSocket, reinterpret_cast<const char*>(d), kRegistrationSize, 0,
                       AsAddr(&to), kAddrLen);
}

int HandleRegistryDatagram(SharedPortContext* c) {
    char buf[kForwardBufferSize];
    struct sockaddr_in from;
    int fromLen = kAddrLen;
    int n = QVT_recvfrom(c->registrySocket, buf, sizeof buf, 0, AsAddr(&from), &fromLen);
    if (n <= 0) return 0;
    if (n != kRegistrationSize || !IsLoopbackSource(AsAddr(&from), fromLen)) return 1;
    const uint8_t code = static_cast<uint8_t>(buf[0]);
    uint32_t address;
    uint16_t controlPort, dataPort;
    std::memcpy(&address, buf + 1, 4);
    std::memcpy(&controlPort, buf + 6, 2);
    std::memcpy(&dataPort, buf + 8, 2);
    if (code == kRegister) {
        // Forwarding goes only to this host: a member elsewhere is refused.
        if (!IsLoopbackAddress(address)) return 1;
        for (SharedPortMember* m = c->members; m; m = m->nextMember)
            if (SameMember(m, address, controlPort, dataPort)) return 1;
        auto* m = static_cast<SharedPortMember*>(memAlloc(sizeof(SharedPortMember)));
        if (!m) return 0;
        m->address = address;
        m->controlPort = controlPort;
        m->dataPort = dataPort;
        m->nextMember = c->members;
        c->members = m;
    } else if (code == kUnregister) {
        for (SharedPortMember** link = &c->members; *link; link = &(*link)->nextMember) {
            SharedPortMember* m = *link;
            if (SameMember(m, address, controlPort, dataPort)) {
                *link = m->nextMember;
                memFree(m);
                break;
            }
        }
    }
    return 1;
}

int HandleControlDatagram(SharedPortContext* c, WS_fd_set* readSet, SOCKET* highest) {
    char buf[kForwardBufferSize];
    struct sockaddr_in from;
    int fromLen = kAddrLen;
    int n = QVT_recvfrom(c->controlSocket, buf, sizeof buf, 0, AsAddr(&from), &fromLen);
    if (n <= 0) return 0;
    if (n == 1 && static_cast<uint8_t>(buf[0]) == kOwnerLeaving && !c->isOwner &&
        IsLoopbackSource(AsAddr(&from), fromLen)) {
        TakeOverSharedPort(c);
        QVT_FD_SET(c->controlSocket, readSet);
        *highest = c->controlSocket;
        if (c->isOwner) {
            AddToReadSet(c->registrySocket, readSet, highest);
            AddToReadSet(c->sharedSocket, readSet, highest);
        } else {
            SleepMilliseconds(kLostRaceDelayMs);
        }
        SendRegistration(c, kRegister);
    }
    return 1;
}

int ForwardSharedDatagram(SharedPortContext* c) {
    // One copy into a header-prefixed buffer, sent once per member.
    char buf[kForwardBufferSize];
    struct sockaddr_in from;
    int fromLen = kAddrLen;
    std::memset(&from, 0, sizeof from);
    int n = QVT_recvfrom(c->sharedSocket, buf + kForwardHeaderSize, kMaxForwardPayload, 0,
                         AsAddr(&from), &fromLen);
    if (n <= 0) return 0;
    buf[0] = static_cast<char>(kForwarded);
    buf[1] = buf[2] = buf[3] = 0;
    std::memcpy(buf + 4, &from.sin_addr.s_addr, 4);
    std::memcpy(buf + 8, &from.sin_port, 2);
    const uint16_t length = static_cast<uint16_t>(QVT_htons(static_cast<uint16_t>(n)));
    std::memcpy(buf + 10, &length, 2);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = WS_AF_INET;
    for (const SharedPortMember* m = c->members; m; m = m->nextMember) {
        to.sin_addr.s_addr = m->address;
        to.sin_port = m->dataPort;
        _QVT_sendto(c->dataSocket, buf, n + kForwardHeaderSize, 0, AsAddr(&to), kAddrLen);
    }
    return 1;
}

uint32_t SharedPortReceiver(void* arg) {
    auto* c = static_cast<SharedPortContext*>(arg);
    WS_fd_set readSet;
    SOCKET highest = 0;
    BuildReadSet(c, &readSet, &highest);
    // Never blocks in a read. Each pass serves the registry, then the control
    // socket, then the shared port; a zero-time select (or the wait that just
    // ended) tells which of them hold a datagram, which is what trying each
    // in turn would find, at a fraction of the calls.
    const WS_timeval noWait = {0, 0};
    WS_fd_set ready;
    bool fresh = false;
    while (c->stopRequested.load() == 0) {
        if (!fresh) {
            ready = readSet;
            if (QVT_select(static_cast<int>(highest) + 1, &ready, nullptr, nullptr, &noWait) == -1)
                break;
        }
        fresh = false;
        if (c->isOwner && QVT_FD_ISSET(c->registrySocket, &ready) && HandleRegistryDatagram(c))
            continue;
        if (QVT_FD_ISSET(c->controlSocket, &ready) && HandleControlDatagram(c, &readSet, &highest))
            continue;
        if (c->isOwner && QVT_FD_ISSET(c->sharedSocket, &ready) && ForwardSharedDatagram(c))
            continue;
        WS_fd_set exceptional = readSet;
        ready = readSet;
        const WS_timeval timeout = {kReceiverWaitSeconds, 0};
        const int n =
            QVT_select(static_cast<int>(highest) + 1, &ready, nullptr, &exceptional, &timeout);
        if (n == -1) break;
        fresh = n > 0;
    }
    return 0;
}

}  // namespace qvt

extern "C" {

QVT_API int QVT_BindToSharedPort(SOCKET s, int port, const char* group,
                                 SharedPortContext** context) {
    using namespace qvt;
    if (!context) return errors::refuse(WSAEFAULT);
    *context = nullptr;
    // A registry port of 0 could never be reached.
    if (port < 1 || port > 65535 || ((port + RegistryPortOffset) & 0xFFFF) == 0)
        return errors::refuse(WSAEINVAL);
    if (!IsDatagramSocket(s)) return -1;
    void* block = memAlloc(sizeof(SharedPortContext));
    if (!block) return -1;
    std::memset(block, 0, sizeof(SharedPortContext));
    auto* c = new (block) SharedPortContext{};
    c->isOwner = 0;
    c->sharedPort = static_cast<uint16_t>(QVT_htons(static_cast<uint16_t>(port)));
    c->registryPort =
        static_cast<uint16_t>(QVT_htons(static_cast<uint16_t>(port + RegistryPortOffset)));
    c->dataSocket = s;
    c->groupAddress = nullptr;
    if (group) {
        c->groupAddress = memStrdup(group);
        if (!c->groupAddress) {
            DestroyContext(c);
            return -1;
        }
    }
    struct sockaddr_in a;
    if (FillInet(kAnyAddress, 0, &a) != 0 || QVT_bind(s, AsAddr(&a), kAddrLen) != 0 ||
        LocalPort(s, &c->dataPort) != 0) {
        DestroyContext(c);
        return -1;
    }
    c->controlSocket = OpenBound(0, kLoopbackAddress, 0);
    if (c->controlSocket == 0) {
        DestroyContext(c);
        return -1;
    }
    SetNonBlocking(c->controlSocket);
    if (LocalPort(c->controlSocket, &c->controlPort) != 0) {
        CloseIfOpen(&c->controlSocket);
        DestroyContext(c);
        return -1;
    }
    if (!TakeOverSharedPort(c)) SleepMilliseconds(kLostRaceDelayMs);
    SendRegistration(c, kRegister);
    if (ThreadStart(&c->receiverThread, SharedPortReceiver, c) != 0) {
        // Without its thread the context could never forward nor follow a
        // hand-over: withdraw, pass on what was registered, and fail.
        c->receiverThread = nullptr;
        SendRegistration(c, kUnregister);
        if (c->isOwner) {
            for (int i = 0; i < kMaxDrainedRegistrations && HandleRegistryDatagram(c); ++i) {
            }
            GiveUpOwnership(c);
        }
        CloseIfOpen(&c->controlSocket);
        DestroyContext(c);
        return errors::refuse(WSAENOBUFS);  // no thread to be had
    }
    *context = c;
    return 0;
}

QVT_API int QVT_UnbindFromSharedPort(SharedPortContext* context) {
    using namespace qvt;
    if (!context) return errors::refuse(WSAEFAULT);
    SharedPortContext* c = context;
    c->stopRequested.store(1);
    struct sockaddr_in self;
    if (FillInet(kLoopbackName, c->controlPort, &self) == 0)
        _QVT_sendto(c->controlSocket, &kWakeUp, 1, 0, AsAddr(&self), kAddrLen);
    ThreadJoin(nullptr, c->receiverThread);
    c->receiverThread = nullptr;
    if (c->isOwner)
        GiveUpOwnership(c);
    else
        SendRegistration(c, kUnregister);
    CloseIfOpen(&c->controlSocket);
    c->controlPort = 0;
    c->registryPort = 0;
    c->sharedPort = 0;
    DestroyContext(c);
    return 0;
}

QVT_API SOCKET QVT_GetSocketSharedPort(SharedPortContext* context) {
    return context ? context->dataSocket : qvt::errors::refuse(WSAEFAULT, INVALID_SOCKET);
}

}  // extern "C"
