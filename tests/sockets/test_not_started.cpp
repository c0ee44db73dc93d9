// Before start-up (and after the final clean-up) every wrapper with a started
// test refuses at once and leaves the thread's error code alone; the rest work.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ws.h"
#include "qvt.h"
#include "support/fixture.h"

namespace {

// Makes the same list of wrapper calls in two states, before any library object exists in the test
// and after one has been destroyed, and expects the same refusals both times. Each entry pairs a
// name with a closure that makes one call and compares the result with that wrapper's refusal
// value. The loop plants kSentinel as the thread's error code before each call and reads it back
// after, so a wrapper that refuses but also sets a code is caught. A second helper covers the
// calls that answer without start-up.
constexpr int kSentinel = 4711;

struct Refusal {
    const char* name;
    std::function<bool()> refuses;  // true when the wrapper gave its refusal value
};

// The buffers are static because the closures run after this function has returned. Only sa and s
// are locals, so the closures that need them copy them.
std::vector<Refusal> Refusals() {
    static char buf[64];
    static sockaddr_in addr;
    static int len = sizeof addr;
    static WS_fd_set set;
    static WS_timeval tv{0, 0};
    static hostent h;
    static servent sv;
    static protoent p;
    static int32_t v1, v2, v3, v4;
    auto sa = reinterpret_cast<sockaddr*>(&addr);
    const SOCKET s = 5;
    return {
        {"socket", [] { return QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0) == INVALID_SOCKET; }},
        {"closesocket", [=] { return QVT_closesocket(s) == -1; }},
        {"shutdown", [=] { return QVT_shutdown(s, SD_BOTH) == -1; }},
        {"bind", [=] { return QVT_bind(s, sa, 16) == -1; }},
        {"listen", [=] { return QVT_listen(s, 1) == -1; }},
        {"accept", [=] { return QVT_accept(s, sa, &len) == INVALID_SOCKET; }},
        {"connect", [=] { return QVT_connect(s, sa, 16) == -1; }},
        {"send", [=] { return QVT_send(s, "x", 1, 0) == -1; }},
        {"sendto", [=] { return _QVT_sendto(s, "x", 1, 0, sa, 16) == -1; }},
        {"recv", [=] { return QVT_recv(s, buf, 1, 0) == -1; }},
        {"recvfrom", [=] { return QVT_recvfrom(s, buf, 1, 0, sa, &len) == -1; }},
        {"select", [] { return QVT_select(0, nullptr, nullptr, &set, &tv) == -1; }},
        {"getsockopt",
         [=] { return QVT_getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, buf, &len) == -1; }},
        {"setsockopt", [=] { return QVT_setsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, buf, 4) == -1; }},
        {"getpeername", [=] { return QVT_getpeername(s, sa, &len) == -1; }},
        {"getsockname", [=] { return QVT_getsockname(s, sa, &len) == -1; }},
        {"getlasterror", [] { return QVT_getlasterror() == -1; }},
        {"gethostbyaddr",
         [] { return _QVT_gethostbyaddr("\x7f\0\0\x01", 4, WS_AF_INET, &h) == nullptr; }},
        {"gethostbyname", [] { return _QVT_gethostbyname("localhost", &h) == nullptr; }},
        {"gethostname", [] { return QVT_gethostname(buf, sizeof buf) == -1; }},
        {"getservbyport", [] { return QVT_getservbyport(QVT_htons(80), "tcp", &sv) == nullptr; }},
        {"getservbyname", [] { return QVT_getservbyname("http", "tcp", &sv) == nullptr; }},
        {"getprotobynumber", [] { return QVT_getprotobynumber(6, &p) == nullptr; }},
        {"getprotobyname", [] { return QVT_getprotobyname("tcp", &p) == nullptr; }},
        {"inet_ntoa",
         [] {
             // The fill makes a write visible: a 'z' still in buf[0] shows that the refusal left
             // the caller's buffer alone.
             std::memset(buf, 'z', sizeof buf);
             return QVT_inet_ntoa(0x0100007F, buf, sizeof buf) == nullptr && buf[0] == 'z';
         }},
        {"inet_addr", [] { return QVT_inet_addr("127.0.0.1") == 0xFFFFFFFFu; }},
        {"GetSocketInfoByMethod",
         [] { return QVT_GetSocketInfoByMethod("tcp", 0, &v1, &v2, &v3, &v4) == -1; }},
    };
}

// The calls without a started test give their real answers.
void ExpectTheUntestedOnesWork() {
    EXPECT_EQ(QVT_htons(0x1234), 0x3412u);
    EXPECT_EQ(QVT_ntohs(0xABCD), 0xCDABu);
    EXPECT_EQ(QVT_htonl(0x01020304u), 0x04030201u);
    EXPECT_EQ(QVT_ntohl(0x04030201u), 0x01020304u);
    WS_fd_set set;
    QVT_FD_ZERO(&set);
    // 7 goes in before 9, so clearing 7 removes an entry that is not the last; the count must drop
    // to 1 with 9 still found.
    QVT_FD_SET(7, &set);
    QVT_FD_SET(9, &set);
    QVT_FD_CLR(7, &set);
    EXPECT_EQ(set.fd_count, 1u);
    EXPECT_TRUE(QVT_FD_ISSET(9, &set));
    EXPECT_FALSE(QVT_FD_ISSET(7, &set));
    // ioctlsocket reaches the service, which refuses by itself.
    uint32_t arg = 1;
    qvt::ws::setLastError(kSentinel);
    EXPECT_EQ(QVT_ioctlsocket(5, WS_FIONBIO, &arg), SOCKET_ERROR);
    // Here the sentinel must be gone, as the service puts its own code over it.
    EXPECT_EQ(qvt::ws::lastError(), WSANOTINITIALISED);
}

void ExpectEveryRefusal() {
    for (const Refusal& r : Refusals()) {
        // Planted anew for each entry, so that one wrapper's stray code cannot fail the entries
        // after it.
        qvt::ws::setLastError(kSentinel);
        EXPECT_TRUE(r.refuses()) << r.name;
        // Read through qvt::ws, as QVT_getlasterror itself answers -1 in this state.
        EXPECT_EQ(qvt::ws::lastError(), kSentinel) << r.name;
    }
}

TEST(NotStarted, WrappersRefuseWithoutAnErrorCode) {
    ExpectEveryRefusal();
    ExpectTheUntestedOnesWork();
}

TEST(NotStarted, SameAfterTheFinalCleanup) {
    {
        // The inner scope destroys lib before the refusals are checked. The calls inside it
        // succeed, which shows that the later refusals come from the clean-up.
        qvt::testing::StartedLibrary lib;
        ASSERT_EQ(lib.startResult(), 0);
        EXPECT_NE(QVT_getlasterror(), -1);
        char buf[16];
        EXPECT_NE(QVT_inet_ntoa(0x0100007F, buf, sizeof buf), nullptr);
    }
    ExpectEveryRefusal();
    ExpectTheUntestedOnesWork();
}

}  // namespace
