// The local link between shared-port contexts: a loopback TCP connection to
// 127.0.0.1 at the shared port's number, carrying whole messages (a length
// in front). Its hang-up tells members at once that the owner has gone, and
// it carries the owner's sockets to its successor: each is duplicated into
// the peer's process (WSADuplicateSocketW) and made anew there
// (WSASocketW from the protocol record). Anyone may listen on a loopback
// port, so each side finds who holds the other end (peer_internal.h) before
// a byte is believed: it must be this user.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/local_peer.h"
#include "platform/windows/peer_internal.h"

namespace qvt::localpeer {

namespace {

using namespace detail;

constexpr int kMaxLinks = 16384;
constexpr int kMaxPassed = 8;
constexpr int kConnectWaitMs = 500;
constexpr int kSendWaitMs = 1000;
constexpr uint32_t kMaxBody = 1u << 20;
constexpr size_t kHeader = 8;  // body length (4), data length (2), sockets (1), link (1)

struct Link {
    SOCKET s = INVALID_SOCKET;
    DWORD peerPid = 0;  // 0 until known
    std::vector<char> in;
    bool closed = false;  // the peer has gone (or spoke nonsense)
};

std::mutex g_linksLock;
std::atomic<Link*> g_links[kMaxLinks];

int AddLink(SOCKET s, DWORD peerPid) {
    std::lock_guard<std::mutex> lock(g_linksLock);
    for (int i = 0; i < kMaxLinks; ++i) {
        if (g_links[i].load(std::memory_order_relaxed)) continue;
        auto* l = new (std::nothrow) Link;
        if (!l) break;
        l->s = s;
        l->peerPid = peerPid;
        g_links[i].store(l, std::memory_order_release);
        return i;
    }
    ::closesocket(s);
    return -1;
}

Link* Find(int link) {
    if (link < 0 || link >= kMaxLinks) return nullptr;
    return g_links[link].load(std::memory_order_acquire);
}

sockaddr_in LinkAddress(uint16_t portNet) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = portNet;
    return a;
}

bool NonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

bool Addresses(SOCKET s, sockaddr_in* local, sockaddr_in* peer) {
    int len = sizeof *local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(local), &len) != 0) return false;
    len = sizeof *peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(peer), &len) == 0;
}

// The process of this user at the other end of s, or 0 when it is not ours.
DWORD PeerProcess(SOCKET s) {
    sockaddr_in local{}, peer{};
    if (!Addresses(s, &local, &peer)) return 0;
    DWORD pid = 0;
    return socketOwner(peer, &local, nullptr, false, nullptr, &pid) == kOwnUser && pid != 0 ? pid
                                                                                            : 0;
}

bool WaitFor(SOCKET s, short events, int timeoutMs) {
    WSAPOLLFD p{s, events, 0};
    return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

bool Whole(const Link* l) {
    if (l->in.size() < kHeader) return false;
    uint32_t body;
    std::memcpy(&body, l->in.data(), 4);
    return l->in.size() == kHeader + body;
}

// Reads what has come of the next message, never beyond it. True once it
// is whole in l->in (or the link has closed).
bool Fill(Link* l) {
    while (!l->closed) {
        size_t want = kHeader;
        if (l->in.size() >= kHeader) {
            uint32_t body;
            std::memcpy(&body, l->in.data(), 4);
            if (body > kMaxBody) {
                l->closed = true;
                break;
            }
            want = kHeader + body;
        }
        if (Whole(l)) return true;
        const size_t have = l->in.size();
        l->in.resize(want);
        const int r = ::recv(l->s, l->in.data() + have, static_cast<int>(want - have), 0);
        if (r > 0) {
            l->in.resize(have + static_cast<size_t>(r));
            continue;
        }
        l->in.resize(have);
        if (r == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return false;
        l->closed = true;
    }
    return true;
}

bool SendAll(SOCKET s, const char* p, size_t n) {
    const ULONGLONG start = ::GetTickCount64();
    while (n > 0) {
        const int r = ::send(s, p, static_cast<int>(n), 0);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        const ULONGLONG spent = ::GetTickCount64() - start;
        if (spent >= kSendWaitMs) return false;
        WaitFor(s, POLLWRNORM, static_cast<int>(kSendWaitMs - spent));
    }
    return true;
}

}  // namespace

namespace detail {

SOCKET linkSocket(int link) {
    const Link* l = Find(link);
    return l ? l->s : INVALID_SOCKET;
}

bool linkPending(int link) {
    const Link* l = Find(link);
    return l && (l->closed || Whole(l));
}

}  // namespace detail

int linkListen(uint16_t portNet) {
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    BOOL on = TRUE;
    // Nobody may bind the port beside us while we listen.
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in a = LinkAddress(portNet);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, SOMAXCONN) != 0 || !NonBlocking(s)) {
        ::closesocket(s);
        return -1;
    }
    return AddLink(s, ::GetCurrentProcessId());
}

int linkConnect(uint16_t portNet) {
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    const sockaddr_in a = LinkAddress(portNet);
    BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    bool ok = NonBlocking(s);
    if (ok && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ok = ::WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(s, POLLWRNORM, kConnectWaitMs);
        int err = 0, len = sizeof err;
        if (ok &&
            (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
             err != 0))
            ok = false;
    }
    // Whoever listens there must be of this user (its listener, as the
    // connection may not have been accepted yet).
    sockaddr_in self{};
    int selfLen = sizeof self;
    ok = ok && ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &selfLen) == 0;
    if (!ok || socketOwner(a, nullptr, &self, true, nullptr, nullptr) != kOwnUser) {
        ::closesocket(s);
        return -1;
    }
    return AddLink(s, 0);
}

int linkAccept(int listener) {
    Link* l = Find(listener);
    if (!l) return -1;
    for (;;) {
        const SOCKET s = ::accept(l->s, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            if (::WSAGetLastError() == WSAECONNRESET) continue;
            return -1;
        }
        BOOL on = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        const DWORD pid = PeerProcess(s);
        if (pid != 0 && NonBlocking(s)) return AddLink(s, pid);
        ::closesocket(s);
    }
}

void linkClose(int link) {
    Link* l;
    {
        std::lock_guard<std::mutex> lock(g_linksLock);
        l = Find(link);
        if (!l) return;
        g_links[link].store(nullptr, std::memory_order_release);
    }
    ::closesocket(l->s);
    delete l;
}

int linkSend(int link, const void* data, int len, const SOCKET* sockets, int count,
             int passedLink) {
    Link* l = Find(link);
    const Link* passed = passedLink >= 0 ? Find(passedLink) : nullptr;
    if (!l || l->closed || len < 0 || len > 0xFFFF || count < 0 ||
        count + (passed ? 1 : 0) > kMaxPassed || (passedLink >= 0 && !passed))
        return -1;
    const int total = count + (passed ? 1 : 0);
    if (total > 0 && l->peerPid == 0) l->peerPid = PeerProcess(l->s);
    if (total > 0 && l->peerPid == 0) return -1;
    const size_t body = static_cast<size_t>(len) + sizeof(WSAPROTOCOL_INFOW) * total;
    std::vector<char> msg(kHeader + body);
    const uint32_t body32 = static_cast<uint32_t>(body);
    const uint16_t len16 = static_cast<uint16_t>(len);
    std::memcpy(msg.data(), &body32, 4);
    std::memcpy(msg.data() + 4, &len16, 2);
    msg[6] = static_cast<char>(count);
    msg[7] = passed ? 1 : 0;
    if (len > 0) std::memcpy(msg.data() + kHeader, data, static_cast<size_t>(len));
    char* info = msg.data() + kHeader + len;
    for (int i = 0; i < total; ++i) {
        const SOCKET s = i < count ? sockets[i] : passed->s;
        WSAPROTOCOL_INFOW record;
        if (::WSADuplicateSocketW(s, l->peerPid, &record) != 0) return -1;
        std::memcpy(info + sizeof record * i, &record, sizeof record);
    }
    if (SendAll(l->s, msg.data(), msg.size())) return 0;
    // Part of a message went: nothing after it could be read right.
    ::shutdown(l->s, SD_BOTH);
    l->closed = true;
    return -1;
}

int linkReceive(int link, void* data, int len, SOCKET* sockets, int maxSockets, int* count,
                int* passedLink) {
    *count = 0;
    *passedLink = -1;
    Link* l = Find(link);
    if (!l) return 0;
    if (!Fill(l)) return -1;
    if (!Whole(l)) return 0;  // gone, with at most part of a message
    uint32_t body;
    uint16_t dataLen;
    std::memcpy(&body, l->in.data(), 4);
    std::memcpy(&dataLen, l->in.data() + 4, 2);
    const int socketCount = static_cast<unsigned char>(l->in[6]);
    const int linkCount = l->in[7] ? 1 : 0;
    std::vector<char> msg;
    msg.swap(l->in);
    const size_t infos = sizeof(WSAPROTOCOL_INFOW) * static_cast<size_t>(socketCount + linkCount);
    if (body != dataLen + infos) {
        l->closed = true;
        return 0;
    }
    const char* info = msg.data() + kHeader + dataLen;
    for (int i = 0; i < socketCount + linkCount; ++i) {
        WSAPROTOCOL_INFOW record;
        std::memcpy(&record, info + sizeof record * i, sizeof record);
        const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                      &record, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) continue;
        if (i >= socketCount) {
            NonBlocking(s);
            *passedLink = AddLink(s, ::GetCurrentProcessId());
        } else if (*count < maxSockets) {
            sockets[(*count)++] = s;
        } else {
            ::closesocket(s);
        }
    }
    const int copy = dataLen < len ? dataLen : len;
    if (copy > 0) std::memcpy(data, msg.data() + kHeader, static_cast<size_t>(copy));
    return copy;
}

bool linkWait(int link, int timeoutMs) {
    if (linkPending(link)) return true;
    const SOCKET s = linkSocket(link);
    return s != INVALID_SOCKET && WaitFor(s, POLLRDNORM, timeoutMs);
}

}  // namespace qvt::localpeer
