// Raw ICMP for a user without the raw right: the ICMP datagram socket that
// stands in for it. Runs in a child that drops to an unprivileged user,
// inside a test namespace whose ping_group_range the test sets.
#include <cstring>

#include "support/in_child.h"
#include "support/netns.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

constexpr uid_t kNobody = 65534;

enum ChildResult {
    kOk = 0,
    kEnterFailed = 20,
    kDropFailed,
    kSocketFailed,
    kWrongType,
    kSendFailed,
    kNoReply,
    kBadReply,
    kWrongError,
    kStillRaw,
    kNoTruncation,
};

uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// In the child: drop privileges, open the raw ICMP socket and ping loopback.
int EchoAsNobody() {
    if (!BecomeUser(kNobody, kNobody)) return kDropFailed;
    if (ws::startup(0x0202) != 0) return kSocketFailed;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP);
    if (s == INVALID_SOCKET) return ws::lastError() == WSAEACCES ? kWrongError : kSocketFailed;
    int type = 0, len = sizeof type;
    if (ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0 ||
        type != WS_SOCK_RAW) {
        return kWrongType;
    }
    uint8_t req[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'q', 'v', 't', '!', 1, 2, 3, 4};
    uint16_t sum = Checksum(req, sizeof req);
    req[2] = static_cast<uint8_t>(sum >> 8);
    req[3] = static_cast<uint8_t>(sum);
    sockaddr_in to = LoopbackAddress();
    uint8_t reply[64];
    for (int round = 0; round < 2; ++round) {
        if (ws::sendto(s, reinterpret_cast<char*>(req), sizeof req, 0, Sa(to), sizeof to) !=
            static_cast<int>(sizeof req)) {
            return kSendFailed;
        }
        WS_fd_set r = SetOf({s});
        WS_timeval tv{3, 0};
        if (ws::select(0, &r, nullptr, nullptr, &tv) != 1) return kNoReply;
        if (round == 0) {
            // Too small a buffer fails the receive here too, and the reply is gone.
            if (ws::recv(s, reinterpret_cast<char*>(reply), 8, 0) != SOCKET_ERROR ||
                ws::lastError() != WSAEMSGSIZE) {
                return kNoTruncation;
            }
            continue;
        }
        int n = ws::recv(s, reinterpret_cast<char*>(reply), sizeof reply, 0);
        // No IPv4 header on this kind of socket: the echo reply comes first.
        if (n != static_cast<int>(sizeof req) || reply[0] != 0 ||
            std::memcmp(reply + 8, req + 8, 8) != 0) {
            return kBadReply;
        }
    }
    ws::closesocket(s);
    return kOk;
}

int RefusedAsNobody() {
    if (!BecomeUser(kNobody, kNobody)) return kDropFailed;
    if (ws::startup(0x0202) != 0) return kSocketFailed;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP);
    if (s != INVALID_SOCKET) return kStillRaw;
    return ws::lastError() == WSAEACCES ? kOk : kWrongError;
}

// Bounded: the child's only wait is its 3-second select.
int RunInNamespace(const NetNamespace& ns, int (*body)()) {
    return InChild([&] { return JoinNamespace(ns) ? body() : kEnterFailed; });
}

TEST(WsIcmp, UnprivilegedRawIcmpBecomesAnIcmpDatagramSocket) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no network namespaces";
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Per namespace: admits every group there, and nowhere else.
    if (ns.exec({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}) != 0) {
        GTEST_SKIP() << "cannot set ping_group_range in the namespace";
    }
    EXPECT_EQ(RunInNamespace(ns, EchoAsNobody), kOk);
}

TEST(WsIcmp, BothRefusedIsAccessDenied) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no network namespaces";
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    std::string range;
    ns.exec({"sysctl", "-n", "net.ipv4.ping_group_range"}, &range);
    if (range.rfind("1\t0", 0) != 0 && range.rfind("1 0", 0) != 0) {
        GTEST_SKIP() << "ping sockets are open to all here: " << range;
    }
    EXPECT_EQ(RunInNamespace(ns, RefusedAsNobody), kOk);
}

TEST(WsIcmp, PrivilegedRawIcmpStaysRaw) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP);
    if (s == INVALID_SOCKET) GTEST_SKIP() << "no raw right: " << ws::lastError();
    int type = 0, len = sizeof type;
    ASSERT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &len),
              0);
    EXPECT_EQ(type, WS_SOCK_RAW);
    ws::closesocket(s);
}

}  // namespace
}  // namespace qvt::testing
