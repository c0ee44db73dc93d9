// A shared-port client that speaks only the four wire formats, written from
// them alone with the host's sockets: it shows that a context which knows
// nothing of the local link still joins, owns and hands over.
//
//   prog_sharedport_wire_client PORT [--seconds N]
//
// Prints "ready owner" or "ready member", "port <data port>", then one line
// per datagram: "recv <sender address>:<sender port> <length> <payload>".
// Ends on SIGTERM (leaving as the formats say: notices from an owner,
// an unregistration from a member) or after N seconds, printing "unbound".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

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

int Bound(uint32_t addrHost, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = At(addrHost, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

struct Member {
    uint16_t control, data;  // host order
};

struct Client {
    uint16_t port = 0, registry = 0;
    int data = -1, control = -1, shared = -1, reg = -1;
    std::vector<Member> members;

    bool takeOver() {
        shared = Bound(INADDR_ANY, port);
        if (shared < 0) return false;
        reg = Bound(INADDR_ANY, registry);
        if (reg < 0) {
            ::close(shared);
            shared = -1;
            return false;
        }
        return true;
    }
    void registration(uint8_t code) {
        unsigned char d[10] = {code};
        const uint32_t lo = htonl(INADDR_LOOPBACK);
        const uint16_t c = htons(PortOf(control)), p = htons(PortOf(data));
        std::memcpy(d + 1, &lo, 4);
        std::memcpy(d + 6, &c, 2);
        std::memcpy(d + 8, &p, 2);
        sockaddr_in to = At(INADDR_LOOPBACK, registry);
        ::sendto(control, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void onRegistry() {
        unsigned char d[4096];
        ssize_t n;
        while ((n = ::recv(reg, d, sizeof d, 0)) > 0) {
            if (n != 10) continue;
            uint16_t c, p;
            std::memcpy(&c, d + 6, 2);
            std::memcpy(&p, d + 8, 2);
            Member m{ntohs(c), ntohs(p)};
            bool known = false;
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].control == m.control || members[i].data == m.data) {
                    known = true;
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
        socklen_t fl = sizeof from;
        ssize_t n;
        while ((n = ::recvfrom(shared, d + 12, 4084, 0, reinterpret_cast<sockaddr*>(&from), &fl)) >
               0) {
            std::memset(d, 0, 12);
            d[0] = 4;
            std::memcpy(d + 4, &from.sin_addr, 4);
            std::memcpy(d + 8, &from.sin_port, 2);
            const uint16_t len = htons(static_cast<uint16_t>(n));
            std::memcpy(d + 10, &len, 2);
            for (const Member& m : members) {
                sockaddr_in to = At(INADDR_LOOPBACK, m.data);
                ::sendto(data, d, static_cast<size_t>(n) + 12, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            }
            fl = sizeof from;
        }
    }
    void onControl() {
        unsigned char d[4096];
        ssize_t n;
        while ((n = ::recv(control, d, sizeof d, 0)) > 0) {
            if (n == 1 && d[0] == 1 && shared < 0) {
                if (!takeOver()) ::usleep(500 * 1000);
                registration(2);
            }
        }
    }
    void onData() {
        unsigned char d[4096];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n;
        while ((n = ::recvfrom(data, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &fl)) >
               0) {
            const unsigned char* payload = d;
            size_t len = static_cast<size_t>(n);
            uint16_t field = 0;
            if (n >= 12) std::memcpy(&field, d + 10, 2);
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
            fl = sizeof from;
        }
    }
    void leave() {
        if (shared >= 0) {
            ::close(reg);
            ::close(shared);
            const char notice = 1;
            for (const Member& m : members) {
                sockaddr_in to = At(INADDR_LOOPBACK, m.control);
                ::sendto(control, &notice, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        } else {
            registration(3);
        }
        ::close(control);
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
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    c.data = Bound(INADDR_ANY, 0);
    c.control = Bound(INADDR_ANY, 0);
    if (c.data < 0 || c.control < 0) return 3;
    if (!c.takeOver()) ::usleep(500 * 1000);
    c.registration(2);
    Line(c.shared >= 0 ? "ready owner" : "ready member");
    Line("port " + std::to_string(PortOf(c.data)));
    const time_t end = std::time(nullptr) + seconds;
    while (!g_stop && std::time(nullptr) < end) {
        pollfd p[4] = {
            {c.data, POLLIN, 0}, {c.control, POLLIN, 0}, {c.reg, POLLIN, 0}, {c.shared, POLLIN, 0}};
        if (::poll(p, c.shared >= 0 ? 4 : 2, 100) <= 0) continue;
        if (c.shared >= 0) c.onRegistry();
        c.onControl();
        if (c.shared >= 0) c.onShared();
        c.onData();
    }
    c.leave();
    Line("unbound");
    return 0;
}
