// The shared port's handlers and its receive, fed arbitrary datagrams over
// loopback sockets. One owner context, bound once, whose receiver thread is
// stopped so that each handler runs here, one datagram at a time, and its
// effect can be compared with a model: the member list after each registry
// datagram, ownership and the read set after each control datagram, the
// copies that reach each member after a forward, and what
// QVT_RecvFromSharedPort hands over for each datagram on a data socket.
//
// Input: a sequence of operations, each six bytes (operation, mode, offered
// length in two bytes, datagram length in two bytes, least significant
// first) and the datagram. Operations: 0 registry datagram, 1 control
// datagram, 2 datagram on the shared port (forwarded, then read at every
// member), 3 datagram straight to a data socket (then read), 4 the owner
// loses the port (so that an owner-leaving notice can be tried), 5 the owner
// registers itself (its copies stay in the process), 6 a member registers
// and its data socket closes (its copy is refused, its entry must go), 7 a
// datagram straight to a data socket from a loopback socket that closes
// before the read (a header from it gives its payload, with the real source).
// Mode bits
// 0-1 choose the sender: 127.0.0.1, 127.0.0.2, or a socket on an address of
// this host outside loopback (sending to 127.0.0.1 all the same), whose
// datagrams every handler must ignore. For a datagram straight to a data
// socket, bits 2-3 choose the socket, bits 4-5 the source record (none,
// whole, too short) and bit 6 a peek before the read.
//
// Forwarded copies go to the data ports that the members registered. So that
// no copy reaches a socket outside this harness, the data port of a 10-byte
// registry datagram is replaced by one of the harness's own data sockets,
// chosen by byte 8; the port is only ever compared, so no reach is lost.
// Every member address must stay on loopback: anything else stops the run
// before a datagram could be sent there.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/local_peer.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"
#include "support_fuzz.h"

namespace {

using qvt::SharedPortMember;

constexpr int kPool = 4;            // data sockets that members may name
constexpr size_t kMaxMembers = 16;  // keeps every copy within the receive buffers
constexpr int kWaitMs = 2000;       // loopback delivers at once; this only bounds a fault
constexpr size_t kMaxDatagram = 8192;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "sharedport_fuzzer: %s\n", what);
    __builtin_trap();
}

[[noreturn]] void Environment(const char* what) {
    std::fprintf(stderr, "sharedport_fuzzer: cannot set up: %s\n", what);
    std::abort();
}

struct Member {
    uint32_t address;  // network byte order, as the records keep them
    uint16_t control;
    uint16_t data;
};

uint16_t Net16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

sockaddr_in Inet(const char* text, uint16_t portNet) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    if (QVT_FillAddr(text, WS_AF_INET, QVT_ntohs(portNet), reinterpret_cast<sockaddr*>(&a)) != 0)
        Environment("address");
    return a;
}

// Non-blocking, with room for every copy that one forward can bring.
void Quick(SOCKET s) {
    uint32_t on = 1;
    QVT_ioctlsocket(s, WS_FIONBIO, &on);
    const int32_t room = 1 << 20;
    QVT_setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<const char*>(&room),
                   sizeof room);
}

SOCKET BoundSocket(const char* text) {
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) Environment("socket");
    sockaddr_in a = Inet(text, 0);
    if (QVT_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Environment("bind");
    Quick(s);
    return s;
}

uint16_t PortOf(SOCKET s) {
    sockaddr_in a;
    int len = sizeof a;
    std::memset(&a, 0, sizeof a);
    if (QVT_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) Environment("getsockname");
    return a.sin_port;
}

bool Readable(SOCKET s, int ms) {
    WS_fd_set set;
    QVT_FD_ZERO(&set);
    QVT_FD_SET(s, &set);
    WS_timeval tv{ms / 1000, (ms % 1000) * 1000};
    return QVT_select(0, &set, nullptr, nullptr, &tv) > 0;
}

void Drain(SOCKET s) {
    char buf[kMaxDatagram];
    for (int i = 0; i < 10000 && Readable(s, 0); ++i) {
        sockaddr_in from;
        int len = sizeof from;
        QVT_recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
}

void Send(SOCKET from, uint16_t portNet, const unsigned char* d, size_t n) {
    sockaddr_in to = Inet("127.0.0.1", portNet);
    if (_QVT_sendto(from, reinterpret_cast<const char*>(d), static_cast<int>(n), 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<int>(n))
        Environment("send on loopback");
}

bool FreePort(const char* text, uint16_t portNet) {
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in a = Inet(text, portNet);
    const bool free = QVT_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    QVT_closesocket(s);
    return free;
}

struct Sender {
    SOCKET socket;
    uint32_t address;  // network byte order
    uint16_t port;
    bool loopback;
    bool gone = false;  // closed before its datagram is read
};

// An IPv4 address of this host outside loopback, or 0. A socket bound to it
// sends to 127.0.0.1 like any other (the datagram never leaves the host),
// but its datagrams arrive with a source that no other context could have.
uint32_t OwnOutsideAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        const uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(a) >> 24) != 127 && a != 0) found = a;
    }
    ::freeifaddrs(list);
    return found;
}

class Harness {
public:
    Harness() {
        static qvt::fuzz::NoNames names;
        qvt::seams::setNameService(&names);
        ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-fuzz.conf", 1);
        if (QVT_startup() != 0) Environment("startup");
        for (int i = 1; i < kPool; ++i) pool_[i] = BoundSocket("0.0.0.0");
        char outside[INET_ADDRSTRLEN] = {};
        const uint32_t outsideAddress = OwnOutsideAddress();
        const char* sources[3] = {"127.0.0.1", "127.0.0.2", outside};
        if (outsideAddress) {
            ::inet_ntop(AF_INET, &outsideAddress, outside, sizeof outside);
            senderCount_ = 3;
        } else {
            std::fprintf(stderr,
                         "sharedport_fuzzer: no address outside loopback; "
                         "every datagram comes from loopback\n");
        }
        for (int i = 0; i < senderCount_; ++i) {
            senders_[i].socket = BoundSocket(sources[i]);
            senders_[i].address = Inet(sources[i], 0).sin_addr.s_addr;
            senders_[i].port = PortOf(senders_[i].socket);
            senders_[i].loopback = i < 2;
        }
        Bind();
    }

    void Run(const uint8_t* data, size_t size) {
        Reset();
        while (size >= 6) {
            const uint8_t op = data[0] % 8, mode = data[1];
            const uint32_t offered = static_cast<uint32_t>(data[2] | data[3] << 8);
            size_t n = static_cast<size_t>(data[4] | data[5] << 8);
            data += 6;
            size -= 6;
            n = std::min({n, size, kMaxDatagram});
            std::vector<unsigned char> d(data, data + n);
            data += n;
            size -= n;
            const Sender& from = senders_[(mode & 3) % senderCount_];
            switch (op) {
                case 0:
                    Registry(d, from);
                    break;
                case 1:
                    Control(d, from);
                    break;
                case 2:
                    Forward(d, from, offered);
                    break;
                case 3:
                    Direct(d, from, mode >> 2, offered);
                    break;
                case 4:
                    LoseOwnership();
                    break;
                case 5:
                    RegisterSelf();
                    break;
                case 6:
                    DeadMember(d);
                    break;
                default:
                    GoneSender(d, mode, offered);
                    break;
            }
        }
    }

private:
    // A free shared port whose registry port is free too; the context must
    // own it, or every take-over later would wait half a second.
    void Bind() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            SOCKET probe = BoundSocket("0.0.0.0");
            const uint16_t portNet = PortOf(probe);
            QVT_closesocket(probe);
            const int port = QVT_ntohs(portNet);
            if (port + qvt::RegistryPortOffset > 65535 ||
                !FreePort("0.0.0.0", QVT_htons(static_cast<uint16_t>(port + 10000))))
                continue;
            SOCKET data = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
            Quick(data);
            SharedPortContext* c = nullptr;
            if (QVT_BindToSharedPort(data, port, nullptr, &c) != 0) Environment("bind shared port");
            StopReceiver(c);
            if (c->isOwner) {
                owner_ = c;
                pool_[0] = data;
                for (int i = 0; i < kPool; ++i) {
                    readers_[i] = i == 0 ? c : new SharedPortContext{};
                    readers_[i]->dataSocket = pool_[i];
                    qvt::localpeer::enableArrivalInfo(pool_[i]);
                }
                return;
            }
            QVT_UnbindFromSharedPort(c);
            QVT_closesocket(data);
        }
        Environment("no free shared port");
    }

    static void StopReceiver(SharedPortContext* c) {
        c->stopRequested.store(1);
        sockaddr_in self = Inet("127.0.0.1", c->controlPort);
        const char wake = 'x';
        _QVT_sendto(c->controlSocket, &wake, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
        qvt::ThreadJoin(nullptr, c->receiverThread);
        c->receiverThread = nullptr;
        c->stopRequested.store(0);
    }

    void Reset() {
        SharedPortContext* c = owner_;
        if (!c->isOwner && !qvt::TakeOverSharedPort(c)) Environment("shared port taken");
        qvt::ReleaseMembers(c);
        model_.clear();
        Drain(c->registrySocket);
        Drain(c->sharedSocket);
        Drain(c->controlSocket);
        for (SOCKET s : pool_) Drain(s);
    }

    static bool SameMember(const Member& m, uint32_t a, uint16_t control, uint16_t data) {
        return m.address == a && (m.control == control || m.data == data);
    }

    // The owner's list must be the model, head first, and all on loopback.
    void CompareMembers() const {
        size_t i = 0;
        for (const SharedPortMember* m = owner_->members; m; m = m->nextMember, ++i) {
            if ((QVT_ntohl(m->address) >> 24) != 127) Fail("a member outside loopback");
            if (i >= model_.size()) Fail("member list longer than expected");
            const Member& e = model_[i];
            if (m->address != e.address || m->controlPort != e.control || m->dataPort != e.data)
                Fail("member list differs");
        }
        if (i != model_.size()) Fail("member list shorter than expected");
    }

    void Apply(const unsigned char* d) {
        uint32_t a;
        std::memcpy(&a, d + 1, 4);
        const uint16_t control = Net16(d + 6), data = Net16(d + 8);
        if (d[0] == qvt::kRegister) {
            if ((QVT_ntohl(a) >> 24) != 127) return;
            for (const Member& m : model_)
                if (SameMember(m, a, control, data)) return;
            model_.insert(model_.begin(), Member{a, control, data});
        } else if (d[0] == qvt::kUnregister) {
            for (auto it = model_.begin(); it != model_.end(); ++it)
                if (SameMember(*it, a, control, data)) {
                    model_.erase(it);
                    return;
                }
        }
    }

    // Reads one datagram on the registry socket, which must be waiting.
    void HandleRegistry(const std::vector<unsigned char>& d, bool fromLoopback) {
        SharedPortContext* c = owner_;
        if (!Readable(c->registrySocket, kWaitMs)) Fail("registry datagram not delivered");
        const bool readable =
            !d.empty() && d.size() <= static_cast<size_t>(qvt::kForwardBufferSize);
        if (qvt::HandleRegistryDatagram(c) != (readable ? 1 : 0)) Fail("registry result");
        if (fromLoopback && d.size() == static_cast<size_t>(qvt::kRegistrationSize))
            Apply(d.data());
        CompareMembers();
        if (Readable(c->registrySocket, 0)) Fail("registry datagram left unread");
    }

    void Registry(std::vector<unsigned char> d, const Sender& from) {
        if (!owner_->isOwner) return;
        if (d.size() == static_cast<size_t>(qvt::kRegistrationSize)) {
            const uint16_t data = PortOf(pool_[d[8] % kPool]);
            std::memcpy(&d[8], &data, 2);
            if (d[0] == qvt::kRegister && model_.size() >= kMaxMembers) return;
        }
        Send(from.socket, owner_->registryPort, d.data(), d.size());
        HandleRegistry(d, from.loopback);
    }

    void Control(const std::vector<unsigned char>& d, const Sender& from) {
        SharedPortContext* c = owner_;
        Send(from.socket, c->controlPort, d.data(), d.size());
        if (!Readable(c->controlSocket, kWaitMs)) Fail("control datagram not delivered");
        const bool wasOwner = c->isOwner != 0;
        const bool readable =
            !d.empty() && d.size() <= static_cast<size_t>(qvt::kForwardBufferSize);
        if (qvt::HandleControlDatagram(c) != (readable ? 1 : 0)) Fail("control result");
        if (Readable(c->controlSocket, 0)) Fail("control datagram left unread");
        const bool notice =
            from.loopback && d.size() == 1 && d[0] == qvt::kOwnerLeaving && !wasOwner;
        if (!notice) {
            if ((c->isOwner != 0) != wasOwner) Fail("ownership changed without a notice");
            if (wasOwner && Readable(c->registrySocket, 0)) Fail("registration without a notice");
            CompareMembers();
            return;
        }
        // The port was given up by this harness a moment ago: the take-over
        // finds it free, so a context left without it is a fault.
        if (!c->isOwner) {
            if (!FreePort("0.0.0.0", c->sharedPort))
                Environment("another program took the shared port");
            Fail("no take-over after an owner-leaving notice");
        }
        if (c->registrySocket == 0 || c->sharedSocket == 0) Fail("sockets after the take-over");
        // The new owner registers with itself.
        unsigned char self[qvt::kRegistrationSize] = {qvt::kRegister};
        const uint32_t loopback = Inet("127.0.0.1", 0).sin_addr.s_addr;
        std::memcpy(self + 1, &loopback, 4);
        std::memcpy(self + 6, &c->controlPort, 2);
        std::memcpy(self + 8, &c->dataPort, 2);
        HandleRegistry(std::vector<unsigned char>(self, self + sizeof self), true);
    }

    void Forward(const std::vector<unsigned char>& d, const Sender& from, uint32_t offered) {
        SharedPortContext* c = owner_;
        if (!c->isOwner) return;
        Send(from.socket, c->sharedPort, d.data(), d.size());
        if (!Readable(c->sharedSocket, kWaitMs)) Fail("shared-port datagram not delivered");
        const bool forwards =
            !d.empty() && d.size() <= static_cast<size_t>(qvt::kMaxForwardPayload);
        if (qvt::ForwardSharedDatagram(c) != (forwards ? 1 : 0)) Fail("forward result");
        if (Readable(c->sharedSocket, 0)) Fail("shared-port datagram left unread");
        std::vector<unsigned char> copy(qvt::kForwardHeaderSize, 0);
        copy[0] = qvt::kForwarded;
        std::memcpy(&copy[4], &from.address, 4);
        std::memcpy(&copy[8], &from.port, 2);
        const auto length = static_cast<uint16_t>(QVT_htons(static_cast<uint16_t>(d.size())));
        std::memcpy(&copy[10], &length, 2);
        copy.insert(copy.end(), d.begin(), d.end());
        // Copies come from the owner, on loopback; they all carry the header.
        const Sender kOwner = {0, 0, 0, true};
        for (int i = 0; i < kPool; ++i) {
            // A member at a broadcast address of the loopback network
            // (127.255.255.255; on some hosts 127.0.0.0 as well) gets no
            // copy unless the data socket allows broadcasts.
            const uint16_t port = PortOf(pool_[i]);
            size_t least = 0, most = 0;
            for (const Member& m : model_) {
                if (!forwards || m.data != port) continue;
                const uint32_t host = QVT_ntohl(m.address);
                ++most;
                if (host != 0x7FFFFFFFu && host != 0x7F000000u) ++least;
            }
            for (size_t k = 0; k < most; ++k) {
                if (!Readable(pool_[i], k < least ? kWaitMs : 0)) {
                    if (k < least) Fail("a member did not get its copy");
                    break;
                }
                Receive(readers_[i], copy, kOwner, offered, 1, 0);
            }
            if (Readable(pool_[i], 0)) Fail("more copies than members");
        }
    }

    void Direct(const std::vector<unsigned char>& d, const Sender& from, unsigned mode,
                uint32_t offered) {
        const int i = static_cast<int>(mode % kPool);
        const int fromMode = static_cast<int>(((mode >> 2) & 3) % 3);
        Send(from.socket, PortOf(pool_[i]), d.data(), d.size());
        if (!Readable(pool_[i], kWaitMs)) Fail("direct datagram not delivered");
        if (mode & 0x10) Receive(readers_[i], d, from, offered, fromMode, WS_MSG_PEEK);
        Receive(readers_[i], d, from, offered, fromMode, 0);
        Drain(pool_[i]);  // what a refused source record left queued
    }

    // Mode bit 0 chooses 127.0.0.1 or 127.0.0.2, bits 1-2 the data socket.
    void GoneSender(const std::vector<unsigned char>& d, unsigned mode, uint32_t offered) {
        const int i = static_cast<int>((mode >> 1) % kPool);
        Sender gone = senders_[mode & 1];
        gone.socket = BoundSocket(mode & 1 ? "127.0.0.2" : "127.0.0.1");
        gone.port = PortOf(gone.socket);
        gone.gone = true;
        Send(gone.socket, PortOf(pool_[i]), d.data(), d.size());
        QVT_closesocket(gone.socket);
        if (!Readable(pool_[i], kWaitMs)) Fail("datagram from a closed socket not delivered");
        Receive(readers_[i], d, gone, offered, 1, 0);
        Drain(pool_[i]);
    }

    // One QVT_RecvFromSharedPort of the datagram d (as sent, header
    // included) with `offered` bytes of buffer. fromMode: 0 no source record,
    // 1 a whole one, 2 one too short for an IPv4 address.
    static void Receive(SharedPortContext* reader, const std::vector<unsigned char>& d,
                        const Sender& sender, uint32_t offered, int fromMode, int flags) {
        constexpr unsigned char kFill = 0xA5;
        // Exactly the offered bytes: ASan reports any write beyond them.
        auto* buf = new char[offered];
        std::memset(buf, kFill, offered);
        unsigned char area[48];
        std::memset(area, kFill, sizeof area);
        auto* record = reinterpret_cast<sockaddr*>(area + 16);
        int fromLen = fromMode == 2 ? 8 : 16;
        const int r = QVT_RecvFromSharedPort(reader, buf, offered, flags,
                                             fromMode ? record : nullptr, &fromLen);

        const size_t n = d.size();
        const size_t room = std::min<size_t>(offered, qvt::kForwardBufferSize);
        const bool forwarded =
            sender.loopback && n >= static_cast<size_t>(qvt::kForwardHeaderSize) &&
            d[0] == qvt::kForwarded &&
            static_cast<size_t>(QVT_ntohs(Net16(&d[10]))) == n - qvt::kForwardHeaderSize;
        int want;
        if (fromMode == 2 || n > room)
            want = -1;
        else if (forwarded)
            want = static_cast<int>(n - qvt::kForwardHeaderSize);
        else
            want = static_cast<int>(n);
        if (r != want) Fail("receive count");
        if (want > 0) {
            const unsigned char* payload = d.data() + (forwarded ? qvt::kForwardHeaderSize : 0);
            if (std::memcmp(buf, payload, static_cast<size_t>(want)) != 0)
                Fail("received bytes differ");
        }
        for (size_t k = want > 0 ? static_cast<size_t>(want) : 0; k < offered; ++k)
            if (static_cast<unsigned char>(buf[k]) != kFill)
                Fail("buffer written beyond the count");
        delete[] buf;
        for (int k = 0; k < 16; ++k)
            if (area[k] != kFill || area[32 + k] != kFill) Fail("source record overrun");
        if (fromMode == 0) return;
        if (fromMode == 2) {
            for (int k = 16; k < 32; ++k)
                if (area[k] != kFill) Fail("short source record written");
            return;
        }
        if (want < 0) return;
        if (fromLen != 16) Fail("source length");
        sockaddr_in got;
        std::memcpy(&got, record, sizeof got);
        uint32_t address = sender.address;
        uint16_t port = sender.port;
        if (forwarded && !sender.gone) {
            std::memcpy(&address, &d[4], 4);
            std::memcpy(&port, &d[8], 2);
        }
        if (got.sin_family != WS_AF_INET || got.sin_addr.s_addr != address || got.sin_port != port)
            Fail("source reported");
    }

    // The owner's own entry: its copies are kept in the process and read
    // back through the same call, ahead of nothing that came before them.
    void RegisterSelf() {
        SharedPortContext* c = owner_;
        if (!c->isOwner || model_.size() >= kMaxMembers) return;
        unsigned char self[qvt::kRegistrationSize] = {qvt::kRegister};
        const uint32_t loopback = Inet("127.0.0.1", 0).sin_addr.s_addr;
        std::memcpy(self + 1, &loopback, 4);
        std::memcpy(self + 6, &c->controlPort, 2);
        std::memcpy(self + 8, &c->dataPort, 2);
        Send(senders_[0].socket, c->registryPort, self, sizeof self);
        HandleRegistry(std::vector<unsigned char>(self, self + sizeof self), true);
    }

    // A member whose data socket has gone: the copy to it is refused and
    // its entry leaves the list.
    void DeadMember(const std::vector<unsigned char>& d) {
        SharedPortContext* c = owner_;
        if (!c->isOwner || model_.size() >= kMaxMembers) return;
        SOCKET gone = BoundSocket("0.0.0.0");
        const uint16_t port = PortOf(gone);
        unsigned char reg[qvt::kRegistrationSize] = {qvt::kRegister};
        const uint32_t loopback = Inet("127.0.0.1", 0).sin_addr.s_addr;
        std::memcpy(reg + 1, &loopback, 4);
        const uint16_t control = d.size() >= 2 ? Net16(d.data()) : 1;
        std::memcpy(reg + 6, &control, 2);
        std::memcpy(reg + 8, &port, 2);
        Send(senders_[0].socket, c->registryPort, reg, sizeof reg);
        HandleRegistry(std::vector<unsigned char>(reg, reg + sizeof reg), true);
        QVT_closesocket(gone);
        bool listed = false;
        for (const Member& m : model_) listed = listed || m.data == port;
        const unsigned char probe = 'p';
        Forward(std::vector<unsigned char>(1, probe), senders_[0], qvt::kForwardBufferSize);
        if (!listed) return;
        int removed = 0;
        for (int waited = 0; waited < kWaitMs && removed == 0; ++waited) {
            removed = qvt::HandleRefusals(c);
            if (removed == 0) ::usleep(1000);
        }
        if (removed == 0) {
            if (!FreePort("0.0.0.0", port)) return;  // another program took the port
            Fail("a refused member stayed in the list");
        }
        model_.erase(std::remove_if(model_.begin(), model_.end(),
                                    [&](const Member& m) { return m.data == port; }),
                     model_.end());
        CompareMembers();
    }

    void LoseOwnership() {
        SharedPortContext* c = owner_;
        if (!c->isOwner) return;
        for (SOCKET* s : {&c->registrySocket, &c->sharedSocket, &c->fanoutSocket}) {
            qvt::localpeer::waiterRemoveSocket(c->waiter, *s);
            QVT_closesocket(*s);
            *s = 0;
        }
        qvt::localpeer::waiterRemoveLink(c->waiter, c->listenLink);
        qvt::localpeer::linkClose(c->listenLink);
        c->listenLink = -1;
        c->isOwner = 0;
        qvt::ReleaseMembers(c);
        model_.clear();
    }

    SharedPortContext* owner_ = nullptr;
    SOCKET pool_[kPool] = {};
    SharedPortContext* readers_[kPool] = {};
    Sender senders_[3] = {};
    int senderCount_ = 2;
    std::vector<Member> model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    harness->Run(data, size);
    return 0;
}
