// A shared-port client that speaks only the four wire formats, written from
// them alone with the host's sockets: it shows that a context which knows
// nothing of the local link still joins, owns and hands over.
//
//   prog_sharedport_wire_client PORT [--seconds N]
//
// Prints "ready owner" or "ready member", "port <data port>", then one line
// per datagram: "recv <sender address>:<sender port> <length> <payload>".
// Ends when asked to stop (member_stop.h; leaving as the formats say:
// notices from an owner, an unregistration from a member) or after N
// seconds, printing "unbound".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../support/host_net.h"
#include "member_stop.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#endif

namespace {

using qvt::testing::CloseHostSocket;
using Fd = qvt::testing::HostSocket;
constexpr Fd kNone = qvt::testing::kNoHostSocket;

void Pause500() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

void Line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

sockaddr_in At(uint32_t addrHost, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addrHost);
    a.sin_port = htons(port);
    return a;
}

// The socket is non-blocking because the handlers read until nothing is left; a blocking one would
// hang them on the last read. On failure nothing stays open and the caller gets kNone.
Fd Bound(uint32_t addrHost, uint16_t port) {
    Fd fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd == kNone) return kNone;
#if defined(_WIN32)
    u_long on = 1;
    ::ioctlsocket(fd, FIONBIO, &on);
#else
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
#endif
    sockaddr_in a = At(addrHost, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        CloseHostSocket(fd);
        return kNone;
    }
    return fd;
}

// Gives -1 when nothing is waiting, which ends the callers' loops. An empty datagram gives 0 and
// ends them too; whatever is queued behind it waits for the next round.
int Recv(Fd fd, void* buf, int len, sockaddr_in* from = nullptr) {
    sockaddr_in ignored{};
    socklen_t fl = sizeof ignored;
    return static_cast<int>(::recvfrom(fd, static_cast<char*>(buf), len, 0,
                                       reinterpret_cast<sockaddr*>(from ? from : &ignored), &fl));
}

void Send(Fd fd, const void* buf, size_t len, const sockaddr_in& to) {
    ::sendto(fd, static_cast<const char*>(buf), static_cast<int>(len), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

uint16_t PortOf(Fd fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

struct Member {
    uint16_t control, data;  // host order
};

struct Client {
    // Both are in host order. The registry port is the shared port plus 10000, cut to 16 bits:
    // 60000 gives 70000 - 65536 = 4464.
    uint16_t port = 0, registry = 0;
    // An open shared socket is what marks this client as the owner; reg is open exactly when
    // shared is, outside takeOver and leave.
    Fd data = kNone, control = kNone, shared = kNone, reg = kNone;
    std::vector<Member> members;

    // Takes both ports or neither. If the registry port cannot be bound, the shared one is given
    // back, as keeping it would make this client look like an owner that nobody can register with.
    bool takeOver() {
        shared = Bound(INADDR_ANY, port);
        if (shared == kNone) return false;
        reg = Bound(INADDR_ANY, registry);
        if (reg == kNone) {
            CloseHostSocket(shared);
            shared = kNone;
            return false;
        }
        return true;
    }
    // Layout: code at 0, loopback address at 1 to 4, a zero byte at 5, control port at 6, data
    // port at 8, all in network order. It goes to whoever holds the registry port, so an owner
    // registers with itself this way and gets its own copies.
    void registration(uint8_t code) {
        unsigned char d[10] = {code};
        const uint32_t lo = htonl(INADDR_LOOPBACK);
        const uint16_t c = htons(PortOf(control)), p = htons(PortOf(data));
        std::memcpy(d + 1, &lo, 4);
        std::memcpy(d + 6, &c, 2);
        std::memcpy(d + 8, &p, 2);
        sockaddr_in to = At(INADDR_LOOPBACK, registry);
        Send(control, d, sizeof d, to);
    }
    void onRegistry() {
        unsigned char d[4096];
        int n;
        while ((n = Recv(reg, d, sizeof d)) > 0) {
            if (n != 10) continue;
            uint16_t c, p;
            std::memcpy(&c, d + 6, 2);
            std::memcpy(&p, d + 8, 2);
            Member m{ntohs(c), ntohs(p)};
            bool known = false;
            for (size_t i = 0; i < members.size(); ++i) {
                // One equal port is enough to count as the same member, so a repeated registration
                // adds no second entry and causes no double copies.
                if (members[i].control == m.control || members[i].data == m.data) {
                    known = true;
                    // The erase shifts the later entries, so the loop must end right after it.
                    if (d[0] == 3) members.erase(members.begin() + static_cast<long>(i));
                    break;
                }
            }
            if (d[0] == 2 && !known) members.insert(members.begin(), m);
        }
    }
    void onShared() {
        unsigned char d[4096];
        sockaddr_in from{};
        int n;
        // The payload is read in behind 12 bytes kept free for the header, so it need not be
        // moved; 4084 is 4096 less those 12.
        while ((n = Recv(shared, d + 12, 4084, &from)) > 0) {
            std::memset(d, 0, 12);
            d[0] = 4;
            // The sender's address and port are already in network order and are copied as they
            // are; only the length is converted. A 5-byte payload gets length 5 and leaves as 17
            // bytes.
            std::memcpy(d + 4, &from.sin_addr, 4);
            std::memcpy(d + 8, &from.sin_port, 2);
            const uint16_t len = htons(static_cast<uint16_t>(n));
            std::memcpy(d + 10, &len, 2);
            for (const Member& m : members) {
                sockaddr_in to = At(INADDR_LOOPBACK, m.data);
                Send(data, d, static_cast<size_t>(n) + 12, to);
            }
        }
    }
    void onControl() {
        unsigned char d[4096];
        int n;
        while ((n = Recv(control, d, sizeof d)) > 0) {
            // An owner ignores the notice, including the one it sends itself when leaving.
            if (n == 1 && d[0] == 1 && shared == kNone) {
                // Several members may get the notice at once and race for the ports. A loser waits
                // so that the winner can finish binding, then registers with it; the winner
                // registers with itself.
                if (!takeOver()) Pause500();
                registration(2);
            }
        }
    }
    void onData() {
        unsigned char d[4096];
        sockaddr_in from{};
        int n;
        while ((n = Recv(data, d, sizeof d, &from)) > 0) {
            const unsigned char* payload = d;
            size_t len = static_cast<size_t>(n);
            uint16_t field = 0;
            if (n >= 12) std::memcpy(&field, d + 10, 2);
            // Only a datagram whose length field matches its size is unwrapped: 17 bytes must say
            // 5. Anything else is printed whole, with the address it really came from.
            if (n >= 12 && d[0] == 4 && ntohs(field) == n - 12) {
                std::memcpy(&from.sin_addr, d + 4, 4);
                std::memcpy(&from.sin_port, d + 8, 2);
                payload = d + 12;
                len -= 12;
            }
            char addr[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
            Line("recv " + std::string(addr) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
                 std::to_string(len) + " " +
                 std::string(reinterpret_cast<const char*>(payload), len));
        }
    }
    void leave() {
        if (shared != kNone) {
            // The ports are freed before the notices go out, because a member tries to bind them
            // as soon as it is told. The control socket closes last, since both branches send
            // through it.
            CloseHostSocket(reg);
            CloseHostSocket(shared);
            const char notice = 1;
            for (const Member& m : members) {
                sockaddr_in to = At(INADDR_LOOPBACK, m.control);
                Send(control, &notice, 1, to);
            }
        } else {
            registration(3);
        }
        CloseHostSocket(control);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Client c;
    c.port = static_cast<uint16_t>(std::atoi(argv[1]));
    c.registry = static_cast<uint16_t>(c.port + 10000);
    int seconds = 30;
    if (argc >= 4 && std::strcmp(argv[2], "--seconds") == 0) seconds = std::atoi(argv[3]);
    const sptest::StopRequest stop;
    c.data = Bound(INADDR_ANY, 0);
    c.control = Bound(INADDR_ANY, 0);
    if (c.data == kNone || c.control == kNone) return 3;
    // Failing to take the ports means another client owns them; the pause covers one that has
    // bound the first port but not yet the second.
    if (!c.takeOver()) Pause500();
    c.registration(2);
    Line(c.shared != kNone ? "ready owner" : "ready member");
    Line("port " + std::to_string(PortOf(c.data)));
    const time_t end = std::time(nullptr) + seconds;
    while (!stop.requested() && std::time(nullptr) < end) {
#if defined(_WIN32)
        WSAPOLLFD p[4] = {{c.data, POLLRDNORM, 0},
                          {c.control, POLLRDNORM, 0},
                          {c.reg, POLLRDNORM, 0},
                          {c.shared, POLLRDNORM, 0}};
        // A member polls only the first two entries, since its last two hold no socket; the order
        // of the array matters. The 100 ms limit bounds how long a stop request goes unseen.
        if (::WSAPoll(p, c.shared != kNone ? 4 : 2, 100) <= 0) continue;
#else
        pollfd p[4] = {
            {c.data, POLLIN, 0}, {c.control, POLLIN, 0}, {c.reg, POLLIN, 0}, {c.shared, POLLIN, 0}};
        if (::poll(p, c.shared != kNone ? 4 : 2, 100) <= 0) continue;
#endif
        // Registrations are read before shared datagrams, so a client that has just joined gets
        // the copies made in this round. Ownership is tested again after onControl, which may have
        // taken over. Reading data last picks up copies the owner has just sent itself.
        if (c.shared != kNone) c.onRegistry();
        c.onControl();
        if (c.shared != kNone) c.onShared();
        c.onData();
    }
    c.leave();
    Line("unbound");
    return 0;
}
