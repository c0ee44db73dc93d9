// Pings as an ordinary user inside a test namespace: enters the namespace,
// gives up root for nobody, starts the library over the given settings file
// and reports whether a raw ICMP socket was granted and what the ping said.
//
//   prog_ping_unprivileged <namespace> <settings file> <address> <tries> <timeout ms>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvt.h"

namespace {
constexpr uid_t kNobody = 65534;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ns settings address tries timeout\n", argv[0]);
        return 2;
    }
    const std::string nsPath = std::string("/run/netns/") + argv[1];
    const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
        std::perror("setns");
        return 3;
    }
    ::close(nsFd);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::perror("drop root");
        return 4;
    }
    ::setenv("QVT_SETTINGS_FILE", argv[2], 1);
    if (QVT_startup() != 0) return 5;

    const SOCKET raw = QVT_socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP);
    std::printf("icmp-socket=%s\n", raw == INVALID_SOCKET ? "no" : "yes");
    if (raw != INVALID_SOCKET) QVT_closesocket(raw);

    uint32_t response = 0;
    const int result =
        QVT_ping(argv[3], nullptr, std::atoi(argv[4]),
                 static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)), &response);
    std::printf("ping=%d\n", result);
    QVT_cleanup();
    return 0;
}
