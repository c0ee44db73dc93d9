// Shared UDP port: binding, take-over, registration and the receiver thread.
//
// Contexts meet through the wire formats on the loopback address, and each
// one is believed only when it came in on the loopback interface from a
// socket of this user or root: a source address proves nothing, since a
// neighbour can send "from" 127.0.0.1 to a host that routes loopback
// addresses. Around the formats, contexts of this library also keep a local
// link to the owner: its hang-up tells at once that the owner has gone, and
// a leaving owner passes its bound sockets to a successor over it, so the
// port never closes and nothing queued on it is lost.
#include <cstring>
#include <mutex>
#include <new>

#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/local_peer.h"
#include "platform/ws.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

namespace qvt {

namespace {

namespace lp = localpeer;

constexpr int kAddrLen = static_cast<int>(sizeof(struct sockaddr_in));
constexpr const char* kAnyAddress = "0.0.0.0";
constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr const char* kLoopbackName = "localhost";
constexpr uint32_t kLoopbackHost = 0x7F000001u;

// Bounds the drain of registrations when a failed bind gives up the port.
constexpr int kMaxDrainedRegistrations = 4096;

// Waiter tags; a member's link is tagged kTagLinkBase + its descriptor.
constexpr uint32_t kTagControl = 1;
constexpr uint32_t kTagRegistry = 2;
constexpr uint32_t kTagShared = 3;
constexpr uint32_t kTagFanout = 4;
constexpr uint32_t kTagListener = 5;
constexpr uint32_t kTagOwnerLink = 6;
constexpr uint32_t kTagLinkBase = 1u << 16;
constexpr int kMaxEvents = 64;

// Joining after the owner has gone: how often and how long to try.
constexpr int32_t kJoinStepMs = 5;
constexpr uint32_t kRejoinBudgetMs = 1000;
// A member without a link tries the take-over this often (its owner cannot
// tell it when it dies).
constexpr uint32_t kRetryMs = 250;
// The owner checks that each member's data port is still that member's.
constexpr uint32_t kSweepMs = 1000;
constexpr int kHandoverAckMs = 1000;
constexpr int kAnnounceWaitMs = 250;
// Per pass of the receiver thread, so that a flood on one socket cannot
// starve the others.
constexpr int kControlPerPass = 16;
constexpr int kRegistryPerPass = 16;
constexpr int kForwardBurst = 32;
constexpr int kBurstsPerPass = 8;

constexpr std::size_t kMinOwnQueue = 256 * 1024;
constexpr std::size_t kMaxOwnQueue = 64u << 20;

constexpr int kHandoverEntry = 16;
constexpr int kHandoverSize = 3 + kHandoverEntry * kMaxSharedPortMembers;

struct sockaddr* AsAddr(struct sockaddr_in* a) {
    return reinterpret_cast<struct sockaddr*>(a);
}

int FillInet(const char* text, uint16_t portNet, struct sockaddr_in* a) {
    return QVT_FillAddr(text, WS_AF_INET, static_cast<int>(QVT_ntohs(portNet)), AsAddr(a));
}

struct sockaddr_in Inet(uint32_t addressNet, uint16_t portNet) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = WS_AF_INET;
    a.sin_addr.s_addr = addressNet;
    a.sin_port = portNet;
    return a;
}

struct sockaddr_in Loopback(uint16_t portNet) {
    return Inet(QVT_htonl(kLoopbackHost), portNet);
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

bool IsSelf(const SharedPortContext* c, const SharedPortMember* m) {
    return IsLoopbackAddress(m->address) && m->controlPort == c->controlPort &&
           m->dataPort == c->dataPort;
}

int64_t OwnerOf(const SharedPortContext* c, struct sockaddr_in at, uint64_t* inode = nullptr) {
    struct sockaddr_in self = Loopback(c->controlPort);
    return lp::udpOwner(AsAddr(&self), AsAddr(&at), inode);
}

bool AddMember(SharedPortContext* c, uint32_t address, uint16_t controlPort, uint16_t dataPort,
               uint64_t dataSocketId) {
    if (c->memberCount >= kMaxSharedPortMembers) return false;
    auto* m = static_cast<SharedPortMember*>(memAlloc(sizeof(SharedPortMember)));
    if (!m) return false;
    m->address = address;
    m->controlPort = controlPort;
    m->dataPort = dataPort;
    m->dataSocketId = dataSocketId;
    m->nextMember = c->members;
    c->members = m;
    ++c->memberCount;
    return true;
}

void Unlink(SharedPortContext* c, SharedPortMember** link) {
    SharedPortMember* m = *link;
    *link = m->nextMember;
    memFree(m);
    --c->memberCount;
}

// Removes every entry for which drop(entry) holds; returns how many.
template <typename Pred>
int RemoveMembers(SharedPortContext* c, Pred drop) {
    int removed = 0;
    for (SharedPortMember** link = &c->members; *link;) {
        if (drop(*link)) {
            Unlink(c, link);
            ++removed;
        } else {
            link = &(*link)->nextMember;
        }
    }
    return removed;
}

// ---- Links ------------------------------------------------------------------

void DropOwnerLink(SharedPortContext* c) {
    if (c->ownerLink < 0) return;
    ForwarderGone(c);
    lp::waiterRemoveLink(c->waiter, c->ownerLink);
    lp::linkClose(c->ownerLink);
    c->ownerLink = -1;
}

// The owner's fan-out port, if msg announces it.
bool TakeAnnouncement(SharedPortContext* c, const unsigned char* msg, int n) {
    if (n != 3 || msg[0] != kLinkForwarder) return false;
    uint16_t port;
    std::memcpy(&port, msg + 1, 2);
    ForwarderAnnounced(c, port);
    return true;
}

// Links to an owner that speaks the link, and names this member to it.
bool ConnectOwnerLink(SharedPortContext* c) {
    const int link = lp::linkConnect(c->sharedPort);
    if (link < 0) return false;
    unsigned char identity[5] = {kLinkIdentity};
    std::memcpy(identity + 1, &c->controlPort, 2);
    std::memcpy(identity + 3, &c->dataPort, 2);
    if (lp::linkSend(link, identity, sizeof identity, nullptr, 0, -1) != 0) {
        lp::linkClose(link);
        return false;
    }
    // The owner names its fan-out port as it accepts. Heard before this
    // member registers, it covers every copy; an owner that is slow to
    // accept is heard later by the receiver thread.
    if (lp::linkWait(link, kAnnounceWaitMs)) {
        unsigned char msg[16];
        SOCKET none[1];
        int count = 0, passedLink = -1;
        const int n = lp::linkReceive(link, msg, sizeof msg, none, 0, &count, &passedLink);
        lp::linkClose(passedLink);
        if (n == 0) {
            lp::linkClose(link);
            return false;
        }
        TakeAnnouncement(c, msg, n);
    }
    c->ownerLink = link;
    lp::waiterAddLink(c->waiter, link, kTagOwnerLink);
    return true;
}

void CloseMemberLink(SharedPortContext* c, int index) {
    lp::waiterRemoveLink(c->waiter, c->links[index].link);
    lp::linkClose(c->links[index].link);
    c->links[index] = c->links[--c->linkCount];
}

void CloseMemberLinks(SharedPortContext* c) {
    while (c->linkCount > 0) CloseMemberLink(c, c->linkCount - 1);
}

// Each linked member hears at once which port of 127.0.0.1 the copies come
// from; a member links before it registers, so it hears it first.
void AcceptLinks(SharedPortContext* c) {
    int link;
    unsigned char forwarder[3] = {kLinkForwarder};
    const uint16_t from = c->fanoutSocket ? c->fanoutPort : c->dataPort;
    std::memcpy(forwarder + 1, &from, 2);
    while (c->listenLink >= 0 && (link = lp::linkAccept(c->listenLink)) >= 0) {
        if (c->linkCount >= kMaxSharedPortMembers) {
            lp::linkClose(link);
            continue;
        }
        c->links[c->linkCount++] = MemberLink{link, 0, 0};
        lp::waiterAddLink(c->waiter, link, kTagLinkBase + static_cast<uint32_t>(link));
        lp::linkSend(link, forwarder, sizeof forwarder, nullptr, 0, -1);
    }
}

// A member's link spoke or hung up: a hang-up means that member has gone.
void MemberLinkEvent(SharedPortContext* c, int link) {
    int i = 0;
    while (i < c->linkCount && c->links[i].link != link) ++i;
    if (i == c->linkCount) return;
    unsigned char msg[16];
    SOCKET passed[1];
    int count = 0, passedLink = -1;
    const int n = lp::linkReceive(link, msg, sizeof msg, passed, 0, &count, &passedLink);
    lp::linkClose(passedLink);
    if (n > 0) {
        if (n == 5 && msg[0] == kLinkIdentity) {
            std::memcpy(&c->links[i].controlPort, msg + 1, 2);
            std::memcpy(&c->links[i].dataPort, msg + 3, 2);
        }
        return;
    }
    if (n < 0) return;
    const MemberLink gone = c->links[i];
    if (gone.dataPort != 0) {
        RemoveMembers(c, [&](const SharedPortMember* m) {
            return IsLoopbackAddress(m->address) && m->controlPort == gone.controlPort &&
                   m->dataPort == gone.dataPort && !IsSelf(c, m);
        });
    }
    CloseMemberLink(c, i);
}

// ---- Ownership --------------------------------------------------------------

void WatchOwnerSockets(SharedPortContext* c) {
    lp::waiterAddSocket(c->waiter, c->registrySocket, kTagRegistry);
    lp::waiterAddSocket(c->waiter, c->sharedSocket, kTagShared);
    if (c->fanoutSocket) lp::waiterAddSocket(c->waiter, c->fanoutSocket, kTagFanout);
    if (c->listenLink >= 0) lp::waiterAddLink(c->waiter, c->listenLink, kTagListener);
}

void OpenFanout(SharedPortContext* c) {
    c->fanoutSocket = OpenBound(0, kLoopbackAddress, 0);
    if (!c->fanoutSocket) return;  // the copies then go from the data socket
    if (LocalPort(c->fanoutSocket, &c->fanoutPort) != 0) {
        CloseIfOpen(&c->fanoutSocket);
        return;
    }
    lp::enableRefusals(c->fanoutSocket);
    SetNonBlocking(c->fanoutSocket);
}

void StartOwning(SharedPortContext* c) {
    OpenFanout(c);
    c->isOwner = 1;
    c->lastSweepTick = TickCount();
    WatchOwnerSockets(c);
}

// Closes the port's sockets and the link listener. dropGroup: leave the
// multicast group (not when the socket lives on in a successor).
void CloseOwnerSockets(SharedPortContext* c, bool dropGroup) {
    if (c->registrySocket) lp::waiterRemoveSocket(c->waiter, c->registrySocket);
    if (c->sharedSocket) lp::waiterRemoveSocket(c->waiter, c->sharedSocket);
    CloseIfOpen(&c->registrySocket);
    if (dropGroup && c->groupAddress) SetGroupMembership(c->sharedSocket, c->groupAddress, 1);
    CloseIfOpen(&c->sharedSocket);
    if (c->listenLink >= 0) {
        lp::waiterRemoveLink(c->waiter, c->listenLink);
        lp::linkClose(c->listenLink);
        c->listenLink = -1;
    }
}

// The members' links close before the fan-out socket: a linked member
// believes copies from the fan-out port until it sees its link go, so that
// port must not be free for another to bind before.
void EndForwarding(SharedPortContext* c) {
    CloseMemberLinks(c);
    if (c->fanoutSocket) lp::waiterRemoveSocket(c->waiter, c->fanoutSocket);
    CloseIfOpen(&c->fanoutSocket);
    c->fanoutPort = 0;
}

void SendNotice(SharedPortContext* c, const SharedPortMember* m) {
    const char notice = static_cast<char>(kOwnerLeaving);
    struct sockaddr_in to;
    if (FillInet(kLoopbackName, m->controlPort, &to) != 0) return;
    to.sin_addr.s_addr = m->address;
    _QVT_sendto(c->controlSocket, &notice, 1, 0, AsAddr(&to), kAddrLen);
}

// The wire protocol's departure: closes the owner's sockets first, so that
// a notified context can bind them at once, then tells every member.
void GiveUpOwnership(SharedPortContext* c) {
    CloseOwnerSockets(c, true);
    for (const SharedPortMember* m = c->members; m; m = m->nextMember) SendNotice(c, m);
    ReleaseMembers(c);
    EndForwarding(c);
    c->isOwner = 0;
}

// Passes the bound sockets and the member list to a linked member, so the
// port stays bound throughout. False when no successor took them.
bool HandOver(SharedPortContext* c) {
    int successor = -1;
    const SharedPortMember* chosen = nullptr;
    for (int i = 0; i < c->linkCount && !chosen; ++i) {
        if (c->links[i].dataPort == 0) continue;
        for (const SharedPortMember* m = c->members; m; m = m->nextMember) {
            if (!IsSelf(c, m) && IsLoopbackAddress(m->address) &&
                m->controlPort == c->links[i].controlPort && m->dataPort == c->links[i].dataPort) {
                successor = i;
                chosen = m;
                break;
            }
        }
    }
    if (!chosen) return false;
    auto* msg = static_cast<unsigned char*>(memAlloc(kHandoverSize));
    if (!msg) return false;
    msg[0] = kLinkHandover;
    uint16_t count = 0;
    // The leaving owner's own entry stays behind: its client reads no more.
    for (const SharedPortMember* m = c->members; m && count < kMaxSharedPortMembers;
         m = m->nextMember) {
        if (IsSelf(c, m)) continue;
        unsigned char* e = msg + 3 + kHandoverEntry * count++;
        std::memcpy(e, &m->address, 4);
        std::memcpy(e + 4, &m->controlPort, 2);
        std::memcpy(e + 6, &m->dataPort, 2);
        std::memcpy(e + 8, &m->dataSocketId, 8);
    }
    std::memcpy(msg + 1, &count, 2);
    const int link = c->links[successor].link;
    const SOCKET sockets[2] = {c->sharedSocket, c->registrySocket};
    bool taken =
        lp::linkSend(link, msg, 3 + kHandoverEntry * count, sockets, 2, c->listenLink) == 0;
    memFree(msg);
    const uint32_t start = TickCount();
    bool acked = false;
    while (taken && !acked) {
        const int32_t left = kHandoverAckMs - static_cast<int32_t>(TickCount() - start);
        if (left <= 0 || !lp::linkWait(link, left)) break;
        unsigned char reply[16];
        SOCKET none[1];
        int n = 0, passedLink = -1;
        const int r = lp::linkReceive(link, reply, sizeof reply, none, 0, &n, &passedLink);
        lp::linkClose(passedLink);
        if (r == 0) break;
        acked = r > 0 && reply[0] == kLinkTaken;
    }
    if (!acked) return false;
    const uint16_t successorControl = chosen->controlPort;
    const uint32_t successorAddress = chosen->address;
    // Members that speak only the wire formats re-register on the notice;
    // linked ones re-register as their links to this owner close.
    for (const SharedPortMember* m = c->members; m; m = m->nextMember)
        if (!(m->address == successorAddress && m->controlPort == successorControl))
            SendNotice(c, m);
    CloseOwnerSockets(c, false);
    ReleaseMembers(c);
    EndForwarding(c);
    c->isOwner = 0;
    return true;
}

// This member has been handed the port: adopt the sockets and the list.
void Adopt(SharedPortContext* c, const unsigned char* msg, int len, const SOCKET* sockets,
           int count, int passedLink) {
    c->sharedSocket = sockets[0];
    c->registrySocket = sockets[1];
    for (int i = 2; i < count; ++i) QVT_closesocket(sockets[i]);
    c->listenLink = passedLink;
    uint16_t entries = 0;
    std::memcpy(&entries, msg + 1, 2);
    for (int i = 0; i < entries && 3 + kHandoverEntry * (i + 1) <= len; ++i) {
        const unsigned char* e = msg + 3 + kHandoverEntry * i;
        uint32_t address;
        uint16_t controlPort, dataPort;
        uint64_t id;
        std::memcpy(&address, e, 4);
        std::memcpy(&controlPort, e + 4, 2);
        std::memcpy(&dataPort, e + 6, 2);
        std::memcpy(&id, e + 8, 8);
        if (IsLoopbackAddress(address)) AddMember(c, address, controlPort, dataPort, id);
    }
    StartOwning(c);
    const unsigned char taken = kLinkTaken;
    lp::linkSend(c->ownerLink, &taken, 1, nullptr, 0, -1);
    DropOwnerLink(c);
}

// Becomes owner, or a member of the owner that holds the port. budgetMs
// bounds the wait for an owner that is still setting up. 0, or the reason
// this context must not join: WSAEACCES when another user (root too, unless
// this is root) holds the port or its registry port, WSAEADDRINUSE (atBind
// only) when a socket that shares nothing holds either.
int Join(SharedPortContext* c, uint32_t budgetMs, bool atBind) {
    const uint32_t start = TickCount();
    for (;;) {
        if (TakeOverSharedPort(c)) return 0;
        if (ConnectOwnerLink(c)) return 0;
        // The owner must be of this user: one of another user (root included)
        // would refuse this context's registration.
        const int64_t registry = OwnerOf(c, Loopback(c->registryPort));
        if (registry != lp::kNoOwner && !lp::sameUser(registry)) return WSAEACCES;
        const int64_t holder = OwnerOf(c, Loopback(c->sharedPort));
        if (holder != lp::kNoOwner && !lp::sameUser(holder)) return WSAEACCES;
        // An owner holds both ports (the shared one first, and it listens on
        // the link before it binds the registry port).
        if (registry != lp::kNoOwner && holder != lp::kNoOwner) {
            ConnectOwnerLink(c);
            return 0;
        }
        if (TickCount() - start >= budgetMs || c->stopRequested.load() != 0)
            return atBind ? WSAEADDRINUSE : 0;
        SleepMilliseconds(kJoinStepMs);
    }
}

// The owner has gone (its link hung up) or said it leaves.
void Rejoin(SharedPortContext* c) {
    DropOwnerLink(c);
    // Nothing goes to a stranger that took the port; the retries go on.
    if (Join(c, kRejoinBudgetMs, false) == 0) SendRegistration(c, kRegister);
    c->lastRetryTick = TickCount();
}

void OwnerLinkEvent(SharedPortContext* c) {
    auto* msg = static_cast<unsigned char*>(memAlloc(kHandoverSize));
    if (!msg) return;
    SOCKET sockets[4];
    int count = 0, passedLink = -1;
    const int n =
        lp::linkReceive(c->ownerLink, msg, kHandoverSize, sockets, 4, &count, &passedLink);
    if (n > 0 && msg[0] == kLinkHandover && n >= 3 && count >= 2 && !c->isOwner) {
        Adopt(c, msg, n, sockets, count, passedLink);
    } else {
        // Sockets come only with a hand-over; an announcement carries none.
        for (int i = 0; i < count; ++i) QVT_closesocket(sockets[i]);
        lp::linkClose(passedLink);
        if (n == 0) Rejoin(c);
        // An owner announces itself once it holds the registry port too; a
        // registration sent before (the owner was slow to accept) may have
        // found that port unbound, and a linked member never renews it.
        if (count == 0 && passedLink < 0 && TakeAnnouncement(c, msg, n))
            SendRegistration(c, kRegister);
    }
    memFree(msg);
}

// A member without a link cannot hear its owner die: it tries the port.
void RetryJoin(SharedPortContext* c) {
    c->lastRetryTick = TickCount();
    if (TakeOverSharedPort(c) || ConnectOwnerLink(c)) {
        SendRegistration(c, kRegister);
        return;
    }
    // After a stranger held the port: an owner of ours that speaks only the
    // wire formats may hold it now.
    struct sockaddr_in registry = Loopback(c->registryPort), shared = Loopback(c->sharedPort);
    if (lp::sameUser(OwnerOf(c, registry)) && lp::sameUser(OwnerOf(c, shared)))
        SendRegistration(c, kRegister);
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

int32_t ReceiveBuffer(SOCKET s) {
    int32_t size = 0;
    int len = static_cast<int>(sizeof size);
    QVT_getsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<char*>(&size), &len);
    return size;
}

// Every datagram waits on the shared socket before it reaches anyone: it
// gets the room the client gave its own socket (the kernel reports twice
// what was asked, and doubles what is asked).
void MatchReceiveBuffer(SOCKET shared, SOCKET data) {
    const int32_t want = ReceiveBuffer(data) / 2;
    if (want > ReceiveBuffer(shared) / 2)
        QVT_setsockopt(shared, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<const char*>(&want),
                       static_cast<int>(sizeof want));
}

std::size_t OwnQueueCapacity(SOCKET s) {
    const int32_t size = ReceiveBuffer(s);
    std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
    if (n < kMinOwnQueue) n = kMinOwnQueue;
    if (n > kMaxOwnQueue) n = kMaxOwnQueue;
    return n;
}

// Closes what the context holds; the block itself stays.
void CloseContext(SharedPortContext* c) {
    if (c->isOwner) {
        CloseOwnerSockets(c, true);
        ReleaseMembers(c);
    }
    EndForwarding(c);
    DropOwnerLink(c);
    if (c->clockBase != 0) lp::disableArrivalTimes(c->dataSocket);
    c->clockBase = 0;
    CloseIfOpen(&c->controlSocket);
    lp::waiterClose(c->waiter);
    c->waiter = -1;
    OwnQueueDestroy(c->own);
    c->own = nullptr;
    memFree(c->groupAddress);
    c->groupAddress = nullptr;
}

void DestroyContext(SharedPortContext* c) {
    CloseContext(c);
    c->~SharedPortContext();
    memFree(c);
}

// The contexts still bound. The final clean-up takes them all (their
// sockets are about to close); an unbind takes its own one.
std::mutex g_boundLock;
SharedPortContext* g_bound = nullptr;

void AddBound(SharedPortContext* c) {
    std::lock_guard<std::mutex> lock(g_boundLock);
    c->nextBound = g_bound;
    if (g_bound) g_bound->prevBound = &c->nextBound;
    c->prevBound = &g_bound;
    g_bound = c;
}

// True when c was still bound (and is no longer in the list).
bool TakeBound(SharedPortContext* c) {
    if (!c->prevBound) return false;
    *c->prevBound = c->nextBound;
    if (c->nextBound) c->nextBound->prevBound = c->prevBound;
    c->prevBound = nullptr;
    c->nextBound = nullptr;
    return true;
}

// What an unbind does before the block is freed: the thread stops, the
// port goes to a successor (or its members are told), and all is closed.
void Leave(SharedPortContext* c) {
    c->stopRequested.store(1);
    struct sockaddr_in self;
    if (FillInet(kLoopbackName, c->controlPort, &self) == 0)
        _QVT_sendto(c->controlSocket, &kWakeUp, 1, 0, AsAddr(&self), kAddrLen);
    ThreadJoin(nullptr, c->receiverThread);
    c->receiverThread = nullptr;
    if (c->isOwner) {
        // Registrations that arrived meanwhile travel with the list.
        for (int i = 0; i < kMaxDrainedRegistrations && HandleRegistryDatagram(c); ++i) {
        }
        if (c->listenLink >= 0) AcceptLinks(c);
        for (int i = 0; i < c->linkCount; ++i) {
            const int link = c->links[i].link;
            MemberLinkEvent(c, link);
            if (i < c->linkCount && c->links[i].link != link) --i;  // it hung up
        }
        if (!HandOver(c)) GiveUpOwnership(c);
    } else {
        SendRegistration(c, kUnregister);
    }
    CloseContext(c);
    c->controlPort = 0;
    c->registryPort = 0;
    c->sharedPort = 0;
}

}  // namespace

void ReleaseSharedPorts() {
    std::lock_guard<std::mutex> lock(g_boundLock);
    while (g_bound) {
        SharedPortContext* c = g_bound;
        TakeBound(c);
        Leave(c);
    }
}

bool IsLoopbackSource(const struct sockaddr* addr, int len) {
    if (!addr || len < kAddrLen) return false;
    struct sockaddr_in a;
    std::memcpy(&a, addr, sizeof a);
    return a.sin_family == WS_AF_INET && IsLoopbackAddress(a.sin_addr.s_addr);
}

bool TrustedSender(const struct sockaddr_in& local, const struct sockaddr_in& from,
                   bool onLoopback) {
    if (!onLoopback || from.sin_family != WS_AF_INET) return false;
    if (!IsLoopbackAddress(from.sin_addr.s_addr)) return false;
    return lp::trustedUser(lp::udpOwner(reinterpret_cast<const struct sockaddr*>(&local),
                                        reinterpret_cast<const struct sockaddr*>(&from), nullptr));
}

void ReleaseMembers(SharedPortContext* c) {
    SharedPortMember* m = c->members;
    while (m) {
        SharedPortMember* next = m->nextMember;
        memFree(m);
        m = next;
    }
    c->members = nullptr;
    c->memberCount = 0;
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
    MatchReceiveBuffer(c->sharedSocket, c->dataSocket);
    // The link listens before the registry port is bound, so that a joining
    // context that finds the registry port held also finds the link.
    c->listenLink = lp::linkListen(c->sharedPort);
    c->registrySocket = OpenBound(0, kLoopbackAddress, c->registryPort);
    if (c->registrySocket == 0) {
        lp::linkClose(c->listenLink);
        c->listenLink = -1;
        CloseIfOpen(&c->sharedSocket);
        return 0;
    }
    SetNonBlocking(c->registrySocket);
    lp::enableArrivalInfo(c->registrySocket);
    StartOwning(c);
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
    bool onLoopback = false;
    int n = lp::recvFromLocal(c->registrySocket, buf, sizeof buf, 0, AsAddr(&from), &fromLen,
                              &onLoopback);
    if (n <= 0) return 0;
    if (n != kRegistrationSize || !onLoopback) return 1;
    const uint8_t code = static_cast<uint8_t>(buf[0]);
    uint32_t address;
    uint16_t controlPort, dataPort;
    std::memcpy(&address, buf + 1, 4);
    std::memcpy(&controlPort, buf + 6, 2);
    std::memcpy(&dataPort, buf + 8, 2);
    const struct sockaddr_in local = Loopback(c->registryPort);
    if (code == kRegister) {
        // Forwarding goes only to this host: a member elsewhere is refused.
        if (!IsLoopbackAddress(address)) return 1;
        for (SharedPortMember* m = c->members; m; m = m->nextMember)
            if (SameMember(m, address, controlPort, dataPort)) return 1;
        if (c->memberCount >= kMaxSharedPortMembers) return 1;
        if (!TrustedSender(local, from, onLoopback)) return 1;
        // Copies go only to a data socket of a trusted user.
        uint64_t id = 0;
        if (!lp::trustedUser(OwnerOf(c, Inet(address, dataPort), &id))) return 1;
        if (!AddMember(c, address, controlPort, dataPort, id)) return 0;
    } else if (code == kUnregister) {
        SharedPortMember** link = &c->members;
        while (*link && !SameMember(*link, address, controlPort, dataPort))
            link = &(*link)->nextMember;
        if (*link && TrustedSender(local, from, onLoopback)) Unlink(c, link);
    }
    return 1;
}

int HandleControlDatagram(SharedPortContext* c) {
    char buf[kForwardBufferSize];
    struct sockaddr_in from;
    int fromLen = kAddrLen;
    bool onLoopback = false;
    int n = lp::recvFromLocal(c->controlSocket, buf, sizeof buf, 0, AsAddr(&from), &fromLen,
                              &onLoopback);
    if (n <= 0) return 0;
    // A linked member hears of its owner's departure through the link; a
    // notice matters only to one whose owner speaks nothing but the wire
    // formats. Such an owner closes its control socket right after sending,
    // so a sender that is gone passes; a living one must be trusted. All a
    // notice can bring about is a take-over of a free port and a repeated
    // registration.
    if (n == 1 && static_cast<uint8_t>(buf[0]) == kOwnerLeaving && !c->isOwner &&
        c->ownerLink < 0 && onLoopback && IsLoopbackSource(AsAddr(&from), fromLen)) {
        const int64_t sender = OwnerOf(c, from);
        if (sender == lp::kNoOwner || lp::trustedUser(sender)) Rejoin(c);
    }
    return 1;
}

int ForwardSharedDatagram(SharedPortContext* c) {
    // A burst read at once, each datagram copied once behind its header, and
    // sent to all members in batches.
    static thread_local char bufs[kForwardBurst][kForwardBufferSize];
    char* payloads[kForwardBurst];
    const char* datagrams[kForwardBurst];
    int lens[kForwardBurst];
    struct sockaddr_in from[kForwardBurst];
    for (int i = 0; i < kForwardBurst; ++i) payloads[i] = bufs[i] + kForwardHeaderSize;
    std::memset(from, 0, sizeof from);
    const int n =
        lp::recvMany(c->sharedSocket, payloads, kMaxForwardPayload, lens, from, kForwardBurst);
    if (n <= 0) return 0;
    struct sockaddr_in to[kMaxSharedPortMembers];
    int count = 0;
    bool self = false;
    for (const SharedPortMember* m = c->members; m; m = m->nextMember) {
        if (IsSelf(c, m))
            self = true;
        else
            to[count++] = Inet(m->address, m->dataPort);
    }
    const SOCKET sender = c->fanoutSocket ? c->fanoutSocket : c->dataSocket;
    int kept = 0;
    int keptLens[kForwardBurst];
    for (int i = 0; i < n; ++i) {
        if (lens[i] <= 0) continue;  // empty, or too long to forward
        char* buf = bufs[i];
        buf[0] = static_cast<char>(kForwarded);
        buf[1] = buf[2] = buf[3] = 0;
        std::memcpy(buf + 4, &from[i].sin_addr.s_addr, 4);
        std::memcpy(buf + 8, &from[i].sin_port, 2);
        const uint16_t length = static_cast<uint16_t>(QVT_htons(static_cast<uint16_t>(lens[i])));
        std::memcpy(buf + 10, &length, 2);
        datagrams[kept] = buf;
        keptLens[kept++] = lens[i] + kForwardHeaderSize;
    }
    if (count > 0 && kept > 0) lp::sendToEach(sender, datagrams, keptLens, kept, to, count);
    if (self && kept > 0) DeliverOwn(c, datagrams, keptLens, kept);
    return kept > 0 ? 1 : 0;
}

int HandleRefusals(SharedPortContext* c) {
    if (!c->fanoutSocket) return 0;
    int removed = 0;
    struct sockaddr_in to;
    while (lp::takeRefusal(c->fanoutSocket, &to) == 1) {
        removed += RemoveMembers(c, [&](const SharedPortMember* m) {
            return m->address == to.sin_addr.s_addr && m->dataPort == to.sin_port && !IsSelf(c, m);
        });
    }
    return removed;
}

void SweepMembers(SharedPortContext* c) {
    RemoveMembers(c, [&](const SharedPortMember* m) {
        if (IsSelf(c, m)) return false;
        uint64_t id = 0;
        const int64_t owner = OwnerOf(c, Inet(m->address, m->dataPort), &id);
        return !lp::trustedUser(owner) || id != m->dataSocketId;
    });
}

uint32_t SharedPortReceiver(void* arg) {
    auto* c = static_cast<SharedPortContext*>(arg);
    uint32_t tags[kMaxEvents];
    while (c->stopRequested.load() == 0) {
        int timeoutMs = kReceiverWaitSeconds * 1000;
        if (c->isOwner)
            timeoutMs = static_cast<int>(kSweepMs);
        else if (c->ownerLink < 0)
            timeoutMs = static_cast<int>(kRetryMs);
        const int n = lp::waiterWait(c->waiter, tags, kMaxEvents, timeoutMs);
        if (n < 0) break;
        if (c->stopRequested.load() != 0) break;
        bool control = false, registry = false, shared = false, refusals = false;
        bool listener = false, ownerLink = false;
        for (int i = 0; i < n; ++i) {
            switch (tags[i]) {
                case kTagControl:
                    control = true;
                    break;
                case kTagRegistry:
                    registry = true;
                    break;
                case kTagShared:
                    shared = true;
                    break;
                case kTagFanout:
                    refusals = true;
                    break;
                case kTagListener:
                    listener = true;
                    break;
                case kTagOwnerLink:
                    ownerLink = true;
                    break;
                default:
                    if (c->isOwner && tags[i] >= kTagLinkBase)
                        MemberLinkEvent(c, static_cast<int>(tags[i] - kTagLinkBase));
            }
        }
        // Departures first, so that no copy goes to a member known gone.
        if (c->isOwner && refusals) HandleRefusals(c);
        if (c->isOwner && listener) AcceptLinks(c);
        for (int i = 0; control && i < kControlPerPass && HandleControlDatagram(c); ++i) {
        }
        if (!c->isOwner && ownerLink && c->ownerLink >= 0) OwnerLinkEvent(c);
        if (c->isOwner) {
            for (int i = 0; registry && i < kRegistryPerPass && HandleRegistryDatagram(c); ++i) {
            }
            for (int i = 0; shared && i < kBurstsPerPass && ForwardSharedDatagram(c); ++i) {
            }
            if (TickCount() - c->lastSweepTick >= kSweepMs) {
                SweepMembers(c);
                c->lastSweepTick = TickCount();
            }
        } else if (c->ownerLink < 0 && TickCount() - c->lastRetryTick >= kRetryMs) {
            RetryJoin(c);
        }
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
    c->listenLink = c->ownerLink = c->waiter = -1;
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
        DestroyContext(c);
        return -1;
    }
    c->own = OwnQueueCreate(OwnQueueCapacity(s));
    if (!c->own) {
        DestroyContext(c);
        return -1;  // the allocator has said why
    }
    c->waiter = localpeer::waiterCreate();
    c->clockBase = localpeer::arrivalClockNs();
    if (c->waiter < 0 || localpeer::enableArrivalInfo(c->controlSocket) != 0 ||
        localpeer::enableArrivalInfo(s, true) != 0 ||
        localpeer::waiterAddSocket(c->waiter, c->controlSocket, kTagControl) != 0) {
        DestroyContext(c);
        return errors::refuse(WSAENOBUFS);
    }
    const int refused = Join(c, static_cast<uint32_t>(kLostRaceDelayMs), true);
    if (refused != 0) {
        DestroyContext(c);
        return errors::refuse(refused);
    }
    SendRegistration(c, kRegister);
    c->lastRetryTick = TickCount();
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
        DestroyContext(c);
        return errors::refuse(WSAENOBUFS);  // no thread to be had
    }
    AddBound(c);
    *context = c;
    return 0;
}

QVT_API int QVT_UnbindFromSharedPort(SharedPortContext* context) {
    using namespace qvt;
    if (!context) return errors::refuse(WSAEFAULT);
    bool bound;
    {
        std::lock_guard<std::mutex> lock(g_boundLock);
        bound = TakeBound(context);
    }
    // Not bound any more: the final clean-up has already left the port.
    if (bound) Leave(context);
    DestroyContext(context);
    return 0;
}

QVT_API SOCKET QVT_GetSocketSharedPort(SharedPortContext* context) {
    return context ? context->dataSocket : qvt::errors::refuse(WSAEFAULT, INVALID_SOCKET);
}

}  // extern "C"
