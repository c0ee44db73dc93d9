// One shared-port client for the multi-process tests.
//
//   prog_sharedport_member PORT [--group DOTTED] [--seconds N]
//
// Binds a context on PORT, prints "ready", then one line per datagram it
// receives: "recv <sender address>:<sender port> <length> <payload>" (after a
// line "port <data port>"). Unbinds when asked to stop (member_stop.h), or
// after N seconds (default 30), prints "unbound" and exits 0. Every line is
// flushed at once. Settings come from the environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "member_stop.h"
#include "os/os.h"
#include "qvt.h"

namespace {

void Line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Dotted(const unsigned char* a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [--group DOTTED] [--seconds N]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const char* group = nullptr;
    int seconds = 30;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--group") == 0) group = argv[i + 1];
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    }

    const sptest::StopRequest stop;

    if (QVT_startup() != 0) {
        Line("startup failed");
        return 3;
    }
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    SharedPortContext* context = nullptr;
    if (s == INVALID_SOCKET || QVT_BindToSharedPort(s, port, group, &context) != 0) {
        Line("bind failed " + std::to_string(QVT_getlasterror()));
        QVT_cleanup();
        return 4;
    }
    Line("ready");
    {
        struct sockaddr_in a;
        int len = sizeof a;
        QVT_getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len);
        Line("port " + std::to_string(QVT_ntohs(a.sin_port)));
    }

    const uint32_t start = qvt::TickCount();
    const uint32_t limitMs = static_cast<uint32_t>(seconds) * 1000u;
    static char buf[4096];
    while (!stop.requested() && qvt::TickCount() - start < limitMs) {
        WS_fd_set set;
        QVT_FD_ZERO(&set);
        QVT_FD_SET(QVT_GetSocketSharedPort(context), &set);
        WS_timeval tv{0, 100 * 1000};
        if (QVT_select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
        struct sockaddr_in from;
        int fromLen = sizeof from;
        int n = QVT_RecvFromSharedPort(context, buf, sizeof buf, 0,
                                       reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        Line("recv " + Dotted(reinterpret_cast<const unsigned char*>(&from.sin_addr)) + ":" +
             std::to_string(QVT_ntohs(from.sin_port)) + " " + std::to_string(n) + " " +
             std::string(buf, static_cast<size_t>(n)));
    }
    QVT_UnbindFromSharedPort(context);
    QVT_closesocket(s);
    QVT_cleanup();
    Line("unbound");
    return 0;
}
