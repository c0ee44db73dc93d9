// Listening and connected sockets from a method, an address and a port, on
// real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "addressing/addressing.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"

#if !defined(_WIN32)
#include <dirent.h>
#endif

namespace qvt::testing {
namespace {

// Open descriptors (on Windows: handles, sockets among them).
int OpenDescriptors() {
#if defined(_WIN32)
    // Stays 0 if the query fails, so the number is only useful for comparing two counts.
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return static_cast<int>(n);
#else
    // The count includes the entries "." and ".." and the descriptor that opendir itself holds.
    // They are there on each call, so the difference between two counts is still exact.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
#endif
}

// The port in host byte order, or 0 if the name can't be read. It is how the tests learn which
// port the platform chose.
uint16_t LocalPort(SOCKET s) {
    sockaddr_in in{};
    int len = sizeof in;
    if (QVT_getsockname(s, reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
    return ntohs(in.sin_port);
}

// gtest builds a new fixture for each test, so each one gets its own StartedLibrary; SetUp stops a
// test whose start-up failed.
class Setup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lib.startResult(), 0); }
    StartedLibrary lib;
};

TEST_F(Setup, UdpListenOnPortZeroGetsAPortFromThePlatform) {
    SOCKET s = QVT_SetupUDPListenSocket(0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in in{};
    int len = sizeof in;
    ASSERT_EQ(QVT_getsockname(s, reinterpret_cast<sockaddr*>(&in), &len), 0);
    EXPECT_EQ(in.sin_family, WS_AF_INET);
    EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(in.sin_port, 0);
    int type = 0;
    int tlen = sizeof type;
    ASSERT_EQ(QVT_getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &tlen),
              0);
    EXPECT_EQ(type, WS_SOCK_DGRAM);
    EXPECT_EQ(QVT_closesocket(s), 0);
}

TEST_F(Setup, TcpListenOnAPortInUseFailsAndLeavesNoSocket) {
    SOCKET first = QVT_SetupTCPListenSocket(0, 0);
    ASSERT_NE(first, INVALID_SOCKET);
    uint16_t port = LocalPort(first);
    ASSERT_NE(port, 0);
    // Counted after the first listener exists, so any increase comes from the two refused calls
    // below.
    int before = OpenDescriptors();
    EXPECT_EQ(QVT_SetupTCPListenSocket(port, 0), INVALID_SOCKET);
    EXPECT_EQ(QVT_getlasterror(), WSAEADDRINUSE);
    EXPECT_EQ(QVT_SetupTCPListenSocket(port, 1), INVALID_SOCKET);
    EXPECT_EQ(OpenDescriptors(), before);
    QVT_closesocket(first);
}

TEST_F(Setup, TcpConnectWithoutAnAddressReachesLoopback) {
    SOCKET listener = QVT_SetupTCPListenSocket(0, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    uint16_t port = LocalPort(listener);
    // The connection is made before QVT_accept is called. The platform completes it in the
    // listener's queue, which is why one thread can play both sides.
    SOCKET c = QVT_SetupTCPConnectSocket(nullptr, port);
    ASSERT_NE(c, INVALID_SOCKET);
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(QVT_getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(peer.sin_port), port);

    SOCKET served = QVT_accept(listener, nullptr, nullptr);
    ASSERT_NE(served, INVALID_SOCKET);
    ASSERT_EQ(QVT_send(c, "hi", 2, 0), 2);
    // Zeroed and longer than the message, so the two received bytes are followed by a NUL and can
    // be compared as a string.
    char buf[4] = {};
    EXPECT_EQ(QVT_recv(served, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "hi");
    QVT_closesocket(served);
    QVT_closesocket(c);
    QVT_closesocket(listener);
}

TEST_F(Setup, UdpConnectGivesADatagramSocketWithAFixedPeer) {
    SOCKET server = QVT_SetupUDPListenSocket(0, 0);
    ASSERT_NE(server, INVALID_SOCKET);
    SOCKET c = QVT_SetupUDPConnectSocket("127.0.0.1", LocalPort(server));
    ASSERT_NE(c, INVALID_SOCKET);
    // QVT_send names no destination; it works on this datagram socket only because the helper has
    // already fixed the peer.
    ASSERT_EQ(QVT_send(c, "ping", 4, 0), 4);
    char buf[8] = {};
    sockaddr_in from{};
    int len = sizeof from;
    ASSERT_EQ(QVT_recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(c));
    QVT_closesocket(c);
    QVT_closesocket(server);
}

TEST_F(Setup, TheNonBlockingFlagMakesAnEmptyReceiveFailAtOnce) {
    SOCKET s = QVT_SetupListenSocket("udp", 0, 1);
    ASSERT_NE(s, INVALID_SOCKET);
    char buf[16];
    // The time limit tells a call that fails at once from one that waits before it fails.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QVT_recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAEWOULDBLOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    QVT_closesocket(s);

    SOCKET t = QVT_SetupTCPListenSocket(0, 1);
    ASSERT_NE(t, INVALID_SOCKET);
    EXPECT_EQ(QVT_accept(t, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(QVT_getlasterror(), WSAEWOULDBLOCK);
    QVT_closesocket(t);
}

TEST_F(Setup, MethodsThatCannotListenOrConnectCreateNoSocket) {
    int before = OpenDescriptors();
    // The wildcard text is no IPX address.
    for (const char* method : {"ipx", "spxstream", "diag"})
        EXPECT_EQ(QVT_SetupListenSocket(method, 0, 0), INVALID_SOCKET) << method;
    // "tcp " with a trailing space shows that method names are matched exactly and not trimmed.
    for (const char* method : {"nosuchmethod", "", "tcp "})
        EXPECT_EQ(QVT_SetupListenSocket(method, 0, 0), INVALID_SOCKET) << method;
    EXPECT_EQ(QVT_SetupListenSocket(nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupConnectSocket("nosuchmethod", "127.0.0.1", 80), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupConnectSocket(nullptr, "127.0.0.1", 80), INVALID_SOCKET);
    // The address has the right form for IPX, so its text can't be blamed for the refusal.
    EXPECT_EQ(QVT_SetupConnectSocket("spxstream", "0000000A.0010835A1B2C", 80), INVALID_SOCKET);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Setup, AFailedConnectLeavesNoSocket) {
    // A bound port nobody listens on refuses the connection.
    SOCKET idle = QVT_SetupListenSocket("tcp", 0, 0);
    ASSERT_NE(idle, INVALID_SOCKET);
    // QVT_SetupListenSocket leaves a "tcp" socket bound but not listening, while
    // QVT_SetupTCPListenSocket gives one that accepts connections. Keeping it open reserves the
    // port, so no other program can start listening there during the test.
    uint16_t port = LocalPort(idle);
    int before = OpenDescriptors();
    EXPECT_EQ(QVT_SetupTCPConnectSocket("127.0.0.1", port), INVALID_SOCKET);
    EXPECT_EQ(QVT_getlasterror(), WSAECONNREFUSED);
    EXPECT_EQ(OpenDescriptors(), before);
    QVT_closesocket(idle);
}

TEST_F(Setup, AnUnresolvableNameEndsBeforeASocketIsMade) {
    // Declared before the installer so that it is destroyed after it, and the installed pointer
    // never outlives the object.
    ScriptedNameService names;
    Installed<seams::NameService, seams::setNameService> n(&names);
    // An answer cached earlier would keep the lookup from reaching the scripted service. The
    // release at the end keeps this test's entries from later ones.
    HostCacheRelease();
    int before = OpenDescriptors();
    EXPECT_EQ(QVT_SetupTCPConnectSocket("nosuchprinter", 9100), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupConnectSocket("tcp", "10.1.2.300", 9100), INVALID_SOCKET);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(names.calls(), 1);
    HostCacheRelease();
}

TEST(SetupNotStarted, EveryHelperRefuses) {
    // This test uses no fixture, so nothing has started the library, and valid arguments must be
    // refused as well.
    EXPECT_EQ(QVT_SetupListenSocket("udp", 0, 0), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupUDPListenSocket(0, 1), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupTCPListenSocket(0, 0), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupConnectSocket("tcp", "127.0.0.1", 9), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupTCPConnectSocket(nullptr, 9), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupUDPConnectSocket("127.0.0.1", 9), INVALID_SOCKET);
    EXPECT_EQ(QVT_getlasterror(), -1);
}

}  // namespace
}  // namespace qvt::testing
